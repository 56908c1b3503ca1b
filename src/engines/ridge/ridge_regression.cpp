/*
 * Turns row lists into the row-major matrix and fits ridge coefficients. Decompose runs once: it
 * scales each column by its root mean square, takes the thin SVD and caches U^T y. Each Regress
 * then only reweights the singular values for the current L2Penalty, so the cache serves every
 * penalty until Reset.
 */
#include "engines/ridge/ridge_regression.hpp"

#include <cmath>

namespace engines::ridgereg {

Matrix ToMatrix(const std::vector<std::vector<double>>& rows) {
  const Eigen::Index r = static_cast<Eigen::Index>(rows.size());
  // An empty row list gives a 0 x 0 matrix, which Decompose rejects.
  const Eigen::Index c = rows.empty() ? 0 : static_cast<Eigen::Index>(rows.front().size());
  Matrix m(r, c);
  for (Eigen::Index i = 0; i < r; ++i)
    for (Eigen::Index j = 0; j < c; ++j) m(i, j) = rows[static_cast<size_t>(i)][static_cast<size_t>(j)];
  return m;
}

std::vector<double> PredictRows(const Matrix& test, std::span<const double> coefficients) {
  Eigen::Map<const Eigen::VectorXd> c(coefficients.data(), static_cast<Eigen::Index>(coefficients.size()));
  Eigen::VectorXd p = test * c;
  return std::vector<double>(p.data(), p.data() + p.size());
}

bool RidgeRegression::Decompose() {
  const Eigen::Index xr = X.rows();
  const Eigen::Index xc = X.cols();
  // These checks make Regress return -1 on empty, mismatched or non-finite input instead of
  // producing NaN coefficients.
  if (xr == 0 || xc == 0 || Y.size() != xr || !X.allFinite() || !Y.allFinite()) return false;

  // Example: a column holding 3 and 4 over two rows gets the scale sqrt((9 + 16) / 2) ≈ 3.536.
  Scales = (X.colwise().squaredNorm() / static_cast<double>(xr)).cwiseSqrt().transpose();
  XScaled = X;
  for (Eigen::Index j = 0; j < xc; ++j) {
    if (Scales(j) > 0)
      XScaled.col(j) /= Scales(j);
    else
      XScaled.col(j).setZero();
  }

  Eigen::JacobiSVD<Eigen::MatrixXd> svd(XScaled, Eigen::ComputeThinU | Eigen::ComputeThinV);
  if (svd.info() != Eigen::Success) return false;
  U = svd.matrixU();
  V = svd.matrixV();
  D = svd.singularValues();
  if (!U.allFinite() || !V.allFinite() || !D.allFinite()) return false;
  uty_ = U.transpose() * Y;
  decomposed_ = true;
  return true;
}

int RidgeRegression::Regress() {
  // A failed Decompose leaves decomposed_ false, so each later Regress tries it again.
  if (!decomposed_ && !Decompose()) return -1;
  const Eigen::Index k = D.size();
  Eigen::VectorXd t(k);
  for (Eigen::Index i = 0; i < k; ++i) {
    const double s = D(i);
    t(i) = s < kSingularFloor ? 0.0 : s / (s * s + L2Penalty) * uty_(i);
  }
  Coefficients = V * t;
  for (Eigen::Index j = 0; j < Coefficients.size(); ++j)
    Coefficients(j) = Scales(j) > 0 ? Coefficients(j) / Scales(j) : 0.0;
  return 1;
}

}  // namespace engines::ridgereg
