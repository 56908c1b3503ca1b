/*
 * Trains the gradient linear kind by searching over learning rates and answers with its best
 * model. Run checks the request, then hands GradientSearch to engines::SearchCandidates.
 * GradientSearch supplies the kind's parts: the remembered rate and stored model, the drawn rates,
 * one descent per candidate, scores on the shared test rows, the console texts, and the model and
 * parameter writes. Every Scoring reuses one prediction buffer sized to the test rows.
 */
#include "engines/gradient/lineargradient.hpp"

#include <algorithm>

#include "core/console.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/numfmt.hpp"
#include "data/algoutils.hpp"
#include "engines/candidate_search.hpp"
#include "engines/engine_files.hpp"

namespace engines::lineargradient {

namespace {

using engines::kNoModel;
constexpr auto kShort = core::TimeForm::Short;

// Example: 0.5 and 12.25 read "Alpha=0.500, Mape=12.250".
std::string AlphaText(double alpha, double mape) {
  return "Alpha=" + core::FormatFixed(alpha, 3) + ", Mape=" + core::FormatFixed(mape, 3);
}

// What a run answers that leaves no candidate: score -1, no key.
engines::EngineResult NoCandidate() {
  // Only mape is set; the key and the other fields keep their defaults.
  engines::EngineResult out;
  out.mape = -1;
  return out;
}

}  // namespace

std::optional<std::pair<double, double>> readparams(const std::string& pkey, const std::string& folder) {
  // A missing or malformed file gives nullopt, which is read as a first training; otherwise the
  // pair is (alpha, mape).
  auto r = enginefiles::ReadParamFile(store::ParamPath(folder, pkey));
  if (!r) return std::nullopt;
  return std::make_pair(r->setting, r->score);
}

core::Result<void> storealpha(const std::string& pkey, const std::string& folder, double alpha, double mape) {
  return enginefiles::WriteParamFile(store::ParamPath(folder, pkey), "alpha", alpha, mape);
}

core::Result<void> writeProgram(const avlolinear::predictSlice& p, const std::string& path,
                                const std::string& /*pkey*/) {
  auto text = avlolinear::MarshalModel(p);
  if (!text) return std::unexpected(text.error());
  // A marshal failure, such as a non-finite theta, passes on unchanged; a sealing failure becomes
  // a fixed message.
  if (auto w = store::SealModel(path, *text); !w) return core::Fail("Error: encrypting - lineargradient");
  return {};
}

namespace {

// The gradient kind's part of the candidate search: learning rates, the descent
// and the texts. Every candidate predicts the same test rows, shared.
class GradientSearch {
 public:
  using Model = avlolinear::predictSlice;
  using Setting = double;  // the learning rate
  using Trial = engines::Trial<Model, Setting>;
  static constexpr bool kLaterWinsTies = false;

  // The four data references must outlive the search. test_ borrows xtest without copying it.
  GradientSearch(avlolinear::LearnConfiguration config, const Rows& inputs, const std::vector<double>& y,
                 const Rows& xtest, const std::vector<double>& ytest, double searchtuner, std::string pkey,
                 std::string folder)
      : config_(std::move(config)), inputs_(inputs), y_(y), xtest_(xtest), test_(avlolinear::Borrowed(xtest)),
        ytest_(ytest), searchtuner_(searchtuner), pkey_(std::move(pkey)), folder_(std::move(folder)),
        pred_(xtest.size()) {}

  // Run reads this to answer with no candidate instead of a failure.
  bool left_early = false;  // the descent failed: the run ends without a candidate

  std::optional<engines::Remembered<Setting>> ReadParams() {
    auto r = readparams(pkey_, folder_);
    if (!r) return std::nullopt;
    return engines::Remembered<Setting>{r->first, r->second};
  }
  core::Result<Model> ReadModel() {
    // UnmarshalModel attaches no rows. Without the test rows, PredictLength would be 0 and the
    // stored model could not be scored.
    auto m = store::ReadSealed(Path(), &avlolinear::UnmarshalModel, [](const core::Error&) {});
    if (m) m->predictData = test_;
    return m;
  }
  std::optional<engines::Scored> Score(const Model& m) {
    const std::size_t n = xtest_.empty() ? 0 : xtest_.front().size();
    // A stored model from a different column count, or one with a zero range, is not scored at
    // all.
    if (m.Theta.size() != n + 1 || m.M.size() < n || m.S.size() < n) return std::nullopt;
    for (std::size_t k = 0; k < n; ++k)
      if (m.S[k] == 0) return std::nullopt;
    return Scoring(m).first;
  }
  void PrepareDraws(const Setting* remembered, core::Rng& rng) {
    // Example: a remembered 0.2 gives candidates in [0.1, 0.3). The fallback range runs from
    // kFirstMin to 1.5 * kFirstAlpha.
    first_ = remembered ? *remembered : kFirstAlpha;
    candidates_ = enginefiles::DrawAround(first_, 0.5, 0.5, kFirstMin, 0.5 * kFirstAlpha + kFirstAlpha,
                                          kCandidates, rng);
  }
  Setting Draw(int k, core::Rng& rng) {
    // The index is drawn even for k == 1, so the generator advances the same way for every k. k ==
    // 1 refits the remembered or starting rate.
    const double drawn = candidates_[static_cast<std::size_t>(rng.Intn(kCandidates - 1) + 1)];
    return k == 1 ? first_ : drawn;
  }
  core::Result<Trial> Fit(Setting alpha, int k, core::Rng&) {
    // config_ keeps the last rate tried, and Learn reads it as Alpha.
    config_.Alpha = alpha;
    core::ConsoleRaw("Config= " + avlolinear::FormatConfiguration(config_) + "\n");
    core::ConsoleRaw("Inputs= " + core::ConsoleRows(inputs_) + "\n");
    core::ConsoleRaw("Y= " + core::ConsoleList(y_) + "\n");
    core::ConsoleRaw("xtest= " + core::ConsoleRows(xtest_) + "\n");
    auto learned = avlolinear::Learn(config_, inputs_, y_, test_);
    if (!learned) {
      core::ConsoleRaw("Error: " + learned.error().message + "\n");
      left_early = true;
      return std::unexpected(learned.error());
    }
    // This counts only successful fits; SayBest prints this count, not the last k.
    ++fitted_;
    const auto [sc, mape] = Scoring(*learned);
    core::ConsoleRaw("Sub-Model " + std::to_string(k) + " - MAPE: " + core::FormatFixed(mape, 3) +
                     " (alpha=" + core::FormatFixed(alpha, 5) + "),mapeavg=" + core::FormatFixed(sc.score, 3) + "\n");
    return Trial{std::move(*learned), alpha, sc};
  }
  void SayBest(const Trial& best) {
    core::ConsoleRaw("Best Model " + std::to_string(fitted_) + " - MAPE: " +
                     core::FormatFixed(best.scored.score, 3) + ", Alpha: " + core::FormatFixed(best.setting, 3) + "\n");
  }
  // stored must be non-null for the verdict that keeps the older values, since that line prints
  // their rate and score.
  void Say(engines::Verdict v, const Trial& best, const Trial* stored) {
    using enum engines::Verdict;
    if (v == First)
      core::Info("Run Lineargradient First Run Updating Mape and Alpha to " +
                     AlphaText(best.setting, best.scored.score) + " for next run",
                 kShort);
    else if (v == Better)
      core::Info("Run Lineargradient Found Better Values - Updating Mape and Alpha to " +
                     AlphaText(best.setting, best.scored.score) + " for next run",
                 kShort);
    else
      core::Info("Run Lineargradient Not updating Mape and Alpha older values better for next run: " +
                     AlphaText(stored->setting, stored->scored.score),
                 kShort);
  }
  // Constant predictions are no model at all, however their three-way average
  // comes out: only a best whose point accuracy is real is stored.
  bool Storable(const Trial& t) { return t.scored.score > kNoModel && t.scored.point > kNoModel; }
  core::Result<void> WriteModel(const Trial& t) {
    // The write error is printed, and the search gets a fixed message.
    if (auto w = writeProgram(*t.model, Path(), pkey_); !w) {
      core::Err("Run Lineargradient - " + w.error().message);
      return core::Fail("Error: Cannot write algorithm - lineargradient");
    }
    return {};
  }
  std::string Text(const Trial& t) { return avlolinear::ParamText(*t.model); }
  void WriteParams(const Trial& t) {
    // A failed parameter write is only printed; the run keeps its result.
    if (auto s = storealpha(pkey_, folder_, t.setting, t.scored.score); !s)
      core::Err("Run Lineargradient - cannot write the parameter file: " + s.error().message);
  }

 private:
  // usedeploy is always 0 here, so ReadModel and WriteModel use the same file.
  std::string Path() const { return store::ModelPath(pkey_, 0, folder_); }
  // The scores and the point accuracy as printed (-9999999999 for constant predictions).
  std::pair<engines::Scored, double> Scoring(const Model& m) {
    // Rows are standardised with the model's own means and ranges.
    m.Predict(std::span<double>(pred_.data(), m.PredictLength()), 1);
    const auto acc = data::algoutils::Forecastaccuracy(ytest_, pred_, searchtuner_);
    bool differ = false;
    // When all predictions are equal, including the case of a single test row, the point accuracy
    // is kNoModel.
    for (std::size_t i = 1; i < pred_.size() && !differ; ++i) differ = pred_[i] != pred_[i - 1];
    const double mape = differ ? acc.accuracy : kNoModel;
    // Example: point 10, mapemean 12 and mapestd 2 give a score of (10 + 12 + 2) / 3 = 8.
    // UsableScore handles a NaN average.
    const double score = enginefiles::UsableScore((mape + acc.mapemean + acc.mapestd) / 3);
    return {engines::Scored{score, mape, acc.mapemean, acc.mapestd, acc.r2}, mape};
  }

  avlolinear::LearnConfiguration config_;
  const Rows& inputs_;
  const std::vector<double>& y_;
  const Rows& xtest_;
  std::shared_ptr<const Rows> test_;
  const std::vector<double>& ytest_;
  double searchtuner_;
  std::string pkey_, folder_;
  int fitted_ = 0;  // candidates fitted so far
  std::vector<double> pred_;
  std::vector<double> candidates_;
  double first_ = kFirstAlpha;
};

}  // namespace

engines::EngineOutcome Run(const engines::EngineInput& in) {
  core::Info("Run Lineargradient", kShort);
  avlolinear::LearnConfiguration config;
  config.NumberIteration = kIterations;
  config.Alpha = kFirstAlpha;
  config.Depvar = in.depvar;
  config.Modelruns = in.modelruns;
  config.Isdeploy = 1;
  config.PrintCostFunction = false;
  const std::string pkey = store::ModelKey(in.filename, kSuffix);
  if (in.modelruns < 1) return engines::RunFailed("Error: modelruns must be at least 1 - lineargradient");
  if (in.YTest.size() > in.XTest.size())
    return engines::RunFailed("Error: More test targets than test rows - lineargradient");
  core::Info(
      "Run Lineargradient- AVLO Performing Linear Gradient Deep Learning of Data...Models Being Searched for Best "
      "Parameters",
      kShort);
  // Empty data is not an error: the run warns and answers with score -1 and no key.
  if (in.YTrain.empty() || in.XTrain.empty() || in.XTest.empty()) {
    core::Warn("Run Lineargradient- Y, Input or XTEST data is empty.", kShort);
    return NoCandidate();
  }

  GradientSearch kind(config, in.XTrain, in.YTrain, in.XTest, in.YTest, in.searchtuner, pkey, in.modelsfolder);
  auto searched = engines::SearchCandidates(kind, in.modelruns, in.rng, in.recorder, in.stop);
  if (!searched) {
    // Only a failed descent turns a failed search into no candidate. Any other search failure
    // fails the run with its message.
    if (kind.left_early) return NoCandidate();
    return engines::RunFailed(searched.error().message);
  }
  const auto& result = searched->result();
  // The parameter text carries theta, the means, the ranges and the test rows.
  return engines::ResultOf(pkey, result.scored, avlolinear::ParamText(*result.model));
}


}  // namespace engines::lineargradient
