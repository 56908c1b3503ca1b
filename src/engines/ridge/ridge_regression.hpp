#pragma once
// Ridge regression without a constant term, solved through the thin singular
// value decomposition of the column-scaled training matrix.
//
//   scale_j     = sqrt(mean_i X_ij^2)            root mean square of column j
//   XScaled     = X with column j divided by scale_j
//   XScaled     = U diag(s) V^T                  thin: k = min(rows, cols)
//   d_i         = 0 if s_i < 1e-15, else s_i / (s_i^2 + lambda)
//   c           = V diag(d) U^T y
//   coefficient = c_j / scale_j
//
// Only d depends on the penalty, so the scales, the decomposition and U^T y are
// computed once (on the first Regress) and every later penalty costs O(k * cols).
// A column whose scale is 0 (all zeros) is left at zero in XScaled and gets the
// coefficient 0: it carries no information and must not turn into 0/0.
#include <Eigen/Dense>
#include <optional>
#include <span>
#include <vector>

namespace engines::ridgereg {

// Row-major dense matrix, the layout rows arrive in.
using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Singular values below this contribute nothing to the coefficients.
inline constexpr double kSingularFloor = 1e-15;

struct RidgeRegression {
  Matrix X;                   // training matrix, xr x xc
  Eigen::VectorXd Y;          // targets, length xr
  double L2Penalty = 0;       // lambda
  Eigen::VectorXd Scales;     // one per column
  Matrix XScaled;             // X / Scales, column by column
  Eigen::MatrixXd U;          // xr x k
  Eigen::VectorXd D;          // the k singular values, decreasing
  Eigen::MatrixXd V;          // xc x k
  Eigen::VectorXd Coefficients;  // xc, filled by Regress

  // Fits for L2Penalty: 1 on success, -1 when the decomposition failed (no
  // convergence, non-finite data, or X and Y of different lengths).
  int Regress();

  // Forgets the decomposition, so the next Regress computes it again.
  void Reset() { decomposed_ = false; }

 private:
  bool Decompose();
  bool decomposed_ = false;
  Eigen::VectorXd uty_;  // U^T y, fixed for a training
};

// Rows (all of the same length) into a row-major matrix.
Matrix ToMatrix(const std::vector<std::vector<double>>& rows);

// One prediction per row of test: row . coefficients.
std::vector<double> PredictRows(const Matrix& test, std::span<const double> coefficients);

}  // namespace engines::ridgereg
