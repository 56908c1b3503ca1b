#pragma once
// The ridge-regression kind of the model search.
//
// Run fits modelruns candidates that differ only in the penalty: a first training
// draws penalties from [0.0001, 10.106459); later ones draw around the remembered
// penalty p from [p/2, 1.5p) (the first-training range when p reads 0) and the
// first candidate re-tries p itself. The stored model is re-scored on the test
// rows and replaced only by a strictly better best score (engines/candidate_search.hpp).
//
// Files, in the models folder F, for the model key "<base>_jsonrdg":
//   F/<key>          enveloped compact JSON {"rows":n,"data":[c1,...,cn]}
//   F/<key>_.param   "penalty,%.3f,mape,%.3f" (no line end), written after the model
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/ridge/ridge_regression.hpp"
#include "engines/kind.hpp"

namespace engines::ridgereg {

using Rows = std::vector<std::vector<double>>;

inline constexpr std::string_view kSuffix = "_jsonrdg";
inline constexpr int kCandidates = 1000;
inline constexpr double kFirstMin = 0.0001;
inline constexpr double kFirstMax = 10.106459;

// One training request of the model search; a failed run is no candidate.
engines::EngineOutcome Run(const engines::EngineInput& in);

struct Scores {
  double mape = engines::kNoModel;
  double mapemean = -1;
  double mapestd = -1;
  double r2 = engines::kNoFigure;
};
// Scores test . coefficients against ytest; constant predictions give -9999999999.
Scores predict(std::span<const double> coefficients, const Matrix& test, const std::vector<double>& ytest,
               double searchtuner);

// The remembered penalty and score, or nothing (no file, or a file that does not
// hold "penalty,<p>,mape,<m>"): a first training.
std::optional<std::pair<double, double>> readparams(const std::string& pkey, const std::string& folder);
core::Result<void> storealpha(const std::string& pkey, double alpha, double mape, const std::string& folder);

core::Result<void> writeProgram(std::span<const double> coefficients, const std::string& path,
                                const std::string& pkey);
core::Result<std::vector<double>> readModel(const std::string& path);

// {"rows":n,"data":[...]}, shortest round-trip numbers; non-finite values fail.
core::Result<std::string> MarshalText(std::span<const double> coefficients);
// The "data" member; "rows" is ignored. Missing "data" or non-numbers fail.
core::Result<std::vector<double>> UnmarshalText(std::string_view text);

// "{{1 [c1 c2 ...]} n}"
std::string ParamText(std::span<const double> coefficients);

core::Result<double> PredictHyper(const engines::PredictArgs& a);
// PredictHyper for many rows, the model opened once (see engines::PredictBatchFn).
core::Result<void> PredictHyperBatch(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                     std::vector<double>& out);

}  // namespace engines::ridgereg
