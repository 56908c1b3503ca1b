#include "engines/logistic/logisticregression.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/numparse.hpp"
#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "data/algoutils.hpp"
#include "engines/engine_files.hpp"

namespace logisticregression {

namespace {

constexpr auto kShort = core::TimeForm::Short;
constexpr int kCandidates = 100;

void Info(std::string_view t) { core::Info(t, kShort); }
void Warn(std::string_view t) { core::Warn(t, kShort); }
void Err(std::string_view t) { core::Err(t, kShort); }

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    auto c = s.find(sep);
    parts.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s = s.substr(c + 1);
  }
  return parts;
}

std::string ThetaJson(const std::vector<double>& theta) {
  core::JsonWriter w;
  w.BeginArray();
  for (double v : theta) w.Number(v);
  w.EndArray();
  return w.take();
}

std::string Settings(double lr, double reg, double draw) {
  return core::FormatFixed(lr, 4) + "," + core::FormatFixed(reg, 4) + "," + core::FormatFixed(draw, 4);
}

core::Result<goml::linear::Logistic> Fit(double learningRate, double regularization, int iterations, const Rows& xTrain,
                                         const std::vector<double>& yTrain) {
  if (learningRate == 0) learningRate = 0.001;
  std::size_t inputs = xTrain.empty() ? 0 : xTrain[0].size();
  goml::linear::Logistic model(goml::linear::kBatchGA, learningRate, regularization, iterations, xTrain, yTrain,
                               std::vector<double>(inputs + 1, 0.0), [](std::string_view) {});
  if (auto learned = model.Learn(); !learned) return std::unexpected(learned.error());
  return model;
}

}  // namespace

core::Result<ConfusionMatrix> ConfusionAt(const goml::linear::Logistic& model, const Rows& xTest,
                                          const std::vector<double>& yTest, double decisionBoundary) {
  ConfusionMatrix m;
  for (double y : yTest) {
    if (y == 1) ++m.positive;
    if (y == 0) ++m.negative;
  }
  for (std::size_t i = 0; i < xTest.size() && i < yTest.size(); ++i) {
    auto p = model.Predict(xTest[i]);
    if (!p) return std::unexpected(p.error());
    double prob = (*p)[0];
    long long y = static_cast<long long>(yTest[i]);
    if (y == 1) {
      if (prob >= decisionBoundary)
        ++m.truePositive;
      else
        ++m.falseNegative;
    } else if (y == 0) {
      if (prob >= decisionBoundary)
        ++m.falsePositive;
      else
        ++m.trueNegative;
    }
  }
  m.recall = static_cast<double>(m.truePositive) / static_cast<double>(m.positive);
  m.precision = static_cast<double>(m.truePositive) / static_cast<double>(m.falsePositive + m.truePositive);
  m.accuracy = static_cast<double>(m.trueNegative + m.truePositive) / static_cast<double>(m.negative + m.positive);
  return m;
}

core::Result<TryOutcome> tryValues(double learningRate, double regularization, int iterations,
                                   double decisionBoundary, const Rows& xTrain, const Rows& xTest,
                                   const std::vector<double>& yTrain, const std::vector<double>& yTest) {
  auto model = Fit(learningRate, regularization, iterations, xTrain, yTrain);
  if (!model) {
    Err("tryValues Logisticregression - " + model.error().message);
    return std::unexpected(model.error());
  }
  auto m = ConfusionAt(*model, xTest, yTest, decisionBoundary);
  if (!m) {
    Err("tryValues Logisticregression - " + m.error().message);
    return std::unexpected(m.error());
  }
  return TryOutcome{*m, std::move(*model)};
}

std::optional<Remembered> ParseParams(std::string_view text) {
  auto nl = text.find('\n');
  std::string first = Trim(text.substr(0, nl));
  auto head = Split(first, ',');
  if (head.size() < 2) return std::nullopt;
  auto acc = core::ParseDouble(Trim(head[1]));
  if (!acc || !std::isfinite(*acc)) return std::nullopt;
  std::string_view body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto last_nl = body.rfind('\n');
  std::string_view last = last_nl == std::string_view::npos ? body : body.substr(last_nl + 1);
  Remembered r;
  r.accuracy = *acc;
  for (std::string_view part : Split(last, ',')) {
    auto v = core::ParseDouble(Trim(part));
    if (v) r.settings.push_back(*v);
  }
  if (r.settings.size() < 3) return std::nullopt;
  r.settings.resize(3);
  for (double v : r.settings)
    if (!std::isfinite(v)) return std::nullopt;
  return r;
}

std::optional<Remembered> readparams(const std::string& pkey, const std::string& filepathtomodels) {
  const std::string path = filepathtomodels + "/" + pkey + "_.param";
  auto text = core::ReadFile(path);
  if (!text) return std::nullopt;
  auto r = ParseParams(*text);
  if (!r) Warn("readparams Logisticregression - parameter file " + path + " cannot be used; training as for the first time");
  return r;
}

core::Result<void> storeparams(const std::string& settings, const std::string& pkey, double accuracy,
                               const std::string& filepathtomodels) {
  Info("storeparams ");
  return core::WriteFileAtomic(filepathtomodels + "/" + pkey + "_.param",
                               "mape," + core::FormatFixed(accuracy, 3) + "\n" + settings, 0666);
}

core::Result<RunResult> Run(Rows& xTrain, const std::vector<double>& yTrain, Rows& xTest, const Rows& /*xTestCols*/,
                            const std::vector<double>& yTest, const std::vector<std::string>& /*labels*/,
                            const std::vector<std::string>& /*thedates*/, int modelruns, const std::string& filename,
                            const std::string& filepathtomodels) {
  if (!xTrain.empty() && xTrain[0].size() >= 2) {
    goml::base::Normalize(xTrain);
    goml::base::Normalize(xTest);
  }
  Info("Run Logisticregression");
  RunResult out;
  out.pkey = store::ModelKey(filename, "_jsonlgt");
  const std::optional<Remembered> remembered = readparams(out.pkey, filepathtomodels);

  std::vector<double> rates, regs, draws;
  if (!remembered) {
    rates = algoutils::RandFloats(0.0001, 0.006459, kCandidates);
    regs = algoutils::RandFloats(4, 10, kCandidates);
    draws = algoutils::RandFloats(0.01, 1, kCandidates);
  } else {
    auto around = [](double v) { return algoutils::RandFloats(v - 0.2 * v, v + 0.2 * v, kCandidates); };
    rates = around(remembered->settings[0]);
    regs = around(remembered->settings[1]);
    draws = around(remembered->settings[2]);
  }
  std::mt19937_64 gen(enginefiles::TimeSeed());
  std::uniform_int_distribution<int> pick(0, kCandidates - 2);

  double best = 0;
  bool kept = false;
  std::string best_settings;
  for (int k = 1; k <= modelruns; ++k) {
    core::ConsoleRaw("...Analysing Model " + std::to_string(k) + "\n");
    int c = pick(gen), a = pick(gen), b = pick(gen);
    double lr = rates[static_cast<std::size_t>(c + 1)], reg = regs[static_cast<std::size_t>(a + 1)],
           draw = draws[static_cast<std::size_t>(b + 1)];
    core::ConsoleRaw("Model " + std::to_string(k) + "...Testing parameters " + core::FormatFixed(draw, 2) +
                     " up to 1.0, Learning Rate: " + core::FormatFixed(lr, 3) +
                     ", Regularization: " + core::FormatFixed(reg, 3) + "\n");
    if (k == 1 && remembered) {
      lr = remembered->settings[0];
      reg = remembered->settings[1];
      draw = remembered->settings[2];
    }
    // A batch fit from theta = 0 is the same at every threshold: fit once, then
    // count the test rows at each threshold.
    auto model = Fit(lr, reg, k - 1, xTrain, yTrain);
    if (!model) {
      Err("tryValues Logisticregression - " + model.error().message);
      Err("Run Logisticregression - " + model.error().message);
      return std::unexpected(model.error());
    }
    double last = 0;
    for (double t = 0.05; t < 1; t += 0.1) {
      auto m = ConfusionAt(*model, xTest, yTest, t);
      if (!m) {
        Err("tryValues Logisticregression - " + m.error().message);
        Err("Run Logisticregression - " + m.error().message);
        return std::unexpected(m.error());
      }
      last = m->accuracy;
      if (m->accuracy >= best) {
        best = m->accuracy;
        kept = true;
        out.theta = model->Parameters;
        best_settings = Settings(lr, reg, draw);
      }
    }
    Info("Run Logisticregression - ...Accuracy " + core::FormatFixed(last, 3) + " for Model " + std::to_string(k) +
         "\n");
  }
  if (!kept) return core::Fail("Error Run Logisticregression Cannot load model ");
  out.accuracy = best;
  const std::string text = ThetaJson(out.theta);
  const std::string modelpath = filepathtomodels + "/" + out.pkey;

  bool write = false;
  if (!remembered) {
    Info("Run Logisticregression First Run Updating Mape and Program with Mape=" + core::FormatFixed(best, 3) +
         " for next run");
    write = true;
  } else if (best > remembered->accuracy) {
    Info("Run Logisticregression Found Better Values - Updating Mape and Storing program with New Mape=" +
         core::FormatFixed(best, 3) + " (Old Mape=" + core::FormatFixed(remembered->accuracy, 3) + ") for next run");
    write = true;
  } else {
    Info("Run Logisticregression Not updating Mape and Program - older values are better for next run: Old Mape=" +
         core::FormatFixed(remembered->accuracy, 3) + " (New Mape=" + core::FormatFixed(best, 3) + ")");
  }
  if (write) {
    std::error_code ec;
    std::filesystem::create_directories(filepathtomodels.empty() ? "." : filepathtomodels, ec);
    if (auto s = storeparams(best_settings, out.pkey, best, filepathtomodels); !s)
      Err("Run Logisticregression - cannot write the parameter file: " + s.error().message);
    core::Result<void> sealed = store::SealModel(modelpath, text);
    if (!sealed) {
      Err("Run Logisticregression - " + sealed.error().message);
      return core::Fail("Error: encrypting - logistics");
    }
  }
  return out;
}

core::Result<std::vector<double>> restoreFromFile(const std::string& path) {
  if (path.empty()) {
    Err("restoreFromFile no path");
    return core::Fail(
        "ERROR: you just tried to restore your model from a file with no path! That's a no-no. Try it with a valid "
        "filepath");
  }
  core::Result<std::string> plain = store::OpenModel(path);
  if (!plain) {
    Err("restoreFromFile Logisticregression- " + plain.error().message);
    return std::unexpected(plain.error());
  }
  try {
    auto j = nlohmann::json::parse(*plain);
    if (j.is_null()) return std::vector<double>{};
    return j.get<std::vector<double>>();
  } catch (const std::exception& e) {
    std::string text = std::string("model file is not a parameter list: ") + e.what();
    Err("restoreFromFile Logisticregression- " + text);
    return core::Fail(text);
  }
}

core::Result<double> Predict(std::string_view pk, std::string_view inputdata, long long usedeploy,
                             std::string_view fullpathtomodels, int fromhyper, std::string_view minmax,
                             std::string_view transformtype) {
  return Predict(pk, core::ParseInputs(inputdata), usedeploy, fullpathtomodels, fromhyper, minmax, transformtype);
}

core::Result<double> Predict(std::string_view pk, std::span<const double> row, long long usedeploy,
                             std::string_view fullpathtomodels, int fromhyper, std::string_view minmax,
                             std::string_view transformtype) {
  static store::ModelCache<std::vector<double>> cache;
  const std::string path = store::ModelPath(pk, usedeploy, fullpathtomodels);
  auto theta_ptr = cache.Get(path, [](const std::string& p) { return restoreFromFile(p); });
  if (!theta_ptr) return std::unexpected(theta_ptr.error());
  const std::vector<double>& theta = **theta_ptr;

  std::vector<double> inputs(row.begin(), row.end());
  if (fromhyper == 1) {
    if (minmax.empty() && inputs.size() == 1)
      return core::Fail("Error: Predict Logisticregression  - no min-max text to scale the input with");
    inputs = algoutils::NormalizeBetween01PointMinMax(inputs, minmax);
    if (inputs.size() >= 2) goml::base::NormalizeRow(inputs);
    if (enginefiles::IsLogTransform(transformtype)) inputs = algoutils::Dolog(inputs);
  }
  if (theta.empty()) {
    Info("Predict Logisticregression");
    return core::Fail("Error: Predict Logisticregression  - Parameter is nil");
  }
  if (inputs.size() >= theta.size())
    return core::Fail("Error: Predict Logisticregression  - Parameter length is less than input data");
  double z = theta[0];
  for (std::size_t i = 0; i < inputs.size(); ++i) z += theta[i + 1] * inputs[i];
  return algoutils::ToFixed(1.0 / (1.0 + std::exp(-z)), 3);
}

core::Result<double> PredictEngine(const engines::PredictArgs& a) {
  return Predict(a.pk, a.row, a.usedeploy, a.filepathtomodels, a.fromhyper, a.minmax, a.transformtype);
}

}  // namespace logisticregression
