#pragma once
// One prediction as "/hyperpredict" and the input optimizer answer it: the kind
// of the stored model, its prediction rounded to three decimals, then the
// plausibility check against the y statistics (regression kinds) or the clamp
// into [0, 1] (the classifier).
#include <string_view>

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

}  // namespace predict
