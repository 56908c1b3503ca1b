#pragma once
// Binary logistic regression trained by gradient ascent on the log-likelihood.
//
// h(x) = 1 / (1 + e^-z), z = theta0 + sum theta(i+1) * x(i): the probability of
// class 1. Parameters holds theta: the constant term first, then one weight
// per input.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace engines::goml {

using Rows = std::vector<std::vector<double>>;

namespace base {

// Divides every row by its Euclidean length, in place; a result that is NaN or
// infinite becomes 0 (so an all-zero row stays zero).
void Normalize(Rows& rows);
// The same for one row.
void NormalizeRow(std::span<double> row);

}  // namespace base

namespace linear {

inline constexpr std::string_view kBatchGA = "Batch Gradient Ascent";
inline constexpr std::string_view kStochasticGA = "Stochastic Gradient Descent";  // runs stochastic ascent
// Iterations when the limit is 0.
inline constexpr int kDefaultIterations = 250;

class Logistic {
 public:
  using Output = std::function<void(std::string_view)>;

  // Copies the training rows into one contiguous block. theta must hold one
  // value more than each row; Learn reports it otherwise.
  Logistic(std::string_view method, double alpha, double regularization, int maxIterations, const Rows& trainingSet,
           std::vector<double> expectedResults, std::vector<double> theta, Output output = {});
  // A trained model for predictions only.
  explicit Logistic(std::vector<double> theta) : Parameters(std::move(theta)) {}

  // Fits Parameters by the named method.
  core::Result<void> Learn();
  // [h(x)]; with normalize set the row is first scaled to unit length.
  core::Result<std::vector<double>> Predict(std::span<const double> x, bool normalize = false) const;

  // Gradient of the penalised log-likelihood at the current theta: over all
  // rows (Dj) or row i alone (Dij).
  double Dj(std::size_t j) const;
  double Dij(std::size_t i, std::size_t j) const;

  std::size_t Examples() const { return rows_; }

  double alpha = 0;
  double regularization = 0;
  int maxIterations = 0;
  std::string method;
  std::vector<double> Parameters;

 private:
  core::Result<void> GradientAscent();
  core::Result<void> StochasticGradientAscent();
  double H(const double* x) const;
  const double* Row(std::size_t i) const { return x_.data() + i * cols_; }

  std::vector<double> x_;  // rows_ x cols_, row-major
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  bool ragged_ = false;
  std::vector<double> y_;
  std::vector<double> residual_;  // y - h(x) per row, reused by every iteration
  Output output_;
};

// "Sorry! Learning diverged. ..." when any value of theta is not finite.
core::Result<void> CheckTheta(std::span<const double> theta);

}  // namespace linear
}  // namespace engines::goml
