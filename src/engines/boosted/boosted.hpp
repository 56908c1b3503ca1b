#pragma once
// The boosted-trees kind (opt-in with AVLO_EXTRAKINDS=xgboost).
//
// Run searches a few tree settings for one training request: depth, learning
// rate, subsampling and minimum child weight are drawn at random (around the
// remembered setting on later trainings, the first candidate re-trying it), and
// each candidate boosts until the loss on the last fifth of the training rows
// stops improving. Candidates are scored on the test rows with the accuracy
// measure of the other kinds; the stored model is re-scored on the current test
// rows first, so a model trained on other data (or one that no longer opens)
// never wins by its remembered score.
//
// Files, in the models folder F, for the model key "<base>_jsonxgb" (the
// classifier: "<base>_jsonxgc"):
//   F/<key>          the library's JSON model, sealed like every model file
//   F/<key>_.param   "depth,<d>,eta,<e>,subsample,<s>,minchildweight,<w>,mape,<m>",
//                    written after the model
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/rng.hpp"
#include "engines/boosted/booster.hpp"
#include "engines/kind.hpp"

namespace engines::boosted {

inline constexpr std::string_view kSuffix = "_jsonxgb";
inline constexpr std::string_view kClassifierSuffix = "_jsonxgc";
inline constexpr std::string_view kDisplay = "Boosted Trees";

// The settings a candidate is drawn with, as its parameter file keeps them.
struct Drawn {
  int depth = 6;
  double eta = 0.3;
  double subsample = 1.0;
  double minchildweight = 1.0;
};
// The parameter-file line of a setting and its score.
std::string ParamLine(const Drawn& d, double score);
// The setting and score of a parameter-file line; nothing for a line that does
// not hold every member as a finite number inside the draw bounds, or a score
// above 1 (a first training then).
std::optional<std::pair<Drawn, double>> ParseParamLine(std::string_view text);
// "ParameterEstimates" text: the setting and rounds kept, without commas.
std::string SettingsText(const Drawn& d, int rounds);

// Draws around a remembered setting (or over the whole ranges when there is
// none), always inside the bounds.
Drawn Draw(const std::optional<Drawn>& around, core::Rng& rng);

// One candidate of the search for a classifier: accuracy on the test rows, best
// over the same thresholds the logistic kind sweeps.
struct ClassifierOutcome {
  std::string pkey;
  std::string params;
  double accuracy = 0;
};
// Trains the boosted-tree classifier of in.filename (its rows are only read),
// keeps the stored model unless the new one is strictly better, and answers
// the kept model's key, settings text and accuracy.
core::Result<ClassifierOutcome> RunClassifier(const engines::ClassifierInput& in);
// Predictions of the stored model at path for rows already scaled.
core::Result<std::vector<double>> PredictRows(const std::string& path, const engines::Rows& rows);

engines::EngineOutcome Run(const engines::EngineInput& in);
core::Result<double> PredictEngine(const engines::PredictArgs& a);
core::Result<double> PredictClassEngine(const engines::PredictArgs& a);
// Many rows in one call to the library (the optimizer's candidates).
core::Result<void> PredictBatchEngine(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                      std::vector<double>& out);
core::Result<void> PredictClassBatchEngine(const engines::PredictArgs& a, std::span<const double> rows,
                                           std::size_t cols, std::vector<double>& out);

}  // namespace engines::boosted
