// A compact covariance-matrix-adaptation evolution strategy (Cholesky form)
// used to polish the constants of the best program.
//
// Stopping rules: a generation limit; an optional limit on the calls of f; the best value of the last
// 10 + ceil(30 n / lambda) generations varying by less than 1e-12; the step
// size shrinking below 1e-12 of the initial one; or a covariance matrix that
// is no longer positive definite.
#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <random>

#include "gp/xgp.hpp"

namespace gp::xgp {

namespace {
std::atomic<std::uint64_t> optimisations{0};
}  // namespace

std::uint64_t ConstantOptimisations() { return optimisations.load(std::memory_order_relaxed); }

core::Result<std::vector<double>> MinimizeCmaes(const std::function<double(std::span<const double>)>& f,
                                                std::vector<double> x0, std::uint64_t seed,
                                                const CmaesOptions& options) {
  optimisations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t n = x0.size();
  if (n == 0) return x0;
  const double dn = static_cast<double>(n);
  const std::size_t lambda =
      options.population > 1 ? options.population : static_cast<std::size_t>(std::floor(3 * std::log(dn))) + 15;
  const std::size_t mu = lambda / 2;
  if (!(options.sigma > 0)) return core::Fail("The initial step size must be positive");

  // Recombination weights and learning rates.
  Eigen::VectorXd w(mu);
  for (std::size_t i = 0; i < mu; ++i) w[i] = std::log(mu + 0.5) - std::log(static_cast<double>(i + 1));
  w /= w.sum();
  const double mueff = 1.0 / w.squaredNorm();
  const double cs = (mueff + 2) / (dn + mueff + 5);
  const double ds = 1 + 2 * std::max(0.0, std::sqrt((mueff - 1) / (dn + 1)) - 1) + cs;
  const double cc = (4 + mueff / dn) / (dn + 4 + 2 * mueff / dn);
  const double c1 = 2 / ((dn + 1.3) * (dn + 1.3) + mueff);
  const double cmu = std::min(1 - c1, 2 * (mueff - 2 + 1 / mueff) / ((dn + 2) * (dn + 2) + mueff));
  const double chi = std::sqrt(dn) * (1 - 1 / (4 * dn) + 1 / (21 * dn * dn));

  Eigen::VectorXd mean = Eigen::Map<const Eigen::VectorXd>(x0.data(), static_cast<Eigen::Index>(n));
  Eigen::MatrixXd C = Eigen::MatrixXd::Identity(n, n);
  Eigen::VectorXd ps = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd pc = Eigen::VectorXd::Zero(n);
  double sigma = options.sigma;

  std::vector<double> best = x0;
  double best_f = f(x0);
  if (std::isnan(best_f)) best_f = std::numeric_limits<double>::infinity();

  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t history_len = 10 + static_cast<std::size_t>(std::ceil(30 * dn / static_cast<double>(lambda)));
  std::deque<double> history;

  Eigen::MatrixXd z(n, lambda);
  Eigen::MatrixXd y(n, lambda);
  std::vector<double> fx(lambda);
  std::vector<double> point(n);
  std::vector<std::size_t> order(lambda);

  std::size_t evaluations = 1;
  for (std::size_t gen_no = 0; gen_no < options.max_generations; ++gen_no) {
    if (options.max_evaluations != 0 && evaluations + lambda > options.max_evaluations) break;
    evaluations += lambda;
    Eigen::LLT<Eigen::MatrixXd> llt(C);
    if (llt.info() != Eigen::Success) break;
    const Eigen::MatrixXd A = llt.matrixL();
    for (std::size_t k = 0; k < lambda; ++k) {
      for (std::size_t i = 0; i < n; ++i) z(i, k) = normal(gen);
      y.col(k) = A * z.col(k);
      for (std::size_t i = 0; i < n; ++i) point[i] = mean[i] + sigma * y(i, k);
      double v = f(point);
      if (std::isnan(v)) v = std::numeric_limits<double>::infinity();
      fx[k] = v;
      if (v < best_f) {
        best_f = v;
        best = point;
      }
    }
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return fx[a] < fx[b]; });

    Eigen::VectorXd yw = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd zw = Eigen::VectorXd::Zero(n);
    for (std::size_t i = 0; i < mu; ++i) {
      yw += w[i] * y.col(order[i]);
      zw += w[i] * z.col(order[i]);
    }
    mean += sigma * yw;
    ps = (1 - cs) * ps + std::sqrt(cs * (2 - cs) * mueff) * zw;
    const double gens = static_cast<double>(gen_no + 1);
    const bool hs = ps.norm() / std::sqrt(1 - std::pow(1 - cs, 2 * gens)) < (1.4 + 2 / (dn + 1)) * chi;
    pc = (1 - cc) * pc + (hs ? std::sqrt(cc * (2 - cc) * mueff) : 0.0) * yw;
    Eigen::MatrixXd rank_mu = Eigen::MatrixXd::Zero(n, n);
    for (std::size_t i = 0; i < mu; ++i) rank_mu += w[i] * y.col(order[i]) * y.col(order[i]).transpose();
    C = (1 - c1 - cmu) * C + c1 * (pc * pc.transpose() + (hs ? 0.0 : cc * (2 - cc)) * C) + cmu * rank_mu;
    C = 0.5 * (C + C.transpose());
    sigma *= std::exp((cs / ds) * (ps.norm() / chi - 1));

    const double gen_best = fx[order[0]];
    history.push_back(gen_best);
    if (history.size() > history_len) history.pop_front();
    if (history.size() == history_len && std::isfinite(gen_best)) {
      const auto [lo, hi] = std::minmax_element(history.begin(), history.end());
      if (*hi - *lo < 1e-12) break;
    }
    if (!std::isfinite(sigma) || sigma < 1e-12 * options.sigma) break;
  }
  return best;
}

}  // namespace gp::xgp
