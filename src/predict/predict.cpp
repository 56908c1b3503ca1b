#include "predict/predict.hpp"

#include "data/algoutils.hpp"
#include "engines/registry.hpp"

namespace predict {

const engines::Kind* KindFor(Path path, std::string_view modelkey) {
  return path == Path::Hyperpredict ? engines::ForHyperpredict(modelkey) : engines::ForOptimizer(modelkey);
}

core::Result<double> Answer(const engines::Kind& kind, const engines::PredictArgs& args, double ymean,
                            double ystd) {
  if (!kind.predict) return core::Fail("no prediction for model " + std::string(args.pk) + " on this server");
  auto p = kind.predict(args);
  if (!p) return std::unexpected(p.error());
  const double value = algoutils::ToFixed(*p, 3);
  if (kind.classifier) return value < 0 || value > 1 ? 0.5 : value;
  return algoutils::Checkprediction(value, ymean, ystd);
}

}  // namespace predict
