#pragma once
// Linear model with a constant term fitted by batch gradient descent on
// standardised inputs.
//
//   standardise  x'_ij = (x_ij - M_j) / S_j   M = column mean, S = column range (max - min)
//   hypothesis   h_i   = theta_0 + sum_j theta_(j+1) x'_ij
//   one step     theta_t -= alpha / m * sum_i g_it,  g_i0 = h_i - y_i, g_i(j+1) = x'_ij (h_i - y_i)
//
// Standardised rows live in one row-major buffer; the descent allocates nothing
// per row or per iteration.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/kind.hpp"

namespace engines::avlolinear {

using Rows = std::vector<std::vector<double>>;

// Row-major rows x cols buffer.
struct Matrix {
  std::vector<double> data;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::span<const double> Row(std::size_t i) const { return {data.data() + i * cols, cols}; }
};

struct Normalized {
  Matrix X;               // standardised rows
  std::vector<double> M;  // column means
  std::vector<double> S;  // column ranges
};

// Column means and ranges of rows, and the standardised copy. The minimum starts
// at the largest finite double and the maximum at 0. A range of 0 fails with
// "Min max should not be 0"; rows of unequal length fail too. The rows are not
// changed.
core::Result<Normalized> Normalize(const Rows& rows);

// Runs num_iters descent steps from theta (n + 1 values for n columns) over the
// first m = y.size() rows. Prints the plain line "LinearGradient Data= " + X.
// No rows fails with "Lineargradient: Error no data "; fewer rows than targets
// or a theta of the wrong length fail too. With printCostFunction the cost is
// recorded every 20 iterations into *costs (when given).
core::Result<std::vector<double>> LinearGradient(const Matrix& X, std::span<const double> y,
                                                 std::vector<double> theta, double alpha, int num_iters,
                                                 bool printCostFunction, std::vector<double>* costs = nullptr);

// (1 / 2m) * sum (h_i - y_i)^2 over the first m = y.size() rows.
core::Result<double> ComputeCost(const Matrix& X, std::span<const double> y, std::span<const double> theta);

struct LearnConfiguration {
  std::string TrainingFileName;
  std::string PredictionFileName;
  double Alpha = 1.2;
  int NumberIteration = 800;
  bool PrintCostFunction = false;
  std::string Depvar;
  int Modelruns = 0;
  int Isdeploy = 1;
};
// "{" + the fields in declaration order separated by blanks + "}".
std::string FormatConfiguration(const LearnConfiguration& c);

// The prediction interface every fitted predictor offers.
class Predictor {
 public:
  virtual ~Predictor() = default;
  // One value per row, in order, into out (out.size() >= PredictLength()): the
  // queue of the interface, sized by PredictLength.
  // donorm 1 standardises (a copy of) each row first.
  virtual void Predict(std::span<double> out, int donorm) const = 0;
  virtual std::size_t PredictLength() const = 0;
};

// The fitted predictor: theta, the training means and ranges, and the rows to
// predict (the test rows; never changed). The rows are shared, not copied: every
// candidate of a training points at the same test rows.
class predictSlice final : public Predictor {
 public:
  predictSlice() = default;
  predictSlice(std::vector<double> theta, std::vector<double> m, std::vector<double> s,
               std::shared_ptr<const Rows> rows)
      : Theta(std::move(theta)), M(std::move(m)), S(std::move(s)), predictData(std::move(rows)) {}

  void Predict(std::span<double> out, int donorm) const override;
  std::size_t PredictLength() const override { return PredictRows().size(); }
  // Allocating form.
  std::vector<double> Predict(int donorm) const;
  // The rows to predict (none for a model read from its file).
  const Rows& PredictRows() const;

  std::vector<double> Theta;
  std::vector<double> M;
  std::vector<double> S;
  std::shared_ptr<const Rows> predictData;
};

// Rows owned elsewhere, shared without a copy (they must outlive every user).
inline std::shared_ptr<const Rows> Borrowed(const Rows& rows) { return std::shared_ptr<const Rows>(std::shared_ptr<const Rows>(), &rows); }

// theta_0 + sum_k theta_k * x_(k-1), over the leading min(theta - 1, x) inputs.
double Hypothesis(std::span<const double> theta, std::span<const double> x);

// Standardises the inputs, descends from zeros and returns the predictor of xtest.
core::Result<predictSlice> Learn(const LearnConfiguration& config, const Rows& inputs, const std::vector<double>& y,
                                 std::shared_ptr<const Rows> xtest);

// Model file text: indented JSON {"Theta": [...], "M": [...], "S": [...]}.
// Non-finite values cannot be written as JSON and fail.
core::Result<std::string> MarshalModel(const predictSlice& p);
// Theta, M and S from a model file text (predictData stays empty). Missing or
// non-numeric members fail.
core::Result<predictSlice> UnmarshalModel(std::string_view text);

// "{" + Theta + " " + M + " " + S + " " + rows + "}", lists in "%v" form.
std::string ParamText(const predictSlice& p);
// "[[a b] [c d]]"
std::string FormatRows(const Rows& rows);
std::string FormatMatrix(const Matrix& m);

// Prediction from a stored model (file under filepathtomodels, or its deploy
// folder when usedeploy is not 0).
core::Result<double> PredictHyper(const engines::PredictArgs& a);
// PredictHyper for many rows, the model opened once (see engines::PredictBatchFn).
core::Result<void> PredictHyperBatch(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                     std::vector<double>& out);

}  // namespace engines::avlolinear
