#include "engines/ridge/ridge.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

#include "core/console.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/numparse.hpp"
#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "data/algoutils.hpp"
#include "engines/engine_files.hpp"

namespace ridgereg {

namespace {

using engines::kNoModel;
constexpr auto kShort = core::TimeForm::Short;

RunOutcome Failed(std::string error) {
  RunOutcome out;
  out.error = std::move(error);
  return out;
}

std::string PenaltyText(double penalty, double mape) {
  return "Penalty=" + core::FormatFixed(penalty, 3) + ", Mape=" + core::FormatFixed(mape, 3);
}

// Inputs Run cannot work with get an error of their own before any fitting.
std::optional<std::string> CheckData(const Rows& XTrain, const std::vector<double>& YTrain, const Rows& XTest,
                                     const std::vector<double>& YTest, int modelruns) {
  if (modelruns < 1) return "Error: modelruns must be at least 1 - rdg";
  if (XTrain.empty() || XTrain.front().empty()) return "Error: No training rows - rdg";
  if (XTest.empty() || YTest.empty()) return "Error: No test rows - rdg";
  if (YTrain.size() < XTrain.size()) return "Error: Fewer targets than training rows - rdg";
  if (YTest.size() > XTest.size()) return "Error: More test targets than test rows - rdg";
  const std::size_t xc = XTrain.front().size();
  for (const auto& r : XTrain)
    if (r.size() != xc) return "Error: Training rows of unequal length - rdg";
  for (const auto& r : XTest)
    if (r.size() != xc) return "Error: Test rows do not have the training rows' column count - rdg";
  return std::nullopt;
}

}  // namespace

Scores predict(std::span<const double> coefficients, const Matrix& test, const std::vector<double>& ytest,
               double searchtuner) {
  const std::vector<double> pred = PredictRows(test, coefficients);
  const auto acc = algoutils::Forecastaccuracy(ytest, pred, searchtuner);
  Scores s{acc.accuracy, acc.mapemean, acc.mapestd};
  bool differ = false;
  for (std::size_t i = 1; i < pred.size() && !differ; ++i) differ = pred[i] != pred[i - 1];
  if (!differ) s.mape = kNoModel;
  return s;
}

std::optional<std::pair<double, double>> readparams(const std::string& pkey, const std::string& folder) {
  auto r = enginefiles::ReadParamFile(folder + "/" + pkey + "_.param");
  if (!r) return std::nullopt;
  return std::make_pair(r->setting, r->score);
}

core::Result<void> storealpha(const std::string& pkey, double alpha, double mape, const std::string& folder) {
  return enginefiles::WriteParamFile(folder + "/" + pkey + "_.param", "penalty", alpha, mape);
}

core::Result<std::string> MarshalText(std::span<const double> coefficients) {
  for (double c : coefficients)
    if (!std::isfinite(c)) return core::Fail("json: unsupported value: " + core::FormatDefault(c));
  core::JsonWriter w;
  w.BeginObject().MemberInt("rows", static_cast<long long>(coefficients.size())).Key("data").BeginArray();
  for (double c : coefficients) w.Number(c);
  w.EndArray().EndObject();
  return w.take();
}

core::Result<std::vector<double>> UnmarshalText(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    std::string e = text.empty() ? "unexpected end of JSON input" : "model text is not a JSON object";
    core::Err("UnMarshalText ridge - " + e, kShort);
    return core::Fail(e);
  }
  auto it = j.find("data");
  if (it == j.end() || !it->is_array()) {
    std::string e = "model text has no \"data\" list";
    core::Err("UnMarshalText ridge - " + e, kShort);
    return core::Fail(e);
  }
  std::vector<double> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_number()) {
      std::string e = "model text \"data\" holds a value that is not a number";
      core::Err("UnMarshalText ridge - " + e, kShort);
      return core::Fail(e);
    }
    out.push_back(v.get<double>());
  }
  return out;
}

core::Result<void> writeProgram(std::span<const double> coefficients, const std::string& path,
                                const std::string& /*pkey*/) {
  auto text = MarshalText(coefficients);
  if (!text) {
    core::Err("MarshalText ridge - " + text.error().message, kShort);
    return std::unexpected(text.error());
  }
  core::Info("writeProgram ridge", kShort);
  core::Result<void> sealed = store::SealModel(path, *text);
  if (!sealed) {
    core::Err("writeProgram ridge - " + sealed.error().message, kShort);
    return core::Fail("Error: encrypting - rdg");
  }
  return {};
}

core::Result<std::vector<double>> readModel(const std::string& path) {
  if (path.empty()) {
    core::Err("readModel ridge no path", kShort);
    return core::Fail(
        "ERROR: you just tried to restore your model from a file with no path! That's a no-no. Try it with a "
        "valid filepath");
  }
  auto plain = store::OpenModel(path);
  if (!plain) {
    core::Err("readModel ridge - " + plain.error().message, kShort);
    return std::unexpected(plain.error());
  }
  auto coef = UnmarshalText(*plain);
  if (!coef) {
    core::Err("readModel ridge - " + coef.error().message, kShort);
    return std::unexpected(coef.error());
  }
  return coef;
}

std::string ParamText(std::span<const double> coefficients) {
  return "{{1 " + core::FormatList(coefficients) + "} " + std::to_string(coefficients.size()) + "}";
}

RunOutcome Run(const Rows& XTrain, const std::vector<double>& YTrain, const Rows& XTest,
               const std::vector<double>& YTest, const std::string& filename, const std::string& /*depvar*/,
               int modelruns, double searchtuner, const std::string& mainfilepath) {
  core::Info("Run ridge", kShort);
  if (auto bad = CheckData(XTrain, YTrain, XTest, YTest, modelruns)) {
    core::Err("Run ridge - " + *bad, kShort);
    return Failed(*bad);
  }
  RidgeRegression fit;
  fit.X = ToMatrix(XTrain);
  fit.Y = Eigen::Map<const Eigen::VectorXd>(YTrain.data(), fit.X.rows());
  const Matrix test = ToMatrix(XTest);
  const std::string pkey = store::ModelKey(filename, kSuffix);
  const std::string path = mainfilepath + "/" + pkey;

  const auto remembered = readparams(pkey, mainfilepath);
  const double p = remembered ? remembered->first : 0.0;
  const double m = remembered ? remembered->second : 0.0;
  const std::vector<double> candidates =
      remembered ? algoutils::RandFloats(p - 0.5 * p, 0.5 * p + p, kCandidates)
                 : algoutils::RandFloats(kFirstMin, kFirstMax, kCandidates);
  std::mt19937_64 rng(enginefiles::TimeSeed());
  std::uniform_int_distribution<int> pick(0, kCandidates - 2);

  std::vector<noder> nodes;
  nodes.reserve(static_cast<std::size_t>(modelruns));
  std::vector<double> first;
  Scores last;
  for (int k = 1; k <= modelruns; ++k) {
    const int r = pick(rng);
    fit.L2Penalty = (k == 1 && remembered) ? p : candidates[static_cast<std::size_t>(r + 1)];
    // The decomposition is computed on the first candidate and reused: only the
    // penalty step differs between candidates.
    if (fit.Regress() == -1) return Failed("Error: Problem regression - rdg");
    std::vector<double> coef(fit.Coefficients.data(), fit.Coefficients.data() + fit.Coefficients.size());
    last = predict(coef, test, YTest, searchtuner);
    const double score = enginefiles::UsableScore((last.mape + last.mapemean + last.mapestd) / 3);
    core::Info("Run ridge - Sub-Model " + std::to_string(k) + " - Mapeavg:" + core::FormatFixed(score, 5) +
                   ", Penalty: " + core::FormatFixed(fit.L2Penalty, 5) +
                   ", mapemean=" + core::FormatFixed(last.mapemean, 3) +
                   ",mapestd=" + core::FormatFixed(last.mapestd, 3) + "\n",
               kShort);
    if (k == 1) first = coef;
    nodes.push_back({std::move(coef), score, fit.L2Penalty, last.mape});
  }

  std::stable_sort(nodes.begin(), nodes.end(), [](const noder& a, const noder& b) { return a.mape > b.mape; });
  const noder& best = nodes.front();
  core::ConsoleRaw("Best Ridge Mape:  " + core::FormatDefault(best.mape) + " " + core::FormatDefault(best.penalty) +
                   "\n");

  // Constant predictions are no model at all, however their three-way average
  // comes out: only a best whose point accuracy is real is stored.
  const bool usable = best.mape > kNoModel && best.point > kNoModel;
  std::span<const double> result;
  double score = 0;
  bool store = false;
  if (!remembered) {
    core::Info("Run Ridge First Run Updating Mape and Alpha to " + PenaltyText(best.penalty, best.mape) +
                   " for next run",
               kShort);
    store = true;
  } else if (best.mape > m) {
    core::Info("Run Ridge Found Better Values - Updating Mape and Alpha to " + PenaltyText(best.penalty, best.mape) +
                   " for next run",
               kShort);
    store = true;
  } else {
    core::Info("Run Ridge Not updating Mape and Alpha older values better for next run: " + PenaltyText(p, m),
               kShort);
    result = first;
    score = m;
  }
  if (store) {
    result = best.model;
    score = best.mape;
    if (usable) {
      if (auto s = storealpha(pkey, best.penalty, best.mape, mainfilepath); !s)  // a parameter file is only a hint
        core::Err("Run ridge - cannot write the parameter file: " + s.error().message, kShort);
      if (auto w = writeProgram(best.model, path, pkey); !w) {
        core::Err("Run ridge - " + w.error().message, kShort);
        return Failed("Error: Cannot write algorithm - rdg");
      }
    }
  }

  RunOutcome out;
  out.pkey = pkey;
  out.score = score;
  out.mapemean = last.mapemean;
  out.mapestd = last.mapestd;
  out.params = ParamText(result);
  return out;
}

core::Result<double> PredictHyper(std::string_view pk, std::string_view inputdata, long long usedeploy,
                                  std::string_view filepathtomodels, std::string_view minmax,
                                  std::string_view transformtype, int fromhyper) {
  return PredictHyper(pk, core::ParseInputs(inputdata), usedeploy, filepathtomodels, minmax, transformtype,
                      fromhyper);
}

core::Result<double> PredictHyper(std::string_view pk, std::span<const double> row, long long usedeploy,
                                  std::string_view filepathtomodels, std::string_view minmax,
                                  std::string_view transformtype, int fromhyper) {
  const std::string path = store::ModelPath(pk, usedeploy, filepathtomodels);
  // Opened models are kept while their file is unchanged (checked on every call).
  static store::ModelCache<std::vector<double>> cache;
  auto coef = cache.Get(path, [](const std::string& p) { return readModel(p); });
  if (!coef) {
    core::Err("PredictHyper ridge - " + coef.error().message, kShort);
    return std::unexpected(coef.error());
  }
  std::vector<double> inputs(row.begin(), row.end());
  enginefiles::ScaleInputs(inputs, minmax, transformtype, fromhyper);
  if (inputs.size() > (*coef)->size()) {
    std::string e = "the model has " + std::to_string((*coef)->size()) + " coefficients but " +
                    std::to_string(inputs.size()) + " inputs were given";
    core::Err("PredictHyper ridge - " + e, kShort);
    return core::Fail(e);
  }
  double sum = 0;
  for (std::size_t j = 0; j < inputs.size(); ++j) sum += (**coef)[j] * inputs[j];
  return sum;
}

engines::EngineResult RunEngine(const engines::EngineInput& in) {
  RunOutcome r = Run(in.XTrain, in.YTrain, in.XTest, in.YTest, in.filename, in.depvar, in.modelruns,
                     in.searchtuner, in.modelsfolder);
  return engines::ToEngineResult(r, std::move(r.params));
}

core::Result<double> PredictEngine(const engines::PredictArgs& a) {
  return PredictHyper(a.pk, a.row, a.usedeploy, a.filepathtomodels, a.minmax, a.transformtype, a.fromhyper);
}

}  // namespace ridgereg
