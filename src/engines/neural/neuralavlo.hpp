#pragma once
// The neural-network kind of the model search: trains `modelruns` small
// networks [F, width, 1] with drawn learning rate, momentum, decay and width,
// keeps the best, and stores it only when it beats the stored network re-scored
// on the test rows (engines/candidate_search.hpp).
//
// Model file: F/<base>_jsonnn in the models folder F, enveloped; plain content
// the compact JSON dump of the network. Parameter file: F/<base>_jsonnn_.param:
//   line 1  "mape,%.3f"  the stored model's score
//   line 2  "%.4f,%.4f,%.4f,%.4f,%.4f,%d"  learning rate, momentum, decay, w1,
//           w2, hidden width (no line end). w1 and w2 are drawn and kept but
//           do not shape the network.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "data/algoutils.hpp"
#include "engines/neural/network.hpp"
#include "engines/neural/random.hpp"
#include "engines/neural/training.hpp"
#include "engines/kind.hpp"

namespace engines::neuralavlo {

using Rows = std::vector<std::vector<double>>;

inline constexpr std::string_view kSuffix = "_jsonnn";

// One training request of the model search: learns from the scaled training
// rows, scores on the scaled test rows (depvar and totruns are not used). Draws
// weights, splits and shuffles from in.rng. The candidate's params are the
// weight text of the result network.
engines::EngineOutcome Run(const engines::EngineInput& in);

// Scores the network on the first ytest.size() test examples: predictions are
// rounded to three decimals; fewer than two changes between consecutive
// predictions make the point accuracy -9999999999.
data::algoutils::Accuracy Predict(const deep::training::Examples& test, deep::Neural& n, const std::vector<double>& ytest,
                            double searchtuner);

// What a parameter file remembers. Nothing when the file is missing, its first
// line has no second part that is a number, or its last line holds fewer than
// six numbers (or a negative width): the caller trains as for the first time.
struct Remembered {
  double score = 0;
  std::vector<double> settings;  // lr, momentum, decay, w1, w2, width
};
std::optional<Remembered> readparams(const std::string& pkey, const std::string& folder);
std::optional<Remembered> ParseParams(std::string_view text);
core::Result<void> storeparams(const std::string& settings, const std::string& pkey, const std::string& folder,
                               double score);

core::Result<void> writeProgram(const deep::Neural& n, const std::string& modelpath, const std::string& pkey);
core::Result<deep::Neural> readModel(const std::string& modelpath);

core::Result<double> PredictHyper(const engines::PredictArgs& a);
// PredictHyper for many rows, the model opened once (see engines::PredictBatchFn).
core::Result<void> PredictHyperBatch(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                     std::vector<double>& out);

}  // namespace engines::neuralavlo
