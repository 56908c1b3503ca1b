/*
 * Shared helpers for the simpler kinds. They read and write the one-line parameter file
 * "name,setting,mape,score" and decide and apply input scaling. They predict many rows either one
 * by one through a kind's single-row function or directly from linear coefficients. They also draw
 * candidate settings around a remembered one, check the shapes of the training and test rows, and
 * map a NaN score to kNoModel. PredictLinearRows relies on ScaleRows to report when its direct
 * path cannot reproduce the scaling, and then falls back to PredictRows.
 */
#include "engines/engine_files.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "core/atomic_file.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "core/text.hpp"
#include "engines/kind.hpp"
#include "data/algoutils.hpp"

namespace engines::enginefiles {

// Only the first line counts, without any trailing carriage return, and fields 1 and 3 are read.
// So "name,0.500,mape,0.873" gives setting 0.5 and score 0.873, the shape WriteParamFile writes.
// Fewer than four fields, unparsable or non-finite numbers, or a negative setting give nothing.
std::optional<Remembered> ParseParamLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  const std::vector<std::string_view> parts = core::Split(text, ',');
  if (parts.size() < 4) return std::nullopt;
  auto setting = core::ParseDouble(parts[1]);
  auto score = core::ParseDouble(parts[3]);
  if (!setting || !score || !std::isfinite(*setting) || !std::isfinite(*score) || *setting < 0) return std::nullopt;
  return Remembered{*setting, *score};
}

std::optional<Remembered> ReadParamFile(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return std::nullopt;
  return ParseParamLine(*text);
}

core::Result<void> WriteParamFile(const std::string& path, std::string_view name, double setting, double score) {
  // Both numbers are written with three decimals, so a setting of 0.12345 is remembered as 0.123.
  std::string line = std::string(name) + "," + core::FormatFixed(setting, 3) + ",mape," + core::FormatFixed(score, 3);
  return core::WriteFileAtomic(path, line, 0666);
}

bool IsLogTransform(std::string_view transformtype) {
  std::string t(transformtype);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // True only for exactly one dash followed by "log" in any letter case: "box-LOG" passes, while
  // "log" and "a-b-log" do not.
  auto dash = t.find('-');
  return dash != std::string::npos && t.find('-', dash + 1) == std::string::npos && t.substr(dash + 1) == "log";
}

void ScaleInputs(std::vector<double>& inputs, std::string_view minmax, std::string_view transformtype,
                 int fromhyper) {
  // Scaling applies only with min/max text present and fromhyper equal to 1. The inputs are then
  // normalized to 0..1 and, for a log transform, logged after that.
  if (minmax.empty() || fromhyper != 1) return;
  inputs = data::algoutils::NormalizeBetween01PointMinMax(inputs, minmax);
  if (!transformtype.empty() && IsLogTransform(transformtype)) inputs = data::algoutils::Dolog(inputs);
}

bool ScaleRows(std::span<double> rows, std::size_t cols, std::string_view minmax, std::string_view transformtype,
               int fromhyper) {
  if (minmax.empty() || fromhyper != 1) return true;
  // A log transform is not applied to flat rows, so false tells the caller to predict row by row
  // instead. When there is no scaling to do, the result is true.
  if (!transformtype.empty() && IsLogTransform(transformtype)) return false;
  return data::algoutils::ScaleFlatRowsWithMinMax(rows, cols, minmax);
}

core::Result<void> PredictRows(engines::PredictFn one, const engines::PredictArgs& args, std::span<const double> rows,
                               std::size_t cols, std::vector<double>& out) {
  out.clear();
  if (cols == 0 || rows.size() % cols != 0) return core::Fail("incomplete input rows");
  out.reserve(rows.size() / cols);
  engines::PredictArgs a = args;
  // The first failing row ends the call with its error, and out then holds the predictions of the
  // rows before it.
  for (std::size_t i = 0; i < rows.size(); i += cols) {
    a.row = rows.subspan(i, cols);
    auto p = one(a);
    if (!p) return std::unexpected(p.error());
    out.push_back(*p);
  }
  return {};
}

core::Result<void> PredictLinearRows(std::span<const double> c, const LinearForm& form,
                                     const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                     std::vector<double>& out) {
  out.clear();
  if (cols == 0 || rows.size() % cols != 0) return core::Fail("incomplete input rows");
  const std::size_t first = form.constant ? 1 : 0;
  std::vector<double> in(rows.begin(), rows.end());
  // The rows are scaled in a copy. If there are fewer coefficients than cols plus the constant, or
  // ScaleRows refuses, the original unscaled rows go to the kind's single-row function.
  if (cols + first > c.size() || !ScaleRows(in, cols, a.minmax, a.transformtype, a.fromhyper))
    return PredictRows(form.one, a, rows, cols, out);
  out.resize(rows.size() / cols);
  for (std::size_t r = 0; r < out.size(); ++r) {
    const double* x = in.data() + r * cols;
    double p = form.constant ? c[0] : 0.0;
    // For example, a constant with c = {2, 3, 4} and the row (1, 5) gives 2 + 3*1 + 4*5 = 25.
    for (std::size_t i = 0; i < cols; ++i) p += c[first + i] * x[i];
    out[r] = p;
  }
  return {};
}

std::vector<double> DrawAround(double v, double below, double above, double first_lo, double first_hi, int n,
                               core::Rng& rng) {
  // The test !(v > 0) also catches NaN. A usable v passes the bounds v*(1-below) and v*(1+above),
  // so v 0.5 with below 0.2 and above 0.4 gives 0.4 to 0.7.
  if (!(v > 0) || !std::isfinite(v)) return data::algoutils::RandFloats(first_lo, first_hi, n, rng);
  return data::algoutils::RandFloats(v - below * v, v + above * v, n, rng);
}

std::optional<std::string> CheckRows(const std::vector<std::vector<double>>& xtrain,
                                     const std::vector<double>& ytrain,
                                     const std::vector<std::vector<double>>& xtest,
                                     const std::vector<double>& ytest, std::string_view tag) {
  const std::string t = " - " + std::string(tag);
  // Returns the first problem found as message text, or nothing when the rows agree, taking the
  // column count from the first training row. Extra training targets and missing test targets
  // pass, since only the opposite directions are rejected.
  if (xtrain.empty() || xtrain.front().empty()) return "Error: No training rows" + t;
  if (xtest.empty() || ytest.empty()) return "Error: No test rows" + t;
  if (ytrain.size() < xtrain.size()) return "Error: Fewer targets than training rows" + t;
  if (ytest.size() > xtest.size()) return "Error: More test targets than test rows" + t;
  const std::size_t cols = xtrain.front().size();
  for (const auto& r : xtrain)
    if (r.size() != cols) return "Error: Training rows of unequal length" + t;
  for (const auto& r : xtest)
    if (r.size() != cols) return "Error: Test rows do not have the training rows' column count" + t;
  return std::nullopt;
}

// A NaN score is carried on as the no-model mark.
double UsableScore(double score) { return std::isnan(score) ? engines::kNoModel : score; }

}  // namespace engines::enginefiles
