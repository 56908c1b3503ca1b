#pragma once
// The linear gradient-descent kind of the model search.
//
// Run fits modelruns predictors that differ only in the learning rate: the first
// candidate uses the remembered rate p (1.2 on a first training); the others draw
// from 5000 rates in [p/2, 1.5p) ([0.24, 1.8) on a first training or when p reads
// 0). The stored model is re-scored on the test rows and replaced only by a
// strictly better, usable best score (engines/candidate_search.hpp).
//
// Files, in the models folder F, for the model key "<base>_jsonlgr":
//   F/<key>          enveloped indented JSON {"Theta": [...], "M": [...], "S": [...]}
//   F/<key>_.param   "alpha,%.3f,mape,%.3f" (no line end), written after the model
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/gradient/avlolinear.hpp"
#include "engines/kind.hpp"

namespace engines::lineargradient {

using Rows = std::vector<std::vector<double>>;

inline constexpr std::string_view kSuffix = "_jsonlgr";
inline constexpr int kCandidates = 5000;
inline constexpr double kFirstAlpha = 1.2;
inline constexpr double kFirstMin = 0.24;
inline constexpr int kIterations = 800;

// One training request of the model search. A run whose data is empty, or
// whose descent fails, is no candidate and no error (score -1, no key).
engines::EngineOutcome Run(const engines::EngineInput& in);

// The remembered learning rate and score, or nothing (no file, or a file that
// does not hold "alpha,<a>,mape,<m>"): a first training.
std::optional<std::pair<double, double>> readparams(const std::string& pkey, const std::string& folder);
core::Result<void> storealpha(const std::string& pkey, const std::string& folder, double alpha, double mape);
// JSON failures return their error, envelope failures "Error: encrypting - lineargradient".
core::Result<void> writeProgram(const avlolinear::predictSlice& p, const std::string& path, const std::string& pkey);

}  // namespace engines::lineargradient
