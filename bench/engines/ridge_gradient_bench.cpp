// Training time of the ridge and linear gradient-descent kinds: one Run at
// modelruns 25 on 1,000 rows x 10 columns (750 training rows, 250 test rows,
// inputs in [0, 1) as the search hands them over), in a scratch folder with its
// own avlo.env. Console lines of the runs go to /dev/null; the figures go to
// standard error.
//
//   ridge_gradient_bench [repeats]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engines/gradient/lineargradient.hpp"
#include "engines/ridge/ridge.hpp"
#include "engines/ridge/ridge_regression.hpp"

namespace {

using Rows = std::vector<std::vector<double>>;

constexpr int kRows = 1000;
constexpr int kCols = 10;
constexpr int kRuns = 25;

struct Split {
  Rows xtrain, xtest;
  std::vector<double> ytrain, ytest;
};

Split MakeData() {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> n(0, 1);
  std::vector<double> beta(kCols);
  for (auto& b : beta) b = std::round(u(gen) * 80 - 40) / 10;
  Split s;
  const int train = kRows * 3 / 4;
  for (int i = 0; i < kRows; ++i) {
    std::vector<double> r(kCols);
    double y = 20;
    for (int j = 0; j < kCols; ++j) {
      r[j] = u(gen);
      y += beta[j] * r[j];
    }
    y += 0.5 * n(gen);
    (i < train ? s.xtrain : s.xtest).push_back(r);
    (i < train ? s.ytrain : s.ytest).push_back(y);
  }
  return s;
}

// Standard output to /dev/null while alive.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

template <class F>
double Median(int repeats, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto dir = std::filesystem::temp_directory_path() / ("avlo_engine_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "models");
  std::filesystem::current_path(dir);
  std::ofstream("avlo.env") << "MODELPASSPHRASE=bench-pass\n";
  const std::string models = (dir / "models").string();
  const Split d = MakeData();

  double ridge_score = 0, grad_score = 0;
  // Every repeat starts as a first training: the parameter files are removed.
  auto clean = [&] {
    std::filesystem::remove_all(dir / "models");
    std::filesystem::create_directories(dir / "models");
  };
  const double ridge_ms = Median(repeats, [&] {
    clean();
    Quiet q;
    auto r = ridgereg::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "/data/bench.csv", "y", kRuns, 0.8, models);
    ridge_score = r.score;
  });
  const double grad_ms = Median(repeats, [&] {
    clean();
    Quiet q;
    auto r = lineargradient::Run(d.xtrain, d.ytrain, d.xtest, d.ytest, "/data/bench.csv", "y", kRuns, kRuns, 0.8,
                                 models);
    grad_score = r.score;
  });
  // The numeric part alone: one decomposition, 25 penalties.
  const double fit_ms = Median(repeats, [&] {
    ridgereg::RidgeRegression f;
    f.X = ridgereg::ToMatrix(d.xtrain);
    f.Y = Eigen::Map<const Eigen::VectorXd>(d.ytrain.data(), Eigen::Index(d.ytrain.size()));
    for (int k = 0; k < kRuns; ++k) {
      f.L2Penalty = 0.1 * (k + 1);
      (void)f.Regress();
    }
  });
  // What a decomposition per candidate would cost.
  const double refit_ms = Median(repeats, [&] {
    ridgereg::RidgeRegression f;
    f.X = ridgereg::ToMatrix(d.xtrain);
    f.Y = Eigen::Map<const Eigen::VectorXd>(d.ytrain.data(), Eigen::Index(d.ytrain.size()));
    for (int k = 0; k < kRuns; ++k) {
      f.Reset();
      f.L2Penalty = 0.1 * (k + 1);
      (void)f.Regress();
    }
  });

  std::fprintf(stderr, "engine Run, modelruns %d, %d rows x %d columns, median of %d\n", kRuns, kRows, kCols,
               repeats);
  std::fprintf(stderr, "  ridge             %9.2f ms  score %.4f\n", ridge_ms, ridge_score);
  std::fprintf(stderr, "    fits only (one decomposition)      %9.3f ms\n", fit_ms);
  std::fprintf(stderr, "    fits only (decomposition per fit)  %9.3f ms\n", refit_ms);
  std::fprintf(stderr, "  linear gradient   %9.2f ms  score %.4f\n", grad_ms, grad_score);
  std::filesystem::current_path("/");
  std::filesystem::remove_all(dir);
  return 0;
}
