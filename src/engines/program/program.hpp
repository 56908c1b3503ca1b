#pragma once
// The evolved-program kind of the model search ("xp", "Gradient Program").
//
// Run tries modelruns estimator configurations, scores each best program on
// the test rows and keeps the best run's program only; the model and parameter
// files are replaced only when that run scores strictly higher than the stored
// model re-scored on the test rows (engines/candidate_search.hpp).
// A first training draws fresh random configurations; a later one starts from
// the stored configuration (run 1 unchanged, the others perturbed by +/-20 %).
//
// Files, in the models folder F, for the model key "<base>_jsongp":
//   F/<key>          enveloped compact JSON {"flavor":"vanilla","model":<program>}
//   F/<key>_.param   "mape,%.3f\n" + the configuration as one JSON line (no
//                    line end), written after the model
// Model files named "<base>_jsongb" hold {"flavor":"boosting","model":<ensemble>};
// they are only ever read. Either flavour is accepted in either file.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "gp/meta.hpp"
#include "gp/xgp.hpp"
#include "engines/kind.hpp"

namespace engines::xgp {

using gp::xgp::GPConfig;
using gp::xgp::Program;
using engines::Cols;
using engines::EngineInput;
using engines::EngineResult;
using engines::kBad99;
using engines::kNoModel;
using engines::PredictArgs;

inline constexpr std::string_view kProgramSuffix = "_jsongp";
inline constexpr std::string_view kBoostingSuffix = "_jsongb";
// Bounds a stored (possibly hand-edited) configuration must respect to be
// trained at all: taller trees or larger populations exhaust memory long
// before they finish. Generated configurations stay far below them.
inline constexpr std::uint64_t kMaxTreeHeight = 12;
inline constexpr std::uint64_t kMaxIndividuals = 100000;  // over all populations
inline constexpr std::uint64_t kMaxEvaluations = 1000000;  // NIndividuals x NGenerations

// Why a stored configuration is refused as a whole (the run then trains as for
// the first time), or nothing: a count of 0 (what a missing member decodes
// as) or an empty function list, MinHeight above MaxHeight, MaxHeight above 12,
// NIndividuals x NGenerations above 1,000,000, a probability outside [0, 1] or
// a number that is not finite.
std::optional<std::string> CheckStoredConfig(const GPConfig& c);
// The +/-20 % perturbation of a stored configuration, clamped to the bounds above.
GPConfig Perturbed(const GPConfig& stored, core::Rng& rng);

// One training request of the model search, on the scaled columns (depvar
// takes no part). The candidate's params are the kept program's string form
// with newlines replaced by "," (empty when the stored model was neither kept
// nor written). A failed run is no candidate; a run without any program fails
// with "Error: No program found - xgp" and still reports its last fit figures.
engines::EngineOutcome Run(const EngineInput& in);

// A model file's content: a single program ("vanilla") or a boosted ensemble
// ("boosting"). Neither is set for an unknown flavour or a model member that
// does not parse: an empty model.
struct serialModel {
  std::string Flavor;
  std::optional<Program> Vanilla;
  std::optional<gp::meta::GradientBoosting> Boosting;

  bool empty() const { return !Vanilla && !Boosting; }
  // Labels, not probabilities.
  core::Result<std::vector<double>> Predict(gp::op::Columns X) const;
  // The model's string form ("" for an empty model).
  std::string String() const;
};

// Opens and parses a model file, with its console lines.
core::Result<serialModel> readModel(const std::string& path);
// Seals {"flavor":"vanilla","model":<program>} into path.
core::Result<void> writeProgram(const Program& program, const std::string& path, const std::string& pkey);

// The configuration's JSON line of the parameter file (LossMetric, EvalMetric
// and RNG written as null); fails on a number JSON cannot hold.
core::Result<std::string> ConfigJSON(const GPConfig& config);
// Members of the wrong type are ignored and missing ones stay zero; LossMetric
// becomes MSE.
GPConfig ConfigFromJSON(std::string_view text);

struct StoredParams {
  double score = -1;
  GPConfig config;
};
core::Result<void> storeparams(const GPConfig& config, const std::string& pkey, double score,
                               const std::string& folder);
// A missing file, a first line without "," or an empty configuration line fail:
// the caller trains as for the first time.
core::Result<StoredParams> readparams(const std::string& pkey, const std::string& folder);

// One prediction from a stored model file; fromhyper == 1 scales raw inputs
// with minmax (and a "...-log" transformtype).
core::Result<double> Predict(const engines::PredictArgs& a);
// Predict for many rows, the model opened once and the rows evaluated as
// columns (see engines::PredictBatchFn).
core::Result<void> PredictBatch(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                std::vector<double>& out);

}  // namespace engines::xgp
