// The evolved-program kind: the training driver over the estimator, the model
// and parameter files, and single-row prediction from a stored model.
#include "engines/program/program.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/json_depth.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/numparse.hpp"
#include "core/json_writer.hpp"
#include "core/limits.hpp"
#include "core/numfmt.hpp"
#include "core/text.hpp"
#include "data/algoutils.hpp"
#include "engines/candidate_search.hpp"
#include "engines/engine_files.hpp"

namespace engines::xgp {

namespace {

// Three decimals, the precision used for every score in the log lines below.
std::string F3(double v) { return core::FormatFixed(v, 3); }

core::Error UnsupportedValue(double v) { return core::Error{"json: unsupported value: " + core::FormatJsonNumber(v)}; }

// Why a configuration is not trained, or nothing. The estimator itself rejects
// unknown functions and empty populations; the size bounds are ours.
std::optional<std::string> checkconfig(const GPConfig& c) {
  // These bounds guard each training run; a remembered configuration must also pass
  // CheckStoredConfig in ReadParams. Dividing the limit instead of multiplying keeps the product
  // check from overflowing, and NPopulations 0 skips it. With 4 populations, NIndividuals may be
  // at most kMaxIndividuals / 4.
  if (c.MaxHeight > kMaxTreeHeight)
    return "MaxHeight " + std::to_string(c.MaxHeight) + " is above " + std::to_string(kMaxTreeHeight);
  if (c.NPopulations != 0 && c.NIndividuals > kMaxIndividuals / c.NPopulations)
    return "NPopulations x NIndividuals is above " + std::to_string(kMaxIndividuals);
  return std::nullopt;
}

}  // namespace

// ---- model file ------------------------------------------------------------

core::Result<std::vector<double>> serialModel::Predict(gp::op::Columns X) const {
  // A vanilla program is preferred when both are set; with neither, the call fails instead of
  // predicting.
  if (Vanilla) return Vanilla->Predict(X, false);
  if (Boosting) return Boosting->Predict(X, false);
  return core::Fail("the model is empty");
}

// Empty text when the model holds no program.
std::string serialModel::String() const {
  if (Vanilla) return Vanilla->String();
  if (Boosting) return Boosting->String();
  return {};
}

// The document is {"flavor": "vanilla", "model": ...}, the shape parseModel reads back. Constants
// are checked before sealing, so a program with a NaN or infinite constant is never sealed to the
// path. The key argument plays no part.
core::Result<void> writeProgram(const Program& program, const std::string& path, const std::string& /*pkey*/) {
  core::JsonWriter w;
  w.BeginObject().Member("flavor", "vanilla").Key("model");
  program.WriteJSON(w);
  w.EndObject();
  core::Info("writeProgram ");
  // JSON has no NaN or infinity: such a constant is an encoding error.
  for (double c : gp::op::GetConsts(program.Op)) {
    if (!std::isfinite(c)) {
      const core::Error e = UnsupportedValue(c);
      core::Err("writeProgram - " + e.message);
      return std::unexpected(e);
    }
  }
  // Sealing errors are logged in full but reported with a short fixed message.
  core::Result<void> sealed = store::SealModel(path, w.str());
  if (!sealed) {
    core::Err("writeProgram - " + sealed.error().message);
    return core::Fail("Error: encrypting - xgp");
  }
  return {};
}

namespace {

// The content of a model file after the envelope.
core::Result<serialModel> parseModel(std::string plain) {
  // Malformed text, a missing or non-string flavor and a missing model all fail with a logged
  // message. An unknown flavor, or a model that does not build, yields an empty serialModel
  // instead, which callers detect with empty().
  auto unmarshal_error = [](std::string text) -> core::Result<serialModel> {
    core::Err("readModel Unmarshal error - " + text);
    return core::Fail(std::move(text));
  };
  // Parsed without exceptions: invalid text comes back as a discarded value, and empty input is
  // reported like a truncated document.
  const nlohmann::json j = nlohmann::json::parse(plain, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return unmarshal_error(plain.empty() ? "unexpected end of JSON input" : "model file content is not a JSON object");
  auto flavor = j.find("flavor");
  if (flavor == j.end()) return unmarshal_error("model file has no \"flavor\" member");
  if (!flavor->is_string()) return unmarshal_error("model file member \"flavor\" is not a string");
  auto model = j.find("model");
  if (model == j.end()) return unmarshal_error("model file has no \"model\" member");

  serialModel out;
  out.Flavor = flavor->get<std::string>();
  if (out.Flavor == "vanilla") {
    auto p = Program::FromJSON(*model);
    if (!p) {
      core::Err("readModel Model error - " + p.error().message);
      return serialModel{};
    }
    out.Vanilla.emplace(std::move(*p));
  } else if (out.Flavor == "boosting") {
    auto gb = gp::meta::FromJson(*model);
    if (!gb) {
      core::Err("readModel Model error - " + gb.error().message);
      return serialModel{};
    }
    out.Boosting.emplace(std::move(*gb));
  } else {
    return serialModel{};
  }
  return out;
}

}  // namespace

// ReadSealed opens the envelope and hands the plain text to parseModel; an envelope failure is
// logged through the callback.
core::Result<serialModel> readModel(const std::string& path) {
  return store::ReadSealed(path, &parseModel,
                           [](const core::Error& e) { core::Err("readModel Decrypt - " + e.message); });
}

// ---- parameter file --------------------------------------------------------

core::Result<std::string> ConfigJSON(const GPConfig& c) {
  // Every double is checked before anything is written, so a non-finite value fails the whole text
  // rather than leaving a partial object. The two tables let the numbers keep the file's member
  // order, with the counts written between them.
  const std::pair<const char*, double> numbers1[] = {{"ConstMin", c.ConstMin}, {"ConstMax", c.ConstMax},
                                                     {"PConst", c.PConst},     {"PFull", c.PFull},
                                                     {"PLeaf", c.PLeaf}};
  const std::pair<const char*, double> numbers2[] = {{"PHoistMutation", c.PHoistMutation},
                                                     {"PSubtreeMutation", c.PSubtreeMutation},
                                                     {"PPointMutation", c.PPointMutation},
                                                     {"PointMutationRate", c.PointMutationRate},
                                                     {"PSubtreeCrossover", c.PSubtreeCrossover}};
  if (!std::isfinite(c.ParsimonyCoeff)) return std::unexpected(UnsupportedValue(c.ParsimonyCoeff));
  for (const auto& [k, v] : numbers1)
    if (!std::isfinite(v)) return std::unexpected(UnsupportedValue(v));
  for (const auto& [k, v] : numbers2)
    if (!std::isfinite(v)) return std::unexpected(UnsupportedValue(v));

  core::JsonWriter w;
  w.BeginObject();
  // The metrics and RNG are always written as null; ConfigFromJSON puts MSE back as the loss.
  w.Key("LossMetric").Null();
  w.Key("EvalMetric").Null();
  w.MemberNumber("ParsimonyCoeff", c.ParsimonyCoeff);
  w.Key("PolishBest").Bool(c.PolishBest);
  w.Member("Funcs", c.Funcs);
  for (const auto& [k, v] : numbers1) w.MemberNumber(k, v);
  // Counts are written as unsigned decimals (JsonWriter::Int is signed).
  const std::pair<const char*, std::uint64_t> counts[] = {{"MinHeight", c.MinHeight},
                                                          {"MaxHeight", c.MaxHeight},
                                                          {"NPopulations", c.NPopulations},
                                                          {"NIndividuals", c.NIndividuals},
                                                          {"NGenerations", c.NGenerations}};
  // Verbatim writes the decimal text as it is, so counts above the signed range keep their value.
  for (const auto& [k, v] : counts) w.Key(k).Verbatim(std::to_string(v));
  for (const auto& [k, v] : numbers2) w.MemberNumber(k, v);
  w.Key("RNG").Null();
  w.EndObject();
  return w.take();
}

// Starts from GPConfig's defaults and overrides only the members that are present with the right
// JSON type. Text that does not parse to an object gives the defaults.
GPConfig ConfigFromJSON(std::string_view text) {
  GPConfig c;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto number = [&](const char* k, double& out) {
      auto it = j.find(k);
      if (it != j.end() && it->is_number()) out = it->get<double>();
    };
    // Counts accept only unsigned integers: -3, 2.5 or a missing member leave the default in
    // place.
    auto count = [&](const char* k, std::uint64_t& out) {
      auto it = j.find(k);
      if (it == j.end()) return;
      if (it->is_number_unsigned()) out = it->get<std::uint64_t>();
    };
    number("ParsimonyCoeff", c.ParsimonyCoeff);
    if (auto it = j.find("PolishBest"); it != j.end() && it->is_boolean()) c.PolishBest = it->get<bool>();
    if (auto it = j.find("Funcs"); it != j.end() && it->is_string()) c.Funcs = it->get<std::string>();
    number("ConstMin", c.ConstMin);
    number("ConstMax", c.ConstMax);
    number("PConst", c.PConst);
    number("PFull", c.PFull);
    number("PLeaf", c.PLeaf);
    count("MinHeight", c.MinHeight);
    count("MaxHeight", c.MaxHeight);
    count("NPopulations", c.NPopulations);
    count("NIndividuals", c.NIndividuals);
    count("NGenerations", c.NGenerations);
    number("PHoistMutation", c.PHoistMutation);
    number("PSubtreeMutation", c.PSubtreeMutation);
    number("PPointMutation", c.PPointMutation);
    number("PointMutationRate", c.PointMutationRate);
    number("PSubtreeCrossover", c.PSubtreeCrossover);
  }
  // The file stores the loss as null, so MSE is set here after every read.
  c.LossMetric = gp::metrics::MSE();
  return c;
}

// The file has two lines: "mape," with the score to three decimals, then the configuration as one
// JSON line. A score of 12.5 gives "mape,12.500". The write goes through WriteFileAtomic with mode
// 0666.
core::Result<void> storeparams(const GPConfig& config, const std::string& pkey, double score,
                               const std::string& folder) {
  GPConfig shown = config;
  shown.LossMetric = nullptr;
  auto json = ConfigJSON(shown);
  core::Info("storeparams ");
  if (!json) {
    core::Err("storeparams - " + json.error().message);
    return std::unexpected(json.error());
  }
  return core::WriteFileAtomic(store::ParamPath(folder, pkey), "mape," + F3(score) + "\n" + *json, 0666);
}

// Reads what storeparams writes. The score is the second comma field of the first line, after
// trimming spaces and a trailing carriage return; text that does not parse reads as 0. The
// configuration is whatever follows the last newline. A file of one line, or one ending in a
// newline, is therefore refused as empty. "mape,12.500\n{...}" gives score 12.5 and the parsed
// object.
core::Result<StoredParams> readparams(const std::string& pkey, const std::string& folder) {
  auto text = core::ReadFile(store::ParamPath(folder, pkey));
  if (!text) return std::unexpected(text.error());
  const std::string_view all = *text;
  const std::size_t nl = all.find('\n');
  std::string_view first = all.substr(0, nl);
  while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\r')) first.remove_suffix(1);
  const std::vector<std::string_view> fields = core::Split(first, ',');
  // Without a "," there is no stored score: as if there were no file.
  if (fields.size() < 2) {
    core::Err("readparams No stored score in XP model parameters");
    return core::Fail("Error: No stored score in model parameters");
  }
  const std::string_view field = fields[1];
  // A NaN score would never compare lower than a new one: it reads as 0 too.
  double score = core::ParseDouble(field).value_or(0);
  if (std::isnan(score)) score = 0;

  const std::size_t last = all.rfind('\n');
  const std::string_view config = last == std::string_view::npos ? std::string_view{} : all.substr(last + 1);
  if (config.empty()) {
    core::Err("readparams Empty XP model parameters");
    return core::Fail("Error: Empty model parameters");
  }
  // A stored configuration is flat; a deeply nested one is not a file this server wrote.
  if (core::JsonNesting(config) > core::kMaxStoredNesting) {
    core::Err("readparams XP model parameters nest too deeply");
    return core::Fail("Error: Model parameters nest deeper than " + std::to_string(core::kMaxStoredNesting) +
                      " levels");
  }
  return StoredParams{score, ConfigFromJSON(config)};
}

// ---- training ----------------------------------------------------------------

namespace {

// The evolved-program kind's part of the candidate search: configurations, the
// estimator and the texts. Only the best run's program is kept.
class ProgramSearch {
 public:
  using Model = serialModel;
  using Setting = GPConfig;
  using Trial = engines::Trial<Model, Setting>;
  static constexpr bool kLaterWinsTies = false;

  ProgramSearch(const Cols& XCols, const std::vector<double>& YTrain, const Cols& XTestCols,
                const std::vector<double>& YTest, int totruns, double searchtuner, std::string pkey,
                std::string folder, core::StopToken stop)
      : x_(XCols), y_(YTrain), xtest_(XTestCols), ytest_(YTest), totruns_(totruns), searchtuner_(searchtuner),
        pkey_(std::move(pkey)), folder_(std::move(folder)), stop_(std::move(stop)) {}

  // Mean and spread of the last Fit, -1 before any run. Run reports them when no program is found
  // and when the verdict is not Kept.
  double lastmean = -1, laststd = -1;

  // A stored configuration that fails CheckStoredConfig is handled as if none had been stored.
  std::optional<engines::Remembered<Setting>> ReadParams() {
    auto r = readparams(pkey_, folder_);
    if (!r) return std::nullopt;
    if (auto bad = CheckStoredConfig(r->config)) {
      core::Err("readparams XP model parameters refused, training as for the first time - " + *bad);
      return std::nullopt;
    }
    return engines::Remembered<Setting>{r->config, r->score};
  }
  core::Result<Model> ReadModel() { return readModel(Path()); }
  // Rescores a stored model on the current test columns. An empty model, a failed prediction or a
  // count that differs from the targets gives no score.
  std::optional<engines::Scored> Score(const Model& m) {
    if (m.empty()) return std::nullopt;
    auto preds = m.Predict(xtest_);
    if (!preds || preds->size() != ytest_.size()) return std::nullopt;
    return Scoring(*preds);
  }
  void PrepareDraws(const Setting* remembered, core::Rng&) {
    if (remembered) remembered_ = *remembered;
  }
  // Without a remembered configuration every run gets a fresh default drawn from rng. With one,
  // run 1 replays it unchanged and later runs perturb it.
  Setting Draw(int k, core::Rng& rng) {
    core::Info("Run - AVLO trying several model combinations...wait GP..Model " + std::to_string(k) + " of " +
               std::to_string(totruns_));
    if (!remembered_) return NewDefaultGPConfig(GPConfig{}, 0, rng);
    return k == 1 ? *remembered_ : Perturbed(*remembered_, rng);
  }
  // Builds the estimator, evolves it on the training columns and scores its best program on the
  // test columns. A rejected configuration still yields a trial, scored from Accuracy's initial
  // values and holding no model. A failed Fit is only logged: whatever best program exists is kept
  // and scored.
  core::Result<Trial> Fit(const Setting& config, int, core::Rng& rng) {
    Trial trial{std::nullopt, config, {}};
    data::algoutils::Accuracy acc;  // failure values until scored
    std::optional<std::string> rejected = checkconfig(config);
    std::optional<gp::xgp::GP> estimator;
    if (!rejected) {
      // The evolution draws from a generator split from the run's. Polishing
      // (AVLO_POLISH) gets a second one; both are split either way, so one seed
      // evolves the same programs whether polishing is on or off.
      GPConfig seeded = config;
      seeded.DriverRNG = rng.Split();
      core::Rng polish_rng = rng.Split();
      if (core::limits().polish) seeded.RNG = polish_rng;
      seeded.Stop = stop_;
      auto built = NewGP(seeded);
      if (built)
        estimator.emplace(std::move(*built));
      else
        rejected = built.error().message;
    }
    if (rejected) {
      // Not trained: the run counts as failed and holds no program.
      core::Err("Run XGP configuration rejected - " + *rejected);
      trial.scored = {enginefiles::UsableScore((acc.accuracy + acc.mapemean + acc.mapestd) / 3), acc.accuracy,
                      acc.mapemean, acc.mapestd};
    } else {
      if (auto fit = estimator->Fit(x_, y_, {}, {}, {}, {}, true); !fit) core::Err("Run XGP training - " + fit.error().message);
      std::vector<double> preds;
      // Without a best program, preds stays empty, which Scoring treats as constant predictions.
      if (const Program* best = estimator->Best()) {
        trial.model.emplace();
        trial.model->Flavor = "vanilla";
        trial.model->Vanilla.emplace(*best);
        if (auto p = best->Predict(xtest_, false)) preds = std::move(*p);
      }
      trial.scored = Scoring(preds);
      // acc mirrors the scored trial, so the log line and lastmean, laststd report the same
      // figures as the score.
      acc = {trial.scored.point, trial.scored.mapemean, trial.scored.mapestd};
    }
    lastmean = acc.mapemean;
    laststd = acc.mapestd;
    core::Info("Run MAPE - mape=" + F3(acc.accuracy) + ",mapemean=" + F3(acc.mapemean) +
               ",mapestd=" + F3(acc.mapestd) + ", mapeavg=" + F3(trial.scored.score));
    return trial;
  }
  void SayBest(const Trial&) {}
  void Say(engines::Verdict v, const Trial& best, const Trial* stored) {
    using enum engines::Verdict;
    const double B = best.scored.score;
    // A missing program is logged for every verdict; the First message is written only when a
    // program exists.
    if (!best.model) core::Err("Run XGP no run produced a program - nothing stored");
    if (v == First) {
      if (best.model) core::Info("Run Gradient XP First Run Updating Mape and Program with Mape=" + F3(B) + " for next run");
    } else if (v == Better) {
      core::Info("Run Gradient XP Found Better Values - Updating Mape and Storing program with New Mape=" + F3(B) +
                 " (Old Mape=" + F3(stored->scored.score) + ") for next run");
    } else {
      core::Info("Run Gradient XP Not updating Mape and Program - older values are better for next run: Old Mape=" +
                 F3(stored->scored.score) + " (New Mape=" + F3(B) + ")");
    }
  }
  // The score must be strictly above kBad99, so a trial scored at the failure value is never
  // written.
  bool Storable(const Trial& t) { return t.scored.score > kBad99; }
  core::Result<void> WriteModel(const Trial& t) {
    // Fit only ever builds vanilla programs, so the model is written through its Vanilla member.
    if (auto w = writeProgram(*t.model->Vanilla, Path(), pkey_); !w) {
      core::Err("Run Cannot write XGP algorithm - " + w.error().message);
      return core::Fail("Error: Cannot write algorithm - xgp");
    }
    return {};
  }
  std::string Text(const Trial& t) {
    // Newlines become commas so the program fits on one line.
    std::string text = t.model->String();
    std::replace(text.begin(), text.end(), '\n', ',');
    return text;
  }
  void WriteParams(const Trial& t) {
    if (auto s = storeparams(t.setting, pkey_, t.scored.score, folder_); !s)
      core::Err("Run - cannot write the parameter file: " + s.error().message);
  }

 private:
  std::string Path() const { return store::ModelPath(pkey_, 0, folder_); }
  // Constant predictions score -99999 as their point accuracy.
  engines::Scored Scoring(const std::vector<double>& preds) const {
    data::algoutils::Accuracy acc = data::algoutils::Forecastaccuracy(ytest_, preds, searchtuner_);
    // Predictions count as constant unless two neighbours differ, so {2, 2, 2}, a single value and
    // an empty list all get the failure point accuracy. The score is the mean of point accuracy,
    // MAPE mean and MAPE spread, passed through UsableScore.
    bool differ = false;
    for (std::size_t i = 1; i < preds.size() && !differ; ++i) differ = preds[i] != preds[i - 1];
    if (!differ) acc.accuracy = kBad99;
    return {enginefiles::UsableScore((acc.accuracy + acc.mapemean + acc.mapestd) / 3), acc.accuracy, acc.mapemean,
            acc.mapestd, acc.r2};
  }

  // These are references to the caller's columns and targets, so the search must not outlive the
  // EngineInput they come from.
  const Cols& x_;
  const std::vector<double>& y_;
  const Cols& xtest_;
  const std::vector<double>& ytest_;
  int totruns_;
  double searchtuner_;
  std::string pkey_, folder_;
  std::optional<GPConfig> remembered_;
  core::StopToken stop_;  // ends an evolution between generations
};

}  // namespace

// A stricter check for configurations read back from a file. Zero counts are refused first, which
// also keeps the later division by NGenerations defined. The probability test is negated so that a
// NaN fails it too.
std::optional<std::string> CheckStoredConfig(const GPConfig& c) {
  if (c.Funcs.empty()) return "Funcs is empty";
  if (c.NPopulations == 0 || c.NIndividuals == 0 || c.NGenerations == 0 || c.MaxHeight == 0)
    return "NPopulations, NIndividuals, NGenerations and MaxHeight must be at least 1";
  if (c.MaxHeight > kMaxTreeHeight)
    return "MaxHeight " + std::to_string(c.MaxHeight) + " is above " + std::to_string(kMaxTreeHeight);
  if (c.MinHeight > c.MaxHeight)
    return "MinHeight " + std::to_string(c.MinHeight) + " is above MaxHeight " + std::to_string(c.MaxHeight);
  if (c.NIndividuals > kMaxEvaluations / c.NGenerations)
    return "NIndividuals x NGenerations is above " + std::to_string(kMaxEvaluations);
  const std::pair<const char*, double> probabilities[] = {
      {"PConst", c.PConst},
      {"PFull", c.PFull},
      {"PLeaf", c.PLeaf},
      {"PHoistMutation", c.PHoistMutation},
      {"PSubtreeMutation", c.PSubtreeMutation},
      {"PPointMutation", c.PPointMutation},
      {"PointMutationRate", c.PointMutationRate},
      {"PSubtreeCrossover", c.PSubtreeCrossover}};
  for (const auto& [name, p] : probabilities)
    if (!(p >= 0 && p <= 1)) return std::string(name) + " " + core::FormatDefault(p) + " is not a probability";
  for (double v : {c.ParsimonyCoeff, c.ConstMin, c.ConstMax})
    if (!std::isfinite(v)) return "a number of the configuration is not finite";
  return std::nullopt;
}

// Clamps what the perturbation may push out of range. NIndividuals is clamped first because the
// bound on NGenerations divides by it, and that bound is then at least 1. With NIndividuals at
// kMaxEvaluations, generations are held to 1.
GPConfig Perturbed(const GPConfig& stored, core::Rng& rng) {
  GPConfig c = NewDefaultGPConfig(stored, 1, rng);
  for (double* p : {&c.PConst, &c.PFull, &c.PLeaf, &c.PHoistMutation, &c.PSubtreeMutation, &c.PPointMutation,
                    &c.PointMutationRate, &c.PSubtreeCrossover})
    *p = std::clamp(*p, 0.0, 1.0);
  c.NIndividuals = std::clamp<std::uint64_t>(c.NIndividuals, 1, kMaxEvaluations);
  c.NGenerations = std::clamp<std::uint64_t>(c.NGenerations, 1, kMaxEvaluations / c.NIndividuals);
  return c;
}

// Checks the input, then hands the evolved-program search to SearchCandidates with the run count,
// generator, recorder and stop token. The program text is returned only when the verdict is Kept
// or a model was written, with its newlines turned into commas. Mean and spread come from the
// result when Kept, otherwise from the last run.
engines::EngineOutcome Run(const EngineInput& in) {
  core::Info("Run");
  if (in.modelruns < 1) return engines::RunFailed("Error: modelruns must be at least 1 - xgp");
  if (in.XTrainCols.empty() || in.XTestCols.size() != in.XTrainCols.size())
    return engines::RunFailed("Error: training and test rows need the same columns, at least one - xgp");

  const std::string pkey = store::ModelKey(in.filename, kProgramSuffix);
  ProgramSearch kind(in.XTrainCols, in.YTrain, in.XTestCols, in.YTest, in.totruns, in.searchtuner, pkey,
                     in.modelsfolder, in.stop);
  auto searched = engines::SearchCandidates(kind, in.modelruns, in.rng, in.recorder, in.stop);
  if (!searched) return engines::RunFailed(searched.error().message);
  const auto& result = searched->result();
  if (!result.model)
    return std::unexpected(engines::EngineFailure{"Error: No program found - xgp", kind.lastmean, kind.laststd});
  EngineResult out;
  out.mape = result.scored.score;
  if (searched->verdict == engines::Verdict::Kept || searched->wrote) out.params = result.model->String();
  std::replace(out.params.begin(), out.params.end(), '\n', ',');
  out.pkey = pkey;
  if (searched->verdict == engines::Verdict::Kept) {
    out.mapemean = result.scored.mapemean;
    out.mapestd = result.scored.mapestd;
  } else {
    out.mapemean = kind.lastmean;
    out.mapestd = kind.laststd;
  }
  return out;
}

// ---- prediction --------------------------------------------------------------

core::Result<double> Predict(const engines::PredictArgs& a) {
  // Each value of the row becomes its own one-value column, because programs evaluate whole
  // columns. Scaling to 0..1 with the stored minima and maxima happens only when minmax is given
  // and fromhyper is 1. The log transform follows it and only in that case. An empty model answers
  // -1 rather than an error.
  auto model = store::OpenCached<&readModel>(a.ModelPath());
  if (!model) {
    core::Err("Predict - " + model.error().message);
    return std::unexpected(model.error());
  }
  if ((*model)->empty()) {
    core::Err("Predict XGP serial is empty.");
    return -1.0;
  }
  Cols X;
  for (double v : a.row) X.push_back({v});
  if (!a.minmax.empty() && a.fromhyper == 1) {
    X = data::algoutils::NormalizeBetween01PointMinMaxCols(X, a.minmax);
    if (!a.transformtype.empty() && enginefiles::IsLogTransform(a.transformtype)) X = data::algoutils::DologCols(X);
  }
  auto y = (*model)->Predict(X);
  // An empty prediction is turned into an error, so front() is never read from an empty list.
  if (y && y->empty()) y = core::Fail("the model predicted no value");
  if (!y) {
    core::Err("Predict - " + y.error().message);
    return std::unexpected(y.error());
  }
  return y->front();
}

// rows is row-major with cols values per row: cols 2 and {1, 2, 3, 4} become columns {1, 3} and
// {2, 4}. A scaled copy is predicted in one call. When the model is empty, ScaleRows refuses the
// copy or the prediction count is off, every row is answered by Predict one at a time from the
// unscaled rows instead.
core::Result<void> PredictBatch(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                std::vector<double>& out) {
  out.clear();
  if (cols == 0 || rows.size() % cols != 0) return core::Fail("incomplete input rows");
  auto model = store::OpenCached<&readModel>(a.ModelPath());
  if (!model) {
    core::Err("Predict - " + model.error().message);
    return std::unexpected(model.error());
  }
  std::vector<double> in(rows.begin(), rows.end());
  if ((*model)->empty() || !enginefiles::ScaleRows(in, cols, a.minmax, a.transformtype, a.fromhyper))
    return enginefiles::PredictRows(&Predict, a, rows, cols, out);
  // The programs evaluate column by column: the rows become columns.
  const std::size_t nrows = rows.size() / cols;
  Cols X(cols, std::vector<double>(nrows));
  for (std::size_t r = 0; r < nrows; ++r)
    for (std::size_t c = 0; c < cols; ++c) X[c][r] = in[r * cols + c];
  auto y = (*model)->Predict(X);
  if (y && y->size() == nrows) {
    out = std::move(*y);
    return {};
  }
  // A row that fails (a NaN) fails alone: find it the way single rows are answered.
  return enginefiles::PredictRows(&Predict, a, rows, cols, out);
}


}  // namespace engines::xgp
