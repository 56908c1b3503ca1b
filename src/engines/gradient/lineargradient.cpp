#include "engines/gradient/lineargradient.hpp"

#include <algorithm>
#include <random>

#include "core/console.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/numfmt.hpp"
#include "data/algoutils.hpp"
#include "engines/engine_files.hpp"

namespace lineargradient {

namespace {

using engines::kNoModel;
constexpr auto kShort = core::TimeForm::Short;

std::string AlphaText(double alpha, double mape) {
  return "Alpha=" + core::FormatFixed(alpha, 3) + ", Mape=" + core::FormatFixed(mape, 3);
}

RunOutcome Failed(std::string error) {
  RunOutcome out;
  out.error = std::move(error);
  return out;
}

}  // namespace

std::optional<std::pair<double, double>> readparams(const std::string& pkey, const std::string& folder) {
  auto r = enginefiles::ReadParamFile(folder + "/" + pkey + "_.param");
  if (!r) return std::nullopt;
  return std::make_pair(r->setting, r->score);
}

core::Result<void> storealpha(const std::string& pkey, const std::string& folder, double alpha, double mape) {
  return enginefiles::WriteParamFile(folder + "/" + pkey + "_.param", "alpha", alpha, mape);
}

core::Result<void> writeProgram(const avlolinear::predictSlice& p, const std::string& path,
                                const std::string& /*pkey*/) {
  auto text = avlolinear::MarshalModel(p);
  if (!text) return std::unexpected(text.error());
  if (auto w = store::SealModel(path, *text); !w) return core::Fail("Error: encrypting - lineargradient");
  return {};
}

RunOutcome Run(const Rows& inputs, const std::vector<double>& y, const Rows& xtestmain,
               const std::vector<double>& ytest, const std::string& filename, const std::string& depvar,
               int modelruns, int /*totruns*/, double searchtuner, const std::string& mainfilepath) {
  core::Info("Run Lineargradient", kShort);
  avlolinear::LearnConfiguration config;
  config.NumberIteration = kIterations;
  config.Alpha = kFirstAlpha;
  config.Depvar = depvar;
  config.Modelruns = modelruns;
  config.Isdeploy = 1;
  config.PrintCostFunction = false;
  const std::string pkey = store::ModelKey(filename, kSuffix);
  const std::string path = mainfilepath + "/" + pkey;
  if (modelruns < 1) return Failed("Error: modelruns must be at least 1 - lineargradient");
  if (ytest.size() > xtestmain.size()) return Failed("Error: More test targets than test rows - lineargradient");

  const auto remembered = readparams(pkey, mainfilepath);
  const double p = remembered ? remembered->first : kFirstAlpha;
  const double m = remembered ? remembered->second : 0.0;
  const std::vector<double> candidates = remembered ? algoutils::RandFloats(p - 0.5 * p, 0.5 * p + p, kCandidates)
                                                    : algoutils::RandFloats(kFirstMin, 0.5 * p + p, kCandidates);
  core::Info(
      "Run Lineargradient- AVLO Performing Linear Gradient Deep Learning of Data...Models Being Searched for Best "
      "Parameters",
      kShort);
  std::mt19937_64 rng(enginefiles::TimeSeed());
  std::uniform_int_distribution<int> pick(0, kCandidates - 2);

  RunOutcome out;
  std::vector<nodegr>& nodes = out.candidates;
  nodes.reserve(static_cast<std::size_t>(modelruns));
  avlolinear::predictSlice first;
  algoutils::Accuracy last;
  bool left_early = false;
  std::vector<double> pred(xtestmain.size());
  for (int k = 1; k <= modelruns; ++k) {
    const int r = pick(rng);
    config.Alpha = k == 1 ? p : candidates[static_cast<std::size_t>(r + 1)];
    if (y.empty() || inputs.empty() || xtestmain.empty()) {
      core::Warn("Run Lineargradient- Y, Input or XTEST data is empty.", kShort);
      left_early = true;
      break;
    }
    core::ConsoleRaw("Config= " + avlolinear::FormatConfiguration(config) + "\n");
    core::ConsoleRaw("Inputs= " + avlolinear::FormatRows(inputs) + "\n");
    core::ConsoleRaw("Y= " + core::FormatList(y) + "\n");
    core::ConsoleRaw("xtest= " + avlolinear::FormatRows(xtestmain) + "\n");
    auto learned = avlolinear::Learn(config, inputs, y, xtestmain);
    if (!learned) {
      core::ConsoleRaw("Error: " + learned.error().message + "\n");
      left_early = true;
      break;
    }
    learned->Predict(std::span<double>(pred.data(), learned->PredictLength()), 1);
    last = algoutils::Forecastaccuracy(ytest, pred, searchtuner);
    bool differ = false;
    for (std::size_t i = 1; i < pred.size() && !differ; ++i) differ = pred[i] != pred[i - 1];
    const double mape = differ ? last.accuracy : kNoModel;
    const double score = enginefiles::UsableScore((mape + last.mapemean + last.mapestd) / 3);
    core::ConsoleRaw("Sub-Model " + std::to_string(k) + " - MAPE: " + core::FormatFixed(mape, 3) +
                     " (alpha=" + core::FormatFixed(config.Alpha, 5) + "),mapeavg=" + core::FormatFixed(score, 3) +
                     "\n");
    if (k == 1) first = *learned;
    nodes.push_back({std::move(*learned), score, config.Alpha, mape});
  }
  if (left_early) return RunOutcome{};

  std::stable_sort(nodes.begin(), nodes.end(), [](const nodegr& a, const nodegr& b) { return a.mape > b.mape; });
  const nodegr& best = nodes.front();
  core::ConsoleRaw("Best Model " + std::to_string(modelruns) + " - MAPE: " + core::FormatFixed(best.mape, 3) +
                   ", Alpha: " + core::FormatFixed(best.alpha, 3) + "\n");

  const avlolinear::predictSlice* result = nullptr;
  bool store = false;
  if (!remembered) {
    core::Info("Run Lineargradient First Run Updating Mape and Alpha to " + AlphaText(best.alpha, best.mape) +
                   " for next run",
               kShort);
    store = true;
  } else if (best.mape > m) {
    core::Info("Run Lineargradient Found Better Values - Updating Mape and Alpha to " +
                   AlphaText(best.alpha, best.mape) + " for next run",
               kShort);
    store = true;
  } else {
    core::Info("Run Lineargradient Not updating Mape and Alpha older values better for next run: " + AlphaText(p, m),
               kShort);
    result = &first;
    out.score = m;
  }
  if (store) {
    result = &best.model;
    out.score = best.mape;
    // Constant predictions are no model at all, however their three-way average
    // comes out: only a best whose point accuracy is real is stored.
    if (best.mape > kNoModel && best.point > kNoModel) {
      if (auto s = storealpha(pkey, mainfilepath, best.alpha, best.mape); !s)  // a parameter file is only a hint
        core::Err("Run Lineargradient - cannot write the parameter file: " + s.error().message);
      if (auto w = writeProgram(best.model, path, pkey); !w)
        return Failed("Error: Cannot write algorithm - lineargradient");
    }
  }
  out.params = avlolinear::ParamText(*result);
  out.pkey = pkey;
  out.mapemean = last.mapemean;
  out.mapestd = last.mapestd;
  return out;
}

engines::EngineResult RunEngine(const engines::EngineInput& in) {
  RunOutcome r = Run(in.XTrain, in.YTrain, in.XTest, in.YTest, in.filename, in.depvar, in.modelruns, in.totruns,
                     in.searchtuner, in.modelsfolder);
  return engines::ToEngineResult(r, std::move(r.params));
}

core::Result<double> PredictEngine(const engines::PredictArgs& a) {
  return avlolinear::PredictHyper(a.pk, a.row, a.usedeploy, a.filepathtomodels, a.minmax, a.transformtype,
                                  a.fromhyper);
}

}  // namespace lineargradient
