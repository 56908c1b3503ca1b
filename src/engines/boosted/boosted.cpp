/*
 * Trains and serves gradient-boosted tree models, for regression and for two-class probability,
 * through the shared candidate search. Run and RunClassifier check the rows, then build a
 * TreeSearch that turns the training rows into floats with a held-out tail. SearchCandidates is
 * then given at most kMaxCandidates draws, and calls back into TreeSearch to draw, fit and score
 * settings, read and compare a stored model, and write the sealed model and the one-line parameter
 * file that ParamLine and ParseParamLine share. Prediction opens the sealed model through
 * store::OpenCached, scales inputs with the stored min-max text and rounds classifier
 * probabilities to three decimals.
 */
#include "engines/boosted/boosted.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "core/text.hpp"
#include "data/algoutils.hpp"
#include "engines/candidate_search.hpp"
#include "engines/engine_files.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"

namespace engines::boosted {

namespace {

using engines::kNoModel;
using engines::Rows;
constexpr auto kShort = core::TimeForm::Short;

// Draw bounds; remembered settings outside them are not trusted.
constexpr int kMinDepth = 2, kMaxDepth = 8;
// ParseParamLine refuses remembered values outside any of these ranges, and Draw clamps draws near
// remembered values into them.
constexpr double kMinEta = 0.02, kMaxEta = 0.3;
constexpr double kMinSubsample = 0.5, kMaxSubsample = 1.0;
constexpr double kMinChild = 1.0, kMaxChild = 10.0;
// Rounds at most per candidate, and rounds without a better held-out loss
// before a candidate stops.
constexpr int kMaxRounds = 1000, kEarlyStop = 25;
// Candidates at most per training, whatever modelruns asks: each one boosts up
// to kMaxRounds rounds.
constexpr int kMaxCandidates = 10;

int Threads() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown; one thread is used then.
  return n == 0 ? 1 : static_cast<int>(n);
}

TreeSettings ToTree(const Drawn& d, bool logistic, const core::StopToken& stop) {
  TreeSettings t;
  t.stop = stop;
  t.max_depth = d.depth;
  t.eta = d.eta;
  t.subsample = d.subsample;
  // A leaf's weight is its rows' hessian sum: one per row for squared error,
  // p(1 - p) <= 1/4 for the logistic loss, so classifiers take a tenth.
  t.min_child_weight = logistic ? d.minchildweight / 10 : d.minchildweight;
  t.max_rounds = kMaxRounds;
  t.early_stop = kEarlyStop;
  t.logistic = logistic;
  return t;
}

// Training rows as floats, the last fifth held out for early stopping when
// there are enough rows.
struct TrainSet {
  std::vector<float> fit, fity, hold, holdy;
  Dense fitd, holdd;
};
// x must not be empty, as x.front() gives the column count; rows beyond the shorter of x and y are
// dropped.
TrainSet Split(const Rows& x, const std::vector<double>& y) {
  TrainSet s;
  const std::size_t n = std::min(x.size(), y.size()), cols = x.front().size();
  // Rows are held out only from 20 on: 25 rows give 20 fit and 5 held out; 19 rows fit all, and
  // the hold-out Dense then has zero columns.
  const std::size_t hold = n >= 20 ? n / 5 : 0, fit = n - hold;
  s.fit.reserve(fit * cols);
  s.hold.reserve(hold * cols);
  for (std::size_t i = 0; i < n; ++i) {
    // Rows are split in order, not shuffled, so the held-out rows are the last ones.
    auto& dst = i < fit ? s.fit : s.hold;
    auto& dsty = i < fit ? s.fity : s.holdy;
    for (double v : x[i]) dst.push_back(static_cast<float>(v));
    dsty.push_back(static_cast<float>(y[i]));
  }
  s.fitd = Dense{s.fit, fit, cols};
  s.holdd = Dense{s.hold, hold, hold ? cols : 0};
  return s;
}

std::vector<double> Flatten(const Rows& rows) {
  std::vector<double> out;
  if (rows.empty()) return out;
  // The reserve assumes every row has the first row's length.
  out.reserve(rows.size() * rows.front().size());
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}


core::Result<Booster> LoadModel(const std::string& path) {
  // The error callback does nothing, so a failed read shows only in the returned error.
  return store::ReadSealed(
      path, [](std::string plain) { return Booster::FromJson(plain); }, [](const core::Error&) {});
}

std::optional<std::pair<Drawn, double>> ReadParams(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return std::nullopt;
  return ParseParamLine(*text);
}

// Regression score of predictions on the test rows: the mean of point, mean and
// spread accuracy; constant predictions are no model.
engines::Scored ScoreRegression(const std::vector<double>& pred, const std::vector<double>& ytest,
                                double searchtuner) {
  const auto acc = data::algoutils::Forecastaccuracy(ytest, pred, searchtuner);
  bool differ = false;
  // The scan stops at the first differing neighbours; one prediction or none counts as constant
  // and scores kNoModel.
  for (std::size_t i = 1; i < pred.size() && !differ; ++i) differ = pred[i] != pred[i - 1];
  engines::Scored s;
  s.point = differ ? acc.accuracy : kNoModel;
  // The score averages accuracy, mapemean and mapestd from Forecastaccuracy before UsableScore.
  s.score = differ ? enginefiles::UsableScore((acc.accuracy + acc.mapemean + acc.mapestd) / 3) : kNoModel;
  s.mapemean = acc.mapemean;
  s.mapestd = acc.mapestd;
  s.r2 = acc.r2;
  return s;
}

// Share of test rows on the right side of the best of the thresholds 0.05,
// 0.15, ..., 0.95.
engines::Scored ScoreClasses(const std::vector<double>& prob, const std::vector<double>& ytest) {
  const std::size_t n = std::min(prob.size(), ytest.size());
  double best = 0;
  // Example: probabilities {0.3, 0.4} with labels {0, 1}: at threshold 0.35 both are right, so the
  // score is 1, while at 0.5 only the first is right, so testaccuracy is 0.5.
  for (int k = 0; k < 10 && n > 0; ++k) {
    const double t = 0.05 + 0.1 * k;
    std::size_t right = 0;
    for (std::size_t i = 0; i < n; ++i) right += (prob[i] >= t) == (ytest[i] >= 0.5);
    best = std::max(best, static_cast<double>(right) / static_cast<double>(n));
  }
  engines::Scored s;
  s.score = s.point = best;
  std::size_t right = 0;
  for (std::size_t i = 0; i < n; ++i) right += (prob[i] >= 0.5) == (ytest[i] >= 0.5);
  // With no rows, testaccuracy keeps its default and the score is 0.
  if (n > 0) s.testaccuracy = static_cast<double>(right) / static_cast<double>(n);
  return s;
}

// The numerics and texts of the boosted-tree kinds in the shared candidate
// search. score(pred) rates test-row predictions (larger is better).
class TreeSearch {
 public:
  using Model = Booster;
  using Setting = Drawn;
  using Trial = engines::Trial<Model, Setting>;
  static constexpr bool kLaterWinsTies = false;
  using ScoreFn = std::function<engines::Scored(const std::vector<double>&)>;

  TreeSearch(const Rows& xtrain, const std::vector<double>& ytrain, const Rows& xtest, std::string_view folder,
             std::string_view pkey, bool logistic, std::string_view what, ScoreFn score, core::StopToken stop)
      : train_(Split(xtrain, ytrain)),
        test_(Flatten(xtest)),
        cols_(xtrain.front().size()),
        path_(store::ModelPath(pkey, 0, folder)),
        param_path_(store::ParamPath(folder, pkey)),
        logistic_(logistic),
        what_(what),
        score_(std::move(score)),
        stop_(std::move(stop)) {}

  std::optional<engines::Remembered<Drawn>> ReadParams() {
    auto p = boosted::ReadParams(param_path_);
    if (!p) return std::nullopt;
    return engines::Remembered<Drawn>{p->first, p->second};
  }
  core::Result<Booster> ReadModel() { return LoadModel(path_); }
  // A stored model that takes other inputs cannot predict these rows.
  std::optional<engines::Scored> Score(const Booster& m) {
    // pred_ is one member buffer reused by Score and Fit, so score_ sees only the latest call's
    // predictions.
    if (m.Features() != cols_ || !m.Predict(test_, cols_, pred_)) return std::nullopt;
    return score_(pred_);
  }
  void PrepareDraws(const Drawn* remembered, core::Rng&) {
    // With remembered settings, every later Draw searches near them instead of over the full
    // ranges.
    around_ = remembered ? std::optional<Drawn>(*remembered) : std::nullopt;
  }
  Drawn Draw(int, core::Rng& rng) { return boosted::Draw(around_, rng); }
  core::Result<Trial> Fit(const Drawn& d, int k, core::Rng& rng) {
    // Each fit takes its own seed from the search's generator and uses every hardware thread.
    auto b = Booster::Train(train_.fitd, train_.fity, train_.holdd, train_.holdy, ToTree(d, logistic_, stop_), rng(),
                            Threads());
    if (!b) return std::unexpected(b.error());
    if (auto p = b->Predict(test_, cols_, pred_); !p) return std::unexpected(p.error());
    // A trial scoring kNoModel is still returned; Storable treats only scores above kNoModel as
    // worth writing.
    Trial t{std::move(*b), d, score_(pred_)};
    core::Info("Run " + what_ + " - Sub-Model " + std::to_string(k) + " - Score:" +
                   core::FormatFixed(t.scored.score, 5) + ", " + SettingsText(d, t.model->Rounds()),
               kShort);
    return t;
  }
  void SayBest(const Trial&) {}
  void Say(engines::Verdict v, const Trial& best, const Trial* stored) {
    switch (v) {
      case engines::Verdict::First:
        core::Info("Run " + what_ + " First Run - storing the model with Score=" +
                       core::FormatFixed(best.scored.score, 3),
                   kShort);
        break;
      case engines::Verdict::Better:
        // stored is dereferenced for Better and Kept, so those verdicts need a stored trial.
        core::Info("Run " + what_ + " Found Better Values - storing the model with Score=" +
                       core::FormatFixed(best.scored.score, 3) + " (Old Score=" +
                       core::FormatFixed(stored->scored.score, 3) + ")",
                   kShort);
        break;
      case engines::Verdict::Kept:
        core::Info("Run " + what_ + " Not updating model - the stored one is as good: Score=" +
                       core::FormatFixed(stored->scored.score, 3),
                   kShort);
        break;
    }
  }
  bool Storable(const Trial& t) { return t.scored.score > kNoModel; }
  core::Result<void> WriteModel(const Trial& t) {
    auto json = t.model->ToJson();
    if (!json) return std::unexpected(json.error());
    // The classifier path may be the first to write into the folder.
    const auto folder = std::filesystem::path(path_).parent_path();
    // parent_path is empty for a bare file name, and then no folder is made; a failure to make it
    // is only logged, and SealModel's result decides.
    if (!folder.empty()) {
      if (auto made = core::CreateFolders(folder.string()); !made)
        core::Err("Run " + what_ + " - " + made.error().message, kShort);
    }
    if (auto w = store::SealModel(path_, *json); !w) {
      core::Err("Run " + what_ + " - " + w.error().message, kShort);
      // The returned message is fixed; the detailed cause went to the console line above.
      return core::Fail("Error: Cannot write algorithm - xgb");
    }
    return {};
  }
  std::string Text(const Trial& t) { return SettingsText(t.setting, t.model->Rounds()); }
  void WriteParams(const Trial& t) {
    // The score is written after the settings, so ParseParamLine can restore both; 0666 is the
    // mode before the process umask applies.
    if (auto w = core::WriteFileAtomic(param_path_, ParamLine(t.setting, t.scored.score), 0666); !w)
      core::Err("Run " + what_ + " - cannot write the parameter file: " + w.error().message, kShort);
  }

 private:
  TrainSet train_;
  std::vector<double> test_, pred_;
  std::size_t cols_;
  std::string path_, param_path_;
  bool logistic_;
  std::string what_;
  ScoreFn score_;
  std::optional<Drawn> around_;
  core::StopToken stop_;
};

// What a run of either form reports: the kept model's settings text and score.
struct Outcome {
  std::string params;
  engines::Scored scored;
};
core::Result<Outcome> Search(TreeSearch& kind, int modelruns, core::Rng& rng, engines::KindRecorder* rec,
                             const core::StopToken& stop) {
  // modelruns is clamped: 0 gives one candidate, 50 gives 10.
  auto s = engines::SearchCandidates(kind, std::clamp(modelruns, 1, kMaxCandidates), rng, rec, stop);
  if (!s) return std::unexpected(s.error());
  const TreeSearch::Trial& kept = s->result();
  return Outcome{SettingsText(kept.setting, kept.model->Rounds()), kept.scored};
}

core::Result<double> PredictOne(const engines::PredictArgs& a, std::string_view who) {
  auto model = store::OpenCached<&LoadModel>(a.ModelPath());
  if (!model) {
    core::Err("PredictHyper " + std::string(who) + " - " + model.error().message, kShort);
    return std::unexpected(model.error());
  }
  std::vector<double> inputs(a.row.begin(), a.row.end());
  // The row is scaled with the stored min-max text and transform before prediction.
  enginefiles::ScaleInputs(inputs, a.minmax, a.transformtype, a.fromhyper);
  std::vector<double> out;
  // The row is passed with cols equal to its own length; anything but exactly one output is a
  // failure.
  if (auto p = (*model)->Predict(inputs, inputs.size(), out); !p || out.size() != 1) {
    // When Predict succeeded but returned the wrong count, the message says there were no inputs.
    const std::string e = p ? std::string("no inputs to predict from") : p.error().message;
    core::Err("PredictHyper " + std::string(who) + " - " + e, kShort);
    return core::Fail(e);
  }
  return out.front();
}

core::Result<void> PredictMany(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                              std::vector<double>& out, std::string_view who, engines::PredictFn one) {
  out.clear();
  auto model = store::OpenCached<&LoadModel>(a.ModelPath());
  if (!model) {
    core::Err("PredictHyper " + std::string(who) + " - " + model.error().message, kShort);
    return std::unexpected(model.error());
  }
  std::span<const double> input = rows;
  std::vector<double> scaled;
  // Only hyperparameter rows that come with a min-max text are scaled here; others reach the model
  // as given.
  if (a.fromhyper == 1 && !a.minmax.empty()) {
    scaled.assign(rows.begin(), rows.end());
    // If batch scaling refuses, the unscaled rows go to enginefiles::PredictRows together with the
    // single-row predictor one.
    if (!enginefiles::ScaleRows(scaled, cols, a.minmax, a.transformtype, a.fromhyper))
      return enginefiles::PredictRows(one, a, rows, cols, out);
    input = scaled;
  }
  if (auto p = (*model)->Predict(input, cols, out); !p) {
    // out is cleared so a failed batch leaves no partial predictions.
    out.clear();
    core::Err("PredictHyper " + std::string(who) + " - " + p.error().message, kShort);
    return std::unexpected(p.error());
  }
  return {};
}

}  // namespace

// Example: depth 4, eta 0.1, subsample 0.8, minchildweight 3, score 0.9 give
// "depth,4,eta,0.100000,subsample,0.800000,minchildweight,3.000000,mape,0.900000".
std::string ParamLine(const Drawn& d, double score) {
  return "depth," + std::to_string(d.depth) + ",eta," + core::FormatFixed(d.eta, 6) + ",subsample," +
         core::FormatFixed(d.subsample, 6) + ",minchildweight," + core::FormatFixed(d.minchildweight, 6) + ",mape," +
         core::FormatFixed(score, 6);
}

std::optional<std::pair<Drawn, double>> ParseParamLine(std::string_view text) {
  // Only the first line counts, and a trailing carriage return is dropped, so CRLF files parse
  // too.
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const std::vector<std::string_view> parts = core::Split(text, ',');
  constexpr std::string_view names[] = {"depth", "eta", "subsample", "minchildweight", "mape"};
  // Exactly ten fields, name then value in the fixed order of names; a reordered or extra field
  // refuses the whole line.
  if (parts.size() != 10) return std::nullopt;
  double v[5];
  for (int i = 0; i < 5; ++i) {
    auto x = core::ParseDouble(parts[2 * i + 1]);
    if (parts[2 * i] != names[i] || !x || !std::isfinite(*x)) return std::nullopt;
    v[i] = *x;
  }
  // Depth must be whole and within range, and the other settings must lie within the draw bounds;
  // the score may be anything up to 1, negative included.
  if (v[0] != std::floor(v[0]) || v[0] < kMinDepth || v[0] > kMaxDepth || v[1] < kMinEta || v[1] > kMaxEta ||
      v[2] < kMinSubsample || v[2] > kMaxSubsample || v[3] < kMinChild || v[3] > kMaxChild || v[4] > 1)
    return std::nullopt;
  return std::make_pair(Drawn{static_cast<int>(v[0]), v[1], v[2], v[3]}, v[4]);
}

std::string SettingsText(const Drawn& d, int rounds) {
  return "depth=" + std::to_string(d.depth) + " eta=" + core::FormatFixed(d.eta, 4) +
         " subsample=" + core::FormatFixed(d.subsample, 3) + " minchildweight=" +
         core::FormatFixed(d.minchildweight, 3) + " rounds=" + std::to_string(rounds);
}

Drawn Draw(const std::optional<Drawn>& around, core::Rng& rng) {
  Drawn d;
  if (!around) {
    // Intn(7) gives 0..6, so depth lands in 2..8.
    d.depth = kMinDepth + rng.Intn(kMaxDepth - kMinDepth + 1);
    // Learning rates spread evenly on a log scale.
    d.eta = std::exp(rng.Uniform(std::log(kMinEta), std::log(kMaxEta)));
    d.subsample = rng.Uniform(kMinSubsample, kMaxSubsample);
    d.minchildweight = rng.Uniform(kMinChild, kMaxChild);
    return d;
  }
  // Within a fifth of the remembered values (depth one step either way).
  d.depth = std::clamp(around->depth + rng.Intn(3) - 1, kMinDepth, kMaxDepth);
  // Example: a remembered eta of 0.28 times up to 1.2 would reach 0.336, clamped to 0.3, so draws
  // can pile up on the bounds.
  d.eta = std::clamp(around->eta * rng.Uniform(0.8, 1.2), kMinEta, kMaxEta);
  d.subsample = std::clamp(around->subsample * rng.Uniform(0.8, 1.2), kMinSubsample, kMaxSubsample);
  d.minchildweight = std::clamp(around->minchildweight * rng.Uniform(0.8, 1.2), kMinChild, kMaxChild);
  return d;
}

engines::EngineOutcome Run(const engines::EngineInput& in) {
  core::Info("Run boosted trees", kShort);
  // The rows are checked before TreeSearch is built, because its constructor reads the first
  // training row.
  if (auto bad = enginefiles::CheckRows(in.XTrain, in.YTrain, in.XTest, in.YTest, "xgb")) {
    core::Err("Run boosted trees - " + *bad, kShort);
    return engines::RunFailed(*bad);
  }
  // kSuffix gives regression its own key, apart from the classifier's kClassifierSuffix key.
  const std::string pkey = store::ModelKey(in.filename, kSuffix);
  TreeSearch kind(in.XTrain, in.YTrain, in.XTest, in.modelsfolder, pkey, false, "boosted trees",
                  [&](const std::vector<double>& pred) { return ScoreRegression(pred, in.YTest, in.searchtuner); },
                  in.stop);
  auto s = Search(kind, in.modelruns, in.rng, in.recorder, in.stop);
  if (!s) {
    core::Err("Run boosted trees - " + s.error().message, kShort);
    return engines::RunFailed(s.error().message);
  }
  return engines::ResultOf(pkey, s->scored, std::move(s->params));
}

core::Result<ClassifierOutcome> RunClassifier(const engines::ClassifierInput& in) {
  core::Info("Run boosted trees classifier", kShort);
  if (auto bad = enginefiles::CheckRows(in.XTrain, in.YTrain, in.XTest, in.YTest, "xgb")) return core::Fail(*bad);
  ClassifierOutcome out;
  out.pkey = store::ModelKey(in.filename, kClassifierSuffix);
  TreeSearch kind(in.XTrain, in.YTrain, in.XTest, in.modelsfolder, out.pkey, true, "boosted trees classifier",
                  [&](const std::vector<double>& prob) { return ScoreClasses(prob, in.YTest); }, in.stop);
  auto s = Search(kind, in.modelruns, in.rng, in.recorder, in.stop);
  if (!s) return std::unexpected(s.error());
  out.params = std::move(s->params);
  // The classifier reports the search's score, its best-threshold share, as its accuracy.
  out.accuracy = s->scored.score;
  return out;
}

core::Result<std::vector<double>> PredictRows(const std::string& path, const Rows& rows) {
  auto model = store::OpenCached<&LoadModel>(path);
  if (!model) return std::unexpected(model.error());
  std::vector<double> out;
  // An empty row list returns no predictions without calling the model; otherwise the column count
  // comes from the first row.
  if (rows.empty()) return out;
  if (auto p = (*model)->Predict(Flatten(rows), rows.front().size(), out); !p) return std::unexpected(p.error());
  return out;
}

core::Result<double> PredictEngine(const engines::PredictArgs& a) { return PredictOne(a, "boosted trees"); }

core::Result<void> PredictBatchEngine(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                      std::vector<double>& out) {
  // &PredictEngine serves as the per-row fallback when batch scaling refuses.
  return PredictMany(a, rows, cols, out, "boosted trees", &PredictEngine);
}

core::Result<void> PredictClassBatchEngine(const engines::PredictArgs& a, std::span<const double> rows,
                                           std::size_t cols, std::vector<double>& out) {
  auto r = PredictMany(a, rows, cols, out, "boosted trees classifier",
                       [](const engines::PredictArgs& x) { return PredictOne(x, "boosted trees classifier"); });
  // Rounding runs whether or not r failed; on the failures shown above, out is already empty.
  for (double& p : out) p = data::algoutils::ToFixed(p, 3);
  return r;
}

core::Result<double> PredictClassEngine(const engines::PredictArgs& a) {
  auto p = PredictOne(a, "boosted trees classifier");
  if (!p) return p;
  // Example: 0.12345 becomes 0.123.
  return data::algoutils::ToFixed(*p, 3);
}

}  // namespace engines::boosted
