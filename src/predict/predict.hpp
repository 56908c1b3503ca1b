#pragma once
// One prediction as "/hyperpredict" and the input optimizer answer it: the kind
// of the stored model, its prediction rounded to three decimals, then the
// plausibility check against the y statistics (regression kinds; switched off
// by AVLO_PLAUSIBILITYCHECK=0) or the clamp into [0, 1] (the classifier).
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/kind.hpp"

namespace predict {

// Which path asks: each keeps its own suffix order.
enum class Path { Hyperpredict, Optimizer };

// The kind that answers for this model key, or null when no suffix matches.
const engines::Kind* KindFor(Path path, std::string_view modelkey);

// The answer of kind for one input row. Errors are the kind's own.
core::Result<double> Answer(const engines::Kind& kind, const engines::PredictArgs& args, double ymean,
                            double ystd);

// The answers of kind for many rows (laid one after the other, `cols` each;
// args.row is not used), as Answer gives them row by row: in one call when the
// kind predicts in batches and no log transform applies, else row by row.
// A failed row fails the whole call; out then holds the answers of the rows
// before it, and the console what those rows one by one would have printed.
core::Result<void> AnswerMany(const engines::Kind& kind, const engines::PredictArgs& args,
                              std::span<const double> rows, std::size_t cols, double ymean, double ystd,
                              std::vector<double>& out);

// A request's input row checked against the model before any kind sees it:
// exactly `ninputs` finite numbers (blanks around a value are allowed; ninputs
// 0 means the count is not known and is not checked), and a min-max text that
// is either empty (inputs taken unscaled) or holds one "min:max" pair of
// numbers per input. The error names what is wrong and what was expected.
core::Result<std::vector<double>> ReadInputs(std::string_view inputdata, std::size_t ninputs, std::string_view minmax,
                                             std::string_view modelkey);

// The number of inputs of a model from its record's "Fieldnames" (the row label
// and the input columns): one less than the names; 0 for an empty text.
std::size_t InputCount(std::string_view fieldnames);

}  // namespace predict
