/*
 * Trains logistic regression by gradient ascent on the log-likelihood, with an L2 penalty on the
 * weights but not on the constant term, and rescales rows to unit length. The Logistic constructor
 * copies the training rows into one flat row-major buffer and flags rows of unequal length. Learn
 * checks the shapes, then picks batch or stochastic ascent by method name; both update Parameters
 * in place and stop at the first step that is not finite. Predict applies the same sigmoid to one
 * input, normalized on request, and returns a one-element vector. Errors are returned and also
 * written through the output callback, the console by default.
 */
#include "engines/logistic/goml.hpp"

#include <cmath>

#include "core/console.hpp"
#include "core/numfmt.hpp"

namespace engines::goml {

namespace base {

// Divides by the Euclidean length: {3, 4} becomes {0.6, 0.8}. An all-zero row gives 0/0, so its
// values are set back to 0.
void NormalizeRow(std::span<double> row) {
  double sum = 0;
  for (double v : row) sum += v * v;
  double length = std::sqrt(sum);
  for (double& v : row) {
    v /= length;
    if (!std::isfinite(v)) v = 0;
  }
}

void Normalize(Rows& rows) {
  for (auto& row : rows) NormalizeRow(row);
}

}  // namespace base

namespace linear {

namespace {

constexpr const char* kNoExamples = "ERROR: Attempting to learn with no training examples!\n";
constexpr const char* kNoResults =
    "ERROR: Attempting to learn with no expected results! This isn't an unsupervised model!! You'll need to include "
    "data before you learn :)\n";

// z = 0 gives 0.5; large positive z tends to 1 and large negative z to 0.
double Sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

}  // namespace

// Called on the candidate step before the swap, so Parameters keep the last finite values when
// learning diverges.
core::Result<void> CheckTheta(std::span<const double> theta) {
  for (double v : theta)
    if (!std::isfinite(v)) return core::Fail("Sorry! Learning diverged. Some value of the parameter vector theta is ±Inf or NaN");
  return {};
}

Logistic::Logistic(std::string_view method_name, double alpha_, double regularization_, int maxIterations_,
                   const Rows& trainingSet, std::vector<double> expectedResults, std::vector<double> theta,
                   Output output)
    : alpha(alpha_),
      regularization(regularization_),
      maxIterations(maxIterations_),
      method(method_name),
      Parameters(std::move(theta)),
      y_(std::move(expectedResults)),
      output_(output ? std::move(output) : Output([](std::string_view s) { core::ConsoleRaw(s); })) {
  rows_ = trainingSet.size();
  // The width comes from the first row; an empty set gives zero columns, which Learn rejects.
  cols_ = rows_ ? trainingSet[0].size() : 0;
  x_.reserve(rows_ * cols_);
  for (const auto& row : trainingSet) {
    if (row.size() != cols_) {
      // Copying stops at the first row of another width; Learn reports it instead of training on a
      // short buffer.
      ragged_ = true;
      break;
    }
    x_.insert(x_.end(), row.begin(), row.end());
  }
}

// x must point at cols_ values and Parameters must hold cols_ + 1; Learn checks the latter before
// training.
double Logistic::H(const double* x) const {
  double z = Parameters[0];
  for (std::size_t i = 0; i < cols_; ++i) z += Parameters[i + 1] * x[i];
  return Sigmoid(z);
}

// Full-batch derivative of the penalized log-likelihood for component j, the same sum
// GradientAscent builds for all components at once.
double Logistic::Dj(std::size_t j) const {
  double sum = 0;
  for (std::size_t i = 0; i < rows_; ++i) {
    double xij = j == 0 ? 1.0 : Row(i)[j - 1];
    sum += xij * (y_[i] - H(Row(i)));
  }
  // The L2 penalty pulls the weights (not the constant term) toward zero.
  if (j >= 1) sum -= regularization * Parameters[j];
  return sum;
}

double Logistic::Dij(std::size_t i, std::size_t j) const {
  double xij = j == 0 ? 1.0 : Row(i)[j - 1];
  double d = xij * (y_[i] - H(Row(i)));
  if (j >= 1) d -= regularization * Parameters[j];
  return d;
}

core::Result<void> Logistic::GradientAscent() {
  // A limit of 0 means kDefaultIterations.
  const int limit = maxIterations == 0 ? kDefaultIterations : maxIterations;
  const std::size_t d = Parameters.size();
  std::vector<double> grad(d), next(d);
  residual_.resize(rows_);
  for (int iter = 0; iter < limit; ++iter) {
    // Residuals come from the parameters of the previous step, so every component of one step sees
    // the same theta.
    for (std::size_t i = 0; i < rows_; ++i) residual_[i] = y_[i] - H(Row(i));
    std::fill(grad.begin(), grad.end(), 0.0);
    // Row by row, so each gradient component sums its terms in row order.
    for (std::size_t i = 0; i < rows_; ++i) {
      const double* x = Row(i);
      grad[0] += residual_[i];
      for (std::size_t j = 1; j < d; ++j) grad[j] += x[j - 1] * residual_[i];
    }
    // The constant term moves without the penalty.
    next[0] = Parameters[0] + alpha * grad[0];
    for (std::size_t j = 1; j < d; ++j) next[j] = Parameters[j] + alpha * (grad[j] - regularization * Parameters[j]);
    if (auto ok = CheckTheta(next); !ok) return ok;
    Parameters.swap(next);
  }
  return {};
}

core::Result<void> Logistic::StochasticGradientAscent() {
  const int limit = maxIterations == 0 ? kDefaultIterations : maxIterations;
  const std::size_t d = Parameters.size();
  std::vector<double> next(d);
  for (int iter = 0; iter < limit; ++iter) {
    // Parameters change after each row, so later rows see the updated theta and row order affects
    // the result.
    for (std::size_t i = 0; i < rows_; ++i) {
      const double* x = Row(i);
      double r = y_[i] - H(x);
      next[0] = Parameters[0] + alpha * r;
      for (std::size_t j = 1; j < d; ++j)
        next[j] = Parameters[j] + alpha * (x[j - 1] * r - regularization * Parameters[j]);
      if (auto ok = CheckTheta(next); !ok) return ok;
      Parameters.swap(next);
    }
  }
  return {};
}

core::Result<void> Logistic::Learn() {
  if (rows_ == 0 || cols_ == 0) {
    output_(kNoExamples);
    return core::Fail(kNoExamples);
  }
  if (y_.empty()) {
    output_(kNoResults);
    return core::Fail(kNoResults);
  }
  core::Result<void> result;
  // Extra expected results beyond the row count are allowed and ignored; fewer fail.
  if (ragged_)
    result = core::Fail("ERROR: training rows differ in length");
  else if (y_.size() < rows_)
    result = core::Fail("ERROR: fewer expected results (" + std::to_string(y_.size()) + ") than training examples (" +
                        std::to_string(rows_) + ")");
  else if (Parameters.size() != cols_ + 1)
    result = core::Fail("ERROR: parameter vector should be 1 longer than the training rows (" +
                        std::to_string(Parameters.size()) + " for " + std::to_string(cols_) + " inputs)");
  else if (method == kBatchGA)
    result = GradientAscent();
  else if (method == kStochasticGA)
    result = StochasticGradientAscent();
  else
    result = core::Fail("Chose a training method not implemented for Logistic regression");
  // Every failure past the empty-data checks is also printed, framed by blank lines.
  if (!result) output_("\nERROR: Error while learning \xE2\x80\x93\n\t" + result.error().message + "\n\n");
  return result;
}

// Example: theta {0, 1, 1}, x {3, 4} normalized to {0.6, 0.8} give z = 1.4 and about 0.802.
// Normalization works on a copy, so the caller's span is unchanged.
core::Result<std::vector<double>> Logistic::Predict(std::span<const double> x, bool normalize) const {
  if (Parameters.size() != x.size() + 1)
    return core::Fail("Error: Parameter vector should be 1 longer than input vector!\n\tLength of x given: " +
                      std::to_string(x.size()) + "\n\tLength of parameters: " + std::to_string(Parameters.size()) +
                      "\n");
  double z = Parameters[0];
  if (normalize) {
    std::vector<double> row(x.begin(), x.end());
    base::NormalizeRow(row);
    for (std::size_t i = 0; i < row.size(); ++i) z += Parameters[i + 1] * row[i];
  } else {
    for (std::size_t i = 0; i < x.size(); ++i) z += Parameters[i + 1] * x[i];
  }
  return std::vector<double>{Sigmoid(z)};
}

}  // namespace linear
}  // namespace engines::goml
