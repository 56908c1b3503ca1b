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

// The strategy's constants for n coordinates and lambda samples a generation:
// recombination weights of the best mu and the learning rates.
struct Rates {
  std::size_t mu;
  Eigen::VectorXd w;
  double mueff, cs, ds, cc, c1, cmu, chi;
};

Rates MakeRates(std::size_t n, std::size_t lambda) {
  const double dn = static_cast<double>(n);
  Rates r;
  r.mu = lambda / 2;
  const std::size_t mu = r.mu;
  r.w.resize(static_cast<Eigen::Index>(mu));
  for (std::size_t i = 0; i < mu; ++i) r.w[i] = std::log(mu + 0.5) - std::log(static_cast<double>(i + 1));
  r.w /= r.w.sum();
  r.mueff = 1.0 / r.w.squaredNorm();
  const double mueff = r.mueff;
  r.cs = (mueff + 2) / (dn + mueff + 5);
  r.ds = 1 + 2 * std::max(0.0, std::sqrt((mueff - 1) / (dn + 1)) - 1) + r.cs;
  r.cc = (4 + mueff / dn) / (dn + 4 + 2 * mueff / dn);
  r.c1 = 2 / ((dn + 1.3) * (dn + 1.3) + mueff);
  r.cmu = std::min(1 - r.c1, 2 * (mueff - 2 + 1 / mueff) / ((dn + 2) * (dn + 2) + mueff));
  r.chi = std::sqrt(dn) * (1 - 1 / (4 * dn) + 1 / (21 * dn * dn));
  return r;
}

// The search distribution and the best point seen, with the working space of
// one generation.
struct Search {
  Search(std::size_t n, std::size_t lambda, const std::vector<double>& x0, double sigma0)
      : mean(Eigen::Map<const Eigen::VectorXd>(x0.data(), static_cast<Eigen::Index>(n))),
        C(Eigen::MatrixXd::Identity(n, n)),
        ps(Eigen::VectorXd::Zero(n)),
        pc(Eigen::VectorXd::Zero(n)),
        sigma(sigma0),
        best(x0),
        z(n, lambda),
        y(n, lambda),
        fx(lambda),
        point(n),
        order(lambda) {}
  Eigen::VectorXd mean;
  Eigen::MatrixXd C;
  Eigen::VectorXd ps, pc;
  double sigma;
  std::vector<double> best;
  double best_f = 0;
  Eigen::MatrixXd z, y;  // the samples of a generation: standard normal, and shaped by C
  std::vector<double> fx;
  std::vector<double> point;
  std::vector<std::size_t> order;  // the samples from best to worst
};

// Draws and scores one generation through the Cholesky factor A of C; a NaN
// score counts as +infinity.
void SampleGeneration(Search& s, const Eigen::MatrixXd& A, const std::function<double(std::span<const double>)>& f,
                      std::mt19937_64& gen, std::normal_distribution<double>& normal) {
  const std::size_t n = s.point.size();
  for (std::size_t k = 0; k < s.fx.size(); ++k) {
    for (std::size_t i = 0; i < n; ++i) s.z(i, k) = normal(gen);
    s.y.col(k) = A * s.z.col(k);
    for (std::size_t i = 0; i < n; ++i) s.point[i] = s.mean[i] + s.sigma * s.y(i, k);
    double v = f(s.point);
    if (std::isnan(v)) v = std::numeric_limits<double>::infinity();
    s.fx[k] = v;
    if (v < s.best_f) {
      s.best_f = v;
      s.best = s.point;
    }
  }
  std::iota(s.order.begin(), s.order.end(), 0);
  std::stable_sort(s.order.begin(), s.order.end(), [&](std::size_t a, std::size_t b) { return s.fx[a] < s.fx[b]; });
}

// Moves the mean towards the best mu samples and adapts the paths, the
// covariance and the step size (gens: generations done, this one included).
void Adapt(Search& s, const Rates& r, double gens) {
  const Eigen::Index n = s.mean.size();
  const double dn = static_cast<double>(n);
  Eigen::VectorXd yw = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd zw = Eigen::VectorXd::Zero(n);
  for (std::size_t i = 0; i < r.mu; ++i) {
    yw += r.w[i] * s.y.col(s.order[i]);
    zw += r.w[i] * s.z.col(s.order[i]);
  }
  s.mean += s.sigma * yw;
  s.ps = (1 - r.cs) * s.ps + std::sqrt(r.cs * (2 - r.cs) * r.mueff) * zw;
  const bool hs = s.ps.norm() / std::sqrt(1 - std::pow(1 - r.cs, 2 * gens)) < (1.4 + 2 / (dn + 1)) * r.chi;
  s.pc = (1 - r.cc) * s.pc + (hs ? std::sqrt(r.cc * (2 - r.cc) * r.mueff) : 0.0) * yw;
  Eigen::MatrixXd rank_mu = Eigen::MatrixXd::Zero(n, n);
  for (std::size_t i = 0; i < r.mu; ++i) rank_mu += r.w[i] * s.y.col(s.order[i]) * s.y.col(s.order[i]).transpose();
  s.C = (1 - r.c1 - r.cmu) * s.C + r.c1 * (s.pc * s.pc.transpose() + (hs ? 0.0 : r.cc * (2 - r.cc)) * s.C) +
        r.cmu * rank_mu;
  s.C = 0.5 * (s.C + s.C.transpose());
  s.sigma *= std::exp((r.cs / r.ds) * (s.ps.norm() / r.chi - 1));
}

// True when the generations' best values of the last history_len generations
// vary by less than 1e-12 (gen_best is this generation's).
bool Stalled(std::deque<double>& history, std::size_t history_len, double gen_best) {
  history.push_back(gen_best);
  if (history.size() > history_len) history.pop_front();
  if (history.size() != history_len || !std::isfinite(gen_best)) return false;
  const auto [lo, hi] = std::minmax_element(history.begin(), history.end());
  return *hi - *lo < 1e-12;
}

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
  if (!(options.sigma > 0)) return core::Fail("The initial step size must be positive");
  const Rates rates = MakeRates(n, lambda);

  Search s(n, lambda, x0, options.sigma);
  s.best_f = f(x0);
  if (std::isnan(s.best_f)) s.best_f = std::numeric_limits<double>::infinity();

  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t history_len = 10 + static_cast<std::size_t>(std::ceil(30 * dn / static_cast<double>(lambda)));
  std::deque<double> history;

  std::size_t evaluations = 1;
  for (std::size_t gen_no = 0; gen_no < options.max_generations; ++gen_no) {
    if (options.max_evaluations != 0 && evaluations + lambda > options.max_evaluations) break;
    evaluations += lambda;
    Eigen::LLT<Eigen::MatrixXd> llt(s.C);
    if (llt.info() != Eigen::Success) break;
    const Eigen::MatrixXd A = llt.matrixL();
    SampleGeneration(s, A, f, gen, normal);
    Adapt(s, rates, static_cast<double>(gen_no + 1));
    if (Stalled(history, history_len, s.fx[s.order[0]])) break;
    if (!std::isfinite(s.sigma) || s.sigma < 1e-12 * options.sigma) break;
  }
  return std::move(s.best);
}

}  // namespace gp::xgp
