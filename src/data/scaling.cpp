// Min-max scaling, log transforms, statistics and rounding.
#include <charconv>
#include <cmath>
#include <string>

#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "core/text.hpp"
#include "data/algoutils.hpp"

namespace data::algoutils {

namespace {

// A number of a min-max entry; text that is not a number counts as 0.
double ParseOr0(std::string_view s) { return core::ParseDoubleOr0(s); }
using core::Split;

struct Bounds {
  double min = 0, max = 0;
};

// Parses "min:max,..." into exactly `want` bounds; false on a count mismatch or an
// entry without its two parts.
// A min-max text parsed; ok is false when an entry has no ":".
struct ParsedMinMax {
  std::string text;
  bool ok = false;
  std::vector<Bounds> bounds;
};

// The optimizer scales tens of thousands of rows with the same text: each
// thread keeps the last text it parsed.
const ParsedMinMax& Parsed(std::string_view minmax) {
  // The cache is per thread, so no locking is needed; the returned reference is valid only until
  // this thread parses a different text.
  thread_local ParsedMinMax last;
  thread_local bool filled = false;
  // filled stops an empty minmax from matching the default-constructed cache before anything has
  // been parsed.
  if (filled && last.text == minmax) return last;
  last.text.assign(minmax);
  last.bounds.clear();
  last.ok = true;
  filled = true;
  for (auto e : Split(minmax, ',')) {
    auto parts = Split(e, ':');
    // An entry with fewer than two parts ends the parse with ok false; parts beyond two are
    // ignored, so "1:2:3" reads as min 1, max 2.
    if (parts.size() < 2) {
      last.ok = false;
      break;
    }
    // Unparsable parts become 0, so "a:5" gives bounds 0 to 5.
    last.bounds.push_back({ParseOr0(parts[0]), ParseOr0(parts[1])});
  }
  return last;
}

bool ParseMinMax(std::string_view minmax, size_t want, std::vector<Bounds>& out) {
  const ParsedMinMax& p = Parsed(minmax);
  // The count must match exactly: three columns against "0:1,0:2" fail. The bounds are copied out,
  // so they survive a later cache refill.
  if (!p.ok || p.bounds.size() != want) return false;
  out = p.bounds;
  return true;
}

// Equal min and max map to 0 instead of dividing by zero. Example: bounds 2:6 and value 5 give
// 0.75; values outside the bounds land outside 0..1, as nothing clamps them.
inline double Scale(double v, const Bounds& b) { return b.max == b.min ? 0.0 : (v - b.min) / (b.max - b.min); }

void MismatchLine(std::string_view fn, std::string_view minmax) {
  core::Err(std::string(fn) + " Minmax=" + std::string(minmax) + " not equal to input vector length",
            core::TimeForm::Short);
}

}  // namespace

// Example: "dir/sales.csv" gives "sales_json"; only the last dot is cut, so "a.b.csv" gives
// "a.b_json".
std::string AlgorithmKey(std::string_view filename) {
  auto slash = filename.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = base.find_last_of('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base) + "_json";
}

PointScale NormalizeBetween01Point(std::span<const double> v) {
  PointScale r;
  // An empty list returns a default PointScale with no scaled values.
  if (v.empty()) return r;
  r.min = v[0];
  r.max = v[0];
  for (double x : v) {
    if (x < r.min) r.min = x;
    if (x > r.max) r.max = x;
  }
  r.scaled.resize(v.size());
  const Bounds b{r.min, r.max};
  for (size_t i = 0; i < v.size(); ++i) r.scaled[i] = Scale(v[i], b);
  return r;
}

namespace {
// "min:max" with three decimals. A column whose range vanishes at three
// decimals (0.00001 to 0.0004 would read "0.000:0.000") is written with the
// shortest texts that read back exactly, so later scaling from the text does
// not turn the whole column into zeros.
void AppendEntry(std::string& text, const PointScale& s) {
  if (!text.empty()) text += ',';
  std::string lo = core::FormatFixed(s.min, 3), hi = core::FormatFixed(s.max, 3);
  // s.min != s.max keeps a truly constant column in its three-decimal form.
  if (lo == hi && s.min != s.max) {
    lo = core::FormatPlain(s.min);
    hi = core::FormatPlain(s.max);
  }
  text += lo;
  text += ':';
  text += hi;
}
}  // namespace

// Rows whose length differs from the first row's are skipped both when gathering columns and in
// the output, so out can have fewer rows than the input; empty input gives empty text and no rows.
std::pair<std::string, Rows> NormalizeBetween01(const Rows& rows) {
  if (rows.empty()) return {};
  const size_t ncols = rows[0].size();
  size_t nrows = 0;
  for (const auto& r : rows)
    if (r.size() == ncols) ++nrows;
  std::string text;
  Rows out(nrows, std::vector<double>(ncols));
  std::vector<double> col;
  col.reserve(nrows);
  for (size_t c = 0; c < ncols; ++c) {
    col.clear();
    for (const auto& r : rows)
      if (r.size() == ncols) col.push_back(r[c]);
    auto s = NormalizeBetween01Point(col);
    AppendEntry(text, s);
    // s.scaled has exactly nrows entries, since col gathered just the rows counted above.
    for (size_t i = 0; i < nrows; ++i) out[i][c] = s.scaled[i];
  }
  return {std::move(text), std::move(out)};
}

// Each inner list is one column here, scaled on its own range and adding one min:max entry in
// order.
std::pair<std::string, Cols> NormalizeBetween01Cols(const Cols& cols) {
  std::string text;
  Cols out;
  out.reserve(cols.size());
  for (const auto& c : cols) {
    auto s = NormalizeBetween01Point(c);
    AppendEntry(text, s);
    out.push_back(std::move(s.scaled));
  }
  return {std::move(text), std::move(out)};
}

std::vector<double> NormalizeBetween01PointMinMax(const std::vector<double>& v, std::string_view minmax) {
  std::vector<Bounds> b;
  // v is one row with one value per column; on a count mismatch the console line is printed and
  // the row comes back unscaled.
  if (!ParseMinMax(minmax, v.size(), b)) {
    MismatchLine("NormalizeBetween01PointMinMax", minmax);
    return v;
  }
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = Scale(v[i], b[i]);
  return out;
}

Cols NormalizeBetween01PointMinMaxCols(const Cols& cols, std::string_view minmax) {
  std::vector<Bounds> b;
  if (!ParseMinMax(minmax, cols.size(), b)) {
    MismatchLine("NormalizeBetween01PointMinMaxCols", minmax);
    return cols;
  }
  Cols out(cols.size());
  // Each column list holds a single value here: only its first element is scaled, and an empty
  // column gives 0.
  for (size_t i = 0; i < cols.size(); ++i) out[i] = {cols[i].empty() ? 0.0 : Scale(cols[i][0], b[i])};
  return out;
}

bool ScaleFlatRowsWithMinMax(std::span<double> flat, size_t cols, std::string_view minmax) {
  std::vector<Bounds> b;
  // flat is row-major with cols values per row, so index i belongs to column i % cols: with cols 2
  // and flat {a,b,c,d}, a and c use the first bounds. Failure returns false with no console line
  // and leaves flat untouched.
  if (cols == 0 || flat.size() % cols != 0 || !ParseMinMax(minmax, cols, b)) return false;
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = Scale(flat[i], b[i % cols]);
  return true;
}

Rows ScaleRowsWithMinMax(const Rows& rows, std::string_view minmax) {
  if (rows.empty()) return rows;
  std::vector<Bounds> b;
  // The entry count is checked against the first row only; the c < b.size() bound below keeps
  // longer later rows from reading past the bounds and leaves their extra values as they were.
  if (!ParseMinMax(minmax, rows[0].size(), b)) {
    MismatchLine("NormalizeBetween01PointMinMax", minmax);
    return rows;
  }
  Rows out = rows;
  for (auto& r : out)
    for (size_t c = 0; c < r.size() && c < b.size(); ++c) r[c] = Scale(r[c], b[c]);
  return out;
}

Cols ScaleColsWithMinMax(const Cols& cols, std::string_view minmax) {
  if (cols.empty()) return cols;
  std::vector<Bounds> b;
  if (!ParseMinMax(minmax, cols.size(), b)) {
    MismatchLine("NormalizeBetween01PointMinMaxCols", minmax);
    return cols;
  }
  Cols out = cols;
  for (size_t c = 0; c < out.size(); ++c)
    for (double& v : out[c]) v = Scale(v, b[c]);
  return out;
}

// A zero (log -inf) or a negative value (NaN) empties the whole result; an empty input also
// returns empty.
std::vector<double> Dolog(const std::vector<double>& v) {
  std::vector<double> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    out[i] = std::log(v[i]);
    if (!std::isfinite(out[i])) return {};
  }
  return out;
}

Cols DologCols(const Cols& cols) {
  Cols out(cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    // An empty column counts as 0, whose log is -inf, so it empties the result.
    double l = std::log(cols[i].empty() ? 0.0 : cols[i][0]);
    if (!std::isfinite(l)) return {};
    out[i] = {l};
  }
  return out;
}

double Mean(std::span<const double> v) {
  // Empty input gives 0 rather than dividing by zero.
  if (v.empty()) return 0;
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

double GetStd(std::span<const double> v) {
  if (v.empty()) return 0;
  const double m = Mean(v);
  double s = 0;
  for (double x : v) s += (x - m) * (x - m);
  // Dividing by n, not n - 1, gives the population deviation. Example: {1,3} has mean 2 and gives
  // 1.
  return std::sqrt(s / static_cast<double>(v.size()));
}

double ToFixed(double num, int precision) {
  // Rounds half away from zero at the given decimals. Example: ToFixed(1.25, 1) scales to 12.5,
  // adds 0.5 and truncates to 13, giving 1.3; -1.25 gives -1.3.
  const double p = std::pow(10.0, precision);
  const double t = num * p;
  return std::trunc(t + (t < 0 ? -0.5 : 0.5)) / p;
}

}  // namespace data::algoutils
