/*
 * Answers predictions for stored models by picking the kind for the asking path and model key,
 * rounding each raw prediction to three decimals and checking it with Checked. AnswerMany sends a
 * whole block of rows to the kind's batch predictor when the kind has one and the transform is not
 * a log one; otherwise it feeds the rows one by one through Answer. ReadInputs validates a
 * request's comma-separated input row and its optional min:max text before any kind sees them.
 * InputCount gives the expected number of inputs from the record's field names.
 */
#include "predict/predict.hpp"

#include <cmath>
#include <string>

#include "core/limits.hpp"
#include "core/numparse.hpp"
#include "core/text.hpp"
#include "data/algoutils.hpp"
#include "engines/engine_files.hpp"
#include "engines/registry.hpp"

namespace predict {

const engines::Kind* KindFor(Path path, std::string_view modelkey) {
  return path == Path::Hyperpredict ? engines::ForHyperpredict(modelkey) : engines::ForOptimizer(modelkey);
}

namespace {

// A kind's raw prediction as the prediction paths answer it.
double Checked(const engines::Kind& kind, double raw, double ymean, double ystd) {
  const double value = data::algoutils::ToFixed(raw, 3);
  // A classifier value outside [0, 1], such as 1.2 or -0.1, is replaced by 0.5 rather than moved
  // to the nearest edge.
  if (kind.classifier) return value < 0 || value > 1 ? 0.5 : value;
  // Without the plausibility check the model's own prediction stands; unread
  // statistics still answer -999.
  if (!core::limits().plausibility_check) return ymean == -999 ? ymean : value;
  return data::algoutils::Checkprediction(value, ymean, ystd);
}

}  // namespace

core::Result<double> Answer(const engines::Kind& kind, const engines::PredictArgs& args, double ymean,
                            double ystd) {
  // A kind with no predict function fails with the model key in the message instead of being
  // called.
  if (!kind.predict) return core::Fail("no prediction for model " + std::string(args.pk) + " on this server");
  auto p = kind.predict(args);
  if (!p) return std::unexpected(p.error());
  return Checked(kind, *p, ymean, ystd);
}

core::Result<void> AnswerMany(const engines::Kind& kind, const engines::PredictArgs& args,
                              std::span<const double> rows, std::size_t cols, double ymean, double ystd,
                              std::vector<double>& out) {
  out.clear();
  if (cols == 0 || rows.size() % cols != 0) return core::Fail("incomplete input rows");
  // Log-transformed models skip the batch predictor and take the row-by-row path below.
  if (kind.predict_batch && !engines::enginefiles::IsLogTransform(args.transformtype)) {
    auto r = kind.predict_batch(args, rows, cols, out);
    // After a failure out holds the answers of the rows before the failing one.
    for (double& v : out) v = Checked(kind, v, ymean, ystd);
    return r;
  }
  out.reserve(rows.size() / cols);
  // Only the row span changes between iterations; every other field comes from the caller's args.
  engines::PredictArgs one = args;
  for (std::size_t i = 0; i < rows.size(); i += cols) {
    one.row = rows.subspan(i, cols);
    auto p = Answer(kind, one, ymean, ystd);
    if (!p) return std::unexpected(p.error());
    out.push_back(*p);
  }
  return {};
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Finite(std::string_view s, double& out) {
  auto v = core::ParseDouble(Trim(s));
  // Parsed values that are NaN or infinite are rejected as well as text that does not parse.
  if (!v || !std::isfinite(*v)) return false;
  out = *v;
  return true;
}

}  // namespace

std::size_t InputCount(std::string_view fieldnames) {
  if (fieldnames.empty()) return 0;
  // One name is the row label, so "Id,x1,x2" gives 2 inputs.
  return core::Split(fieldnames, ',').size() - 1;
}

core::Result<std::vector<double>> ReadInputs(std::string_view inputdata, std::size_t ninputs, std::string_view minmax,
                                             std::string_view modelkey) {
  const std::string_view model = modelkey;
  const auto pieces = core::Split(inputdata, ',');
  // Empty inputdata counts as 0 values. With a known ninputs the count error fires first; with
  // ninputs 0 the "is empty" error fires.
  const std::size_t n = inputdata.empty() ? 0 : pieces.size();
  if (ninputs != 0 && n != ninputs)
    return core::Fail("inputdata holds " + std::to_string(n) + " values but the model " + std::string(model) +
                      " takes " + std::to_string(ninputs) + " inputs");
  if (n == 0) return core::Fail("inputdata is empty; the model " + std::string(model) + " needs its input values");
  std::vector<double> row(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!Finite(pieces[i], row[i]))
      return core::Fail("inputdata value " + std::to_string(i + 1) + " (\"" + std::string(pieces[i]) +
                        "\") is not a finite number");
  }
  // No min-max text means the row is returned unscaled without further checks.
  if (minmax.empty()) return row;
  const auto pairs = core::Split(minmax, ',');
  if (pairs.size() != n)
    return core::Fail("minmax holds " + std::to_string(pairs.size()) + " min:max pairs but inputdata holds " +
                      std::to_string(n) + " values; send the record's Minmax text, or none for unscaled inputs");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // Exactly one ':' between two finite numbers.
    const std::string_view pair = pairs[i];
    const auto colon = pair.find(':');
    double lo = 0, hi = 0;
    // "0:10" passes, while "0:5:10" fails on its second colon and "a:1" fails because its min is
    // not finite. The row itself is returned unchanged after the checks.
    if (colon == std::string_view::npos || pair.find(':', colon + 1) != std::string_view::npos ||
        !Finite(pair.substr(0, colon), lo) || !Finite(pair.substr(colon + 1), hi))
      return core::Fail("minmax pair " + std::to_string(i + 1) + " (\"" + std::string(pairs[i]) +
                        "\") is not min:max");
  }
  return row;
}

}  // namespace predict
