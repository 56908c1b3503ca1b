// Evolved-program kind: wall time of one Run at modelruns 25 on 1,000 rows x
// 10 columns (750 training, 250 test rows), first a fresh training and then a
// second one that starts from the stored configuration. Console lines of the
// engine go to standard output; the figures go to standard error.
//
//   engine_bench [rows] [modelruns] > /dev/null
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engines/program/program.hpp"

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 25;
  constexpr std::size_t kCols = 10;

  const auto dir = std::filesystem::temp_directory_path() / ("avlo_gp_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "models");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::ofstream("avlo.env") << "MODELPASSPHRASE=bench-pass\n";

  // y = 1 + x0*x1 + x2 + 0.5*x3 - x4/(1 + x5), inputs in [0, 1], no noise.
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(0, 1);
  engines::xgp::Cols x(kCols), xt(kCols);
  std::vector<double> y, yt;
  for (std::size_t i = 0; i < rows; ++i) {
    double v[kCols];
    for (double& c : v) c = u(g);
    const bool test = i % 4 == 3;
    for (std::size_t c = 0; c < kCols; ++c) (test ? xt : x)[c].push_back(v[c]);
    (test ? yt : y).push_back(1 + v[0] * v[1] + v[2] + 0.5 * v[3] - v[4] / (1 + v[5]));
  }

  for (const char* label : {"first training", "second training"}) {
    const auto t0 = std::chrono::steady_clock::now();
    // The kind reads only the columns of the input.
    const engines::Rows none;
    const engines::xgp::EngineInput in{.XTrain = none, .XTest = none, .XTrainCols = x, .XTestCols = xt, .X = none, .Y = y,
                              .YTrain = y, .YTest = yt, .filename = "/data/bench.csv", .depvar = "y",
                              .modelruns = runs, .totruns = runs, .searchtuner = 0.8, .modelsfolder = "models",
                              .rng = core::Rng(11)};
    const engines::EngineOutcome r = engines::xgp::Run(in);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "%s: %zu rows x %zu columns, modelruns %d: %.2f s wall, kept score %.4f%s%s\n", label, rows,
                 kCols, runs, secs, r ? r->mape : engines::kNoModel, r ? "" : ", error: ",
                 r ? "" : r.error().message.c_str());
  }
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  return 0;
}
