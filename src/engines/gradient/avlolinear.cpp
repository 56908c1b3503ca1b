/*
 * Fits and applies a linear model with a constant term by batch gradient descent on
 * column-standardised inputs. Learn runs Normalize, then LinearGradient from a zero theta, and
 * wraps theta, the training means and ranges, and the shared test rows in a predictSlice.
 * MarshalModel and UnmarshalModel carry theta, means and ranges to JSON and back. ReadSlice opens
 * that JSON from a sealed file for PredictHyper and PredictHyperBatch, which standardise request
 * rows with the stored means and ranges before taking the hypothesis.
 */
#include "engines/gradient/avlolinear.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "core/console_rows.hpp"
#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "engines/engine_files.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/file_cache.hpp"
#include "store/envelope.hpp"

namespace engines::avlolinear {

// The first row sets the column count. No rows gives empty means, ranges and matrix without
// failing.
core::Result<Normalized> Normalize(const Rows& rows) {
  Normalized out;
  const std::size_t r = rows.size();
  const std::size_t c = r == 0 ? 0 : rows.front().size();
  for (const auto& row : rows)
    if (row.size() != c) return core::Fail("Normalize: rows of unequal length");
  out.M.assign(c, 0.0);
  out.S.assign(c, 0.0);
  for (std::size_t j = 0; j < c; ++j) {
    double sum = 0;
    double mn = std::numeric_limits<double>::max();
    double mx = 0;
    for (std::size_t i = 0; i < r; ++i) {
      const double v = rows[i][j];
      sum += v;
      if (v < mn) mn = v;
      if (v > mx) mx = v;
    }
    // Example: a column 1, 3, 5 has mean 3 and range 4, so it standardises to -0.5, 0 and 0.5.
    out.M[j] = sum / static_cast<double>(r);
    out.S[j] = mx - mn;
    // A constant column would divide by zero below, so the first one stops the call before any row
    // is written.
    if (out.S[j] == 0) return core::Fail("Min max should not be 0");
  }
  out.X.rows = r;
  out.X.cols = c;
  out.X.data.resize(r * c);
  for (std::size_t i = 0; i < r; ++i)
    for (std::size_t j = 0; j < c; ++j) out.X.data[i * c + j] = (rows[i][j] - out.M[j]) / out.S[j];
  return out;
}

namespace {

// Example: theta 1, 2, 3 with x 4, 5 gives 1 + 2*4 + 3*5 = 24.
double RowHypothesis(const double* theta, const double* x, std::size_t n) {
  double h = theta[0];
  for (std::size_t j = 0; j < n; ++j) h += theta[j + 1] * x[j];
  return h;
}

}  // namespace

core::Result<double> ComputeCost(const Matrix& X, std::span<const double> y, std::span<const double> theta) {
  const std::size_t m = y.size();
  // Rows of X past the m targets are ignored. Example: errors 1 and -1 over two rows cost (1 + 1)
  // / 4 = 0.5.
  if (m == 0 || X.rows < m) return core::Fail("ComputeCost: fewer rows than targets");
  if (theta.size() != X.cols + 1) return core::Fail("ComputeCost: theta does not match the columns");
  double sum = 0;
  for (std::size_t i = 0; i < m; ++i) {
    const double e = RowHypothesis(theta.data(), X.data.data() + i * X.cols, X.cols) - y[i];
    sum += e * e;
  }
  return sum / (2.0 * static_cast<double>(m));
}

core::Result<std::vector<double>> LinearGradient(const Matrix& X, std::span<const double> y,
                                                 std::vector<double> theta, double alpha, int num_iters,
                                                 bool printCostFunction, std::vector<double>* costs) {
  // This line is printed before the checks, so it appears even when the call then fails.
  core::ConsoleRaw("LinearGradient Data= " +
                   core::ConsoleRows(std::span<const double>(X.data.data(), X.rows * X.cols), X.cols) + "\n");
  if (X.rows == 0) return core::Fail("Lineargradient: Error no data ");
  const std::size_t m = y.size();
  const std::size_t n = X.cols;
  if (m == 0 || X.rows < m) return core::Fail("Lineargradient: Error fewer rows than targets");
  if (theta.size() != n + 1) return core::Fail("Lineargradient: Error theta does not match the columns");

  // The hypotheses are summed column by column (theta_0 first, then one input
  // after the other: per row the same order as a row-wise sum) so the loop runs
  // over contiguous rows; the gradient is summed row by row over contiguous
  // inputs. Both keep the arithmetic of the plain row loop, term for term.
  std::vector<double> cols(n * m);
  // Only the first m rows are copied, transposed so that each input's values lie together for the
  // hypothesis loop.
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) cols[j * m + i] = X.data[i * n + j];
  std::vector<double> h(m);
  std::vector<double> g(n + 1);
  // Example: alpha 1.2 over four targets makes each step 0.3 times the summed gradient.
  const double step = alpha / static_cast<double>(m);
  const double* __restrict x = X.data.data();
  const double* __restrict yv = y.data();
  double* __restrict hv = h.data();
  // gv starts one past g, so the input terms collect in g[1..n]. The constant's term sums in g0
  // and is stored in g[0] after the rows.
  double* __restrict gv = g.data() + 1;
  for (int it = 0; it < num_iters; ++it) {
    std::fill(h.begin(), h.end(), theta[0]);
    for (std::size_t j = 0; j < n; ++j) {
      const double tj = theta[j + 1];
      const double* __restrict c = cols.data() + j * m;
      for (std::size_t i = 0; i < m; ++i) hv[i] += tj * c[i];
    }
    for (std::size_t i = 0; i < m; ++i) hv[i] -= yv[i];  // now the errors
    double g0 = 0;
    std::fill(g.begin() + 1, g.end(), 0.0);
    for (std::size_t i = 0; i < m; ++i) {
      const double e = hv[i];
      const double* __restrict row = x + i * n;
      g0 += e;
      for (std::size_t j = 0; j < n; ++j) gv[j] += row[j] * e;
    }
    g[0] = g0;
    // All n + 1 values move only after the whole gradient is summed from the old theta, so the
    // update is simultaneous.
    for (std::size_t t = 0; t <= n; ++t) theta[t] -= step * g[t];
    // The cost is taken after the step, at iterations 0, 20, 40 and so on, and only when a list is
    // given; Learn gives none.
    if (printCostFunction && costs != nullptr && it % 20 == 0) {
      auto c = ComputeCost(X, y, theta);
      if (c) costs->push_back(*c);
    }
  }
  return theta;
}

std::string FormatConfiguration(const LearnConfiguration& c) {
  return "{" + c.TrainingFileName + " " + c.PredictionFileName + " " + core::FormatDefault(c.Alpha) + " " +
         std::to_string(c.NumberIteration) + " " + (c.PrintCostFunction ? "true" : "false") + " " + c.Depvar + " " +
         std::to_string(c.Modelruns) + " " + std::to_string(c.Isdeploy) + "}";
}

// An empty theta gives 0. Extra inputs are ignored and a short x drops the trailing terms: theta
// 1, 2, 3 with x 4 gives 9.
double Hypothesis(std::span<const double> theta, std::span<const double> x) {
  if (theta.empty()) return 0;
  const std::size_t n = std::min(theta.size() - 1, x.size());
  return RowHypothesis(theta.data(), x.data(), n);
}

// Writes min(rows, out.size()) answers, each from at most Theta.size() - 1 inputs. With donorm 1,
// only inputs that have both a mean and a range are standardised; later inputs enter raw.
void predictSlice::Predict(std::span<double> out, int donorm) const {
  const std::size_t nt = Theta.empty() ? 0 : Theta.size() - 1;
  const Rows& rows = PredictRows();
  for (std::size_t r = 0; r < rows.size() && r < out.size(); ++r) {
    const auto& row = rows[r];
    const std::size_t n = std::min(nt, row.size());
    double h = Theta.empty() ? 0.0 : Theta[0];
    if (donorm == 1) {
      const std::size_t ns = std::min({n, M.size(), S.size()});
      for (std::size_t k = 0; k < n; ++k) {
        const double v = k < ns ? (row[k] - M[k]) / S[k] : row[k];
        h += Theta[k + 1] * v;
      }
    } else {
      for (std::size_t k = 0; k < n; ++k) h += Theta[k + 1] * row[k];
    }
    out[r] = h;
  }
}

const Rows& predictSlice::PredictRows() const {
  // A static empty list keeps the reference valid when no rows are attached, as for a model read
  // from its file.
  static const Rows none;
  return predictData ? *predictData : none;
}

std::vector<double> predictSlice::Predict(int donorm) const {
  std::vector<double> out(PredictLength());
  Predict(std::span<double>(out), donorm);
  return out;
}

core::Result<predictSlice> Learn(const LearnConfiguration& config, const Rows& inputs, const std::vector<double>& y,
                                 std::shared_ptr<const Rows> xtest) {
  const std::size_t n = inputs.empty() ? 0 : inputs.front().size();
  std::vector<double> theta(n + 1, 0.0);
  auto norm = Normalize(inputs);
  // A failed standardisation leaves the descent without rows.
  Normalized empty;
  const Normalized& use = norm ? *norm : empty;
  // When Normalize fails, LinearGradient gets an empty matrix and a one-value theta and fails with
  // its no-data error, which Learn returns in place of the Normalize message. Empty inputs reach
  // the same error.
  if (!norm) theta.assign(1, 0.0);
  auto fitted = LinearGradient(use.X, y, std::move(theta), config.Alpha, config.NumberIteration,
                               config.PrintCostFunction);
  if (!fitted) return std::unexpected(fitted.error());
  return predictSlice(std::move(*fitted), use.M, use.S, std::move(xtest));
}

namespace {

// ReadSlice compares error messages with this exact text, so input that is not JSON is not
// printed.
constexpr const char* kNotJson = "model file is not a JSON object";

void WriteArray(core::JsonWriter& w, std::string_view key, const std::vector<double>& v) {
  w.Key(key).BeginArray();
  for (double d : v) w.Number(d);
  w.EndArray();
}

bool AllFinite(const std::vector<double>& v) {
  for (double d : v)
    if (!std::isfinite(d)) return false;
  return true;
}

// A missing member, a non-list or any non-number element fails, and the error names the member.
// Integers count as numbers.
core::Result<std::vector<double>> ReadNumbers(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return core::Fail(std::string("model file has no \"") + key + "\" member");
  if (!it->is_array()) return core::Fail(std::string("model file member \"") + key + "\" is not a list of numbers");
  std::vector<double> out;
  out.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_number()) return core::Fail(std::string("model file member \"") + key + "\" is not a list of numbers");
    out.push_back(e.get<double>());
  }
  return out;
}

}  // namespace

core::Result<std::string> MarshalModel(const predictSlice& p) {
  // JSON has no NaN or infinity, so such a value fails before any text is written.
  if (!AllFinite(p.Theta) || !AllFinite(p.M) || !AllFinite(p.S))
    return core::Fail("json: unsupported value: the model holds a value that is not a finite number");
  core::JsonWriter w(" ");
  w.BeginObject();
  WriteArray(w, "Theta", p.Theta);
  WriteArray(w, "M", p.M);
  WriteArray(w, "S", p.S);
  w.EndObject();
  return w.take();
}

core::Result<predictSlice> UnmarshalModel(std::string_view text) {
  // Parsing without exceptions marks bad text as discarded. Members are read M, S, then Theta, and
  // the first that fails gives the error.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::Fail(kNotJson);
  auto m = ReadNumbers(j, "M");
  if (!m) return std::unexpected(m.error());
  auto s = ReadNumbers(j, "S");
  if (!s) return std::unexpected(s.error());
  auto theta = ReadNumbers(j, "Theta");
  if (!theta) return std::unexpected(theta.error());
  // PredictHyper and PredictHyperBatch take n = Theta.size() - 1, which an empty Theta would wrap
  // to the largest size_t. The lengths of M and S are checked there, not here.
  if (theta->empty()) return core::Fail("model file member \"Theta\" is empty");
  return predictSlice(std::move(*theta), std::move(*m), std::move(*s), {});
}

std::string FormatRows(const Rows& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ' ';
    out += core::FormatList(rows[i]);
  }
  out += ']';
  return out;
}

std::string FormatMatrix(const Matrix& m) {
  std::string out = "[";
  for (std::size_t i = 0; i < m.rows; ++i) {
    if (i) out += ' ';
    out += core::FormatList(m.Row(i));
  }
  out += ']';
  return out;
}

std::string ParamText(const predictSlice& p) {
  return "{" + core::FormatList(p.Theta) + " " + core::FormatList(p.M) + " " + core::FormatList(p.S) + " " +
         FormatRows(p.PredictRows()) + "}";
}

namespace {
// A stored model for predictions.
core::Result<predictSlice> ReadSlice(const std::string& path) {
  // This is the reader that store::OpenCached is given in PredictHyper and PredictHyperBatch; its
  // failure callback does nothing.
  return store::ReadSealed(
      path,
      [](std::string plain) {
        auto m = UnmarshalModel(plain);
        // Text that is not JSON is only returned; a model whose members do not
        // read as lists of numbers is also printed.
        if (!m && m.error().message != kNotJson) core::ConsoleRaw(m.error().message + "\n");
        return m;
      },
      [](const core::Error&) {});
}
}  // namespace

core::Result<double> PredictHyper(const engines::PredictArgs& a) {
  auto model = store::OpenCached<&ReadSlice>(a.ModelPath());
  if (!model) return std::unexpected(model.error());
  std::vector<double> inputs(a.row.begin(), a.row.end());
  const std::size_t n = (*model)->Theta.size() - 1;
  // The length is checked before scaling and again after it, since a log transform may shorten the
  // inputs.
  if (inputs.size() < n || (*model)->M.size() < n || (*model)->S.size() < n)
    return core::Fail("PredictHyper lineargradient - the model needs " + std::to_string(n) + " inputs, got " +
                      std::to_string(inputs.size()));
  enginefiles::ScaleInputs(inputs, a.minmax, a.transformtype, a.fromhyper);
  if (inputs.size() < n)
    return core::Fail("PredictHyper lineargradient - the log transform left no usable inputs");
  for (std::size_t k = 0; k < n; ++k) {
    if ((*model)->S[k] == 0) return core::Fail("PredictHyper lineargradient - the model has a column range of 0");
    // Example: theta 1, 2 with mean 3 and range 4 turns input 7 into 1 and predicts 1 + 2*1 = 3.
    // Inputs past n stay raw and Hypothesis ignores them.
    inputs[k] = (inputs[k] - (*model)->M[k]) / (*model)->S[k];
  }
  return Hypothesis((*model)->Theta, inputs);
}

core::Result<void> PredictHyperBatch(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                     std::vector<double>& out) {
  out.clear();
  if (cols == 0 || rows.size() % cols != 0) return core::Fail("incomplete input rows");
  auto model = store::OpenCached<&ReadSlice>(a.ModelPath());
  if (!model) return std::unexpected(model.error());
  const predictSlice& m = **model;
  const std::size_t n = m.Theta.size() - 1;
  std::vector<double> in(rows.begin(), rows.end());
  // The fast path takes only a model and rows for which PredictHyper could not fail on length or
  // on a zero range. Otherwise each row goes through PredictHyper, so its failure and console line
  // are its own.
  bool plain = cols >= n && m.M.size() >= n && m.S.size() >= n;
  for (std::size_t k = 0; plain && k < n; ++k) plain = m.S[k] != 0;
  // Short-circuiting runs ScaleRows only when plain holds. It scales the copy in, and when it
  // declines, the original rows go row by row.
  if (!plain || !enginefiles::ScaleRows(in, cols, a.minmax, a.transformtype, a.fromhyper))
    return enginefiles::PredictRows(&PredictHyper, a, rows, cols, out);
  out.resize(rows.size() / cols);
  for (std::size_t r = 0; r < out.size(); ++r) {
    double* x = in.data() + r * cols;
    // Only the first n columns are standardised and used, as Hypothesis does for one row.
    for (std::size_t k = 0; k < n; ++k) x[k] = (x[k] - m.M[k]) / m.S[k];
    out[r] = RowHypothesis(m.Theta.data(), x, n);
  }
  return {};
}

}  // namespace engines::avlolinear
