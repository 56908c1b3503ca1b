/*
 * Trains and serves a ridge-regression kind. Run checks the data, then hands a RidgeSearch to the
 * shared candidate search, which calls its hooks to read the stored penalty and model, draw
 * penalties around that penalty, fit and score each, report, and write the winner. The
 * coefficients are stored sealed as {"rows":n,"data":[...]}, and the penalty with its score in the
 * parameter file. PredictHyper and PredictHyperBatch open the sealed model through a cache and
 * return the dot product of the scaled inputs with the coefficients, with no separate constant
 * term.
 */
#include "engines/ridge/ridge.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/numparse.hpp"
#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "data/algoutils.hpp"
#include "engines/candidate_search.hpp"
#include "engines/engine_files.hpp"

namespace engines::ridgereg {

namespace {

using engines::kNoModel;
constexpr auto kShort = core::TimeForm::Short;

std::string PenaltyText(double penalty, double mape) {
  return "Penalty=" + core::FormatFixed(penalty, 3) + ", Mape=" + core::FormatFixed(mape, 3);
}

// Inputs Run cannot work with get an error of their own before any fitting.
std::optional<std::string> CheckData(const Rows& XTrain, const std::vector<double>& YTrain, const Rows& XTest,
                                     const std::vector<double>& YTest, int modelruns) {
  // Checked before the rows so a bad run count is reported on its own.
  if (modelruns < 1) return "Error: modelruns must be at least 1 - rdg";
  return enginefiles::CheckRows(XTrain, YTrain, XTest, YTest, "rdg");
}

}  // namespace

// The accuracy figure from Forecastaccuracy fills the first member, which the rest of the file
// reads as mape.
Scores predict(std::span<const double> coefficients, const Matrix& test, const std::vector<double>& ytest,
               double searchtuner) {
  const std::vector<double> pred = PredictRows(test, coefficients);
  const auto acc = data::algoutils::Forecastaccuracy(ytest, pred, searchtuner);
  Scores s{acc.accuracy, acc.mapemean, acc.mapestd, acc.r2};
  bool differ = false;
  // Stops at the first pair of unequal neighbours. Constant output such as {3, 3, 3}, and also a
  // single prediction or none, leaves differ false.
  for (std::size_t i = 1; i < pred.size() && !differ; ++i) differ = pred[i] != pred[i - 1];
  if (!differ) s.mape = kNoModel;
  return s;
}

// The pair is (penalty, score); an absent or unreadable file gives nothing, and the search then
// trains from scratch.
std::optional<std::pair<double, double>> readparams(const std::string& pkey, const std::string& folder) {
  auto r = enginefiles::ReadParamFile(store::ParamPath(folder, pkey));
  if (!r) return std::nullopt;
  return std::make_pair(r->setting, r->score);
}

core::Result<void> storealpha(const std::string& pkey, double alpha, double mape, const std::string& folder) {
  return enginefiles::WriteParamFile(store::ParamPath(folder, pkey), "penalty", alpha, mape);
}

// Every coefficient is checked before writing starts, so no partial text is produced.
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
  // Parsed without exceptions: bad JSON comes back as a discarded value. The "rows" member is
  // never read; the length comes from "data" alone, and integers count as numbers.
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
    // The sealing error is only logged; callers see one fixed message.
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
  auto say = [](const core::Error& e) { core::Err("readModel ridge - " + e.message, kShort); };
  // The decode callback and the failure callback both log through say, so every failure is written
  // to the console exactly once before it returns.
  return store::ReadSealed(
      path,
      [&](std::string plain) {
        auto coef = UnmarshalText(plain);
        if (!coef) say(coef.error());
        return coef;
      },
      say);
}

std::string ParamText(std::span<const double> coefficients) {
  // Example: coefficients {0.5, 2} give "{{1 " + FormatList({0.5, 2}) + "} 2}".
  return "{{1 " + core::FormatList(coefficients) + "} " + std::to_string(coefficients.size()) + "}";
}

namespace {

// Ridge's part of the candidate search: penalties, the SVD fit and the texts.
class RidgeSearch {
 public:
  using Model = std::vector<double>;
  using Setting = double;  // the penalty
  using Trial = engines::Trial<Model, Setting>;
  static constexpr bool kLaterWinsTies = false;

  // ytest_ is kept by reference, so YTest must outlive this object. Y is mapped with X's row
  // count, which relies on CheckData having matched the train rows to their targets.
  RidgeSearch(const Rows& XTrain, const std::vector<double>& YTrain, const Rows& XTest,
              const std::vector<double>& YTest, double searchtuner, std::string pkey, std::string folder)
      : ytest_(YTest), searchtuner_(searchtuner), pkey_(std::move(pkey)), folder_(std::move(folder)) {
    fit_.X = ToMatrix(XTrain);
    fit_.Y = Eigen::Map<const Eigen::VectorXd>(YTrain.data(), fit_.X.rows());
    test_ = ToMatrix(XTest);
  }

  std::optional<engines::Remembered<Setting>> ReadParams() {
    auto r = readparams(pkey_, folder_);
    if (!r) return std::nullopt;
    return engines::Remembered<Setting>{r->first, r->second};
  }
  core::Result<Model> ReadModel() { return readModel(Path()); }
  std::optional<engines::Scored> Score(const Model& coef) {
    // A stored model fitted for another column count cannot be scored: 4 coefficients against 5
    // test columns gives nothing, so it never competes.
    if (static_cast<Eigen::Index>(coef.size()) != test_.cols()) return std::nullopt;
    return Scoring(coef);
  }
  void PrepareDraws(const Setting* remembered, core::Rng& rng) {
    // Centres the draws on the remembered penalty, or on 0 for a first training. It must run
    // before Draw, which reads candidates_.
    candidates_ = enginefiles::DrawAround(remembered ? *remembered : 0.0, 0.5, 0.5, kFirstMin, kFirstMax,
                                          kCandidates, rng);
  }
  // If Intn(n) gives 0..n-1, the +1 shift draws slots 1..kCandidates-1, so slot 0 is never drawn.
  Setting Draw(int, core::Rng& rng) { return candidates_[static_cast<std::size_t>(rng.Intn(kCandidates - 1) + 1)]; }
  core::Result<Trial> Fit(Setting penalty, int k, core::Rng&) {
    // Each Fit overwrites the penalty on the shared fit_, so trials run one at a time.
    fit_.L2Penalty = penalty;
    // The decomposition is computed on the first candidate and reused: only the
    // penalty step differs between candidates.
    if (fit_.Regress() == -1) return core::Fail("Error: Problem regression - rdg");
    // The coefficients are copied out because fit_ is refitted by the next trial.
    Model coef(fit_.Coefficients.data(), fit_.Coefficients.data() + fit_.Coefficients.size());
    const engines::Scored sc = Scoring(coef);
    core::Info("Run ridge - Sub-Model " + std::to_string(k) + " - Mapeavg:" + core::FormatFixed(sc.score, 5) +
                   ", Penalty: " + core::FormatFixed(penalty, 5) + ", mapemean=" + core::FormatFixed(sc.mapemean, 3) +
                   ",mapestd=" + core::FormatFixed(sc.mapestd, 3) + "\n",
               kShort);
    return Trial{std::move(coef), penalty, sc};
  }
  void SayBest(const Trial& best) {
    core::ConsoleRaw("Best Ridge Mape:  " + core::FormatDefault(best.scored.score) + " " +
                     core::FormatDefault(best.setting) + "\n");
  }
  void Say(engines::Verdict v, const Trial& best, const Trial* stored) {
    using enum engines::Verdict;
    if (v == First)
      core::Info("Run Ridge First Run Updating Mape and Alpha to " + PenaltyText(best.setting, best.scored.score) +
                     " for next run",
                 kShort);
    else if (v == Better)
      core::Info("Run Ridge Found Better Values - Updating Mape and Alpha to " +
                     PenaltyText(best.setting, best.scored.score) + " for next run",
                 kShort);
    else
      core::Info("Run Ridge Not updating Mape and Alpha older values better for next run: " +
                     PenaltyText(stored->setting, stored->scored.score),
                 kShort);
  }
  // Constant predictions are no model at all, however their three-way average
  // comes out: only a best whose point accuracy is real is stored.
  bool Storable(const Trial& t) { return t.scored.score > kNoModel && t.scored.point > kNoModel; }
  core::Result<void> WriteModel(const Trial& t) {
    // The writer's own error is logged; the search gets a fixed message.
    if (auto w = writeProgram(*t.model, Path(), pkey_); !w) {
      core::Err("Run ridge - " + w.error().message, kShort);
      return core::Fail("Error: Cannot write algorithm - rdg");
    }
    return {};
  }
  std::string Text(const Trial& t) { return ParamText(*t.model); }
  void WriteParams(const Trial& t) {
    // A failure is only logged and returns nothing, so the model just written stays in place.
    if (auto s = storealpha(pkey_, t.setting, t.scored.score, folder_); !s)
      core::Err("Run ridge - cannot write the parameter file: " + s.error().message, kShort);
  }

 private:
  std::string Path() const { return store::ModelPath(pkey_, 0, folder_); }
  engines::Scored Scoring(const Model& coef) const {
    const Scores s = predict(coef, test_, ytest_, searchtuner_);
    // The score is the mean of three figures. For example, mape 90, mapemean 80 and mapestd 70
    // give 80 before UsableScore. When predict set mape to kNoModel, that value is pulled into the
    // mean, and Storable also checks mape on its own.
    return {enginefiles::UsableScore((s.mape + s.mapemean + s.mapestd) / 3), s.mape, s.mapemean, s.mapestd, s.r2};
  }

  // Holds the training matrix, the targets and the decomposition reused by every Fit.
  RidgeRegression fit_;
  Matrix test_;
  const std::vector<double>& ytest_;
  double searchtuner_;
  std::string pkey_, folder_;
  std::vector<double> candidates_;
};

}  // namespace

engines::EngineOutcome Run(const engines::EngineInput& in) {
  core::Info("Run ridge", kShort);
  if (auto bad = CheckData(in.XTrain, in.YTrain, in.XTest, in.YTest, in.modelruns)) {
    core::Err("Run ridge - " + *bad, kShort);
    return engines::RunFailed(*bad);
  }
  const std::string pkey = store::ModelKey(in.filename, kSuffix);
  RidgeSearch kind(in.XTrain, in.YTrain, in.XTest, in.YTest, in.searchtuner, pkey, in.modelsfolder);
  // The stop flag and the recorder pass straight through; a search error becomes a failed run with
  // its message.
  auto searched = engines::SearchCandidates(kind, in.modelruns, in.rng, in.recorder, in.stop);
  if (!searched) return engines::RunFailed(searched.error().message);
  const auto& result = searched->result();
  // The params text comes from the search's result, which may be the stored model rather than a
  // new fit.
  return engines::ResultOf(pkey, result.scored, ParamText(*result.model));
}

core::Result<double> PredictHyper(const engines::PredictArgs& a) {
  // Cached by path, so repeated predictions avoid reopening and decoding the sealed file.
  auto coef = store::OpenCached<&readModel>(a.ModelPath());
  if (!coef) {
    core::Err("PredictHyper ridge - " + coef.error().message, kShort);
    return std::unexpected(coef.error());
  }
  std::vector<double> inputs(a.row.begin(), a.row.end());
  enginefiles::ScaleInputs(inputs, a.minmax, a.transformtype, a.fromhyper);
  // Only more inputs than coefficients is refused. Fewer inputs use just the leading coefficients:
  // 3 coefficients and 2 inputs give c0*x0 + c1*x1.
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

core::Result<void> PredictHyperBatch(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                     std::vector<double>& out) {
  // No constant term is added, matching the single-row dot product, and PredictHyper is given as
  // the one-row predictor.
  static constexpr enginefiles::LinearForm kForm{
      .constant = false, .open_failed = "PredictHyper ridge - ", .one = &PredictHyper};
  return enginefiles::PredictLinearBatch<&readModel>(kForm, a, rows, cols, out);
}

}  // namespace engines::ridgereg
