#pragma once
// A fresh working folder per test with an avlo.env that carries a model
// passphrase, so engines can seal and open model files; the previous working
// directory is restored afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/numparse.hpp"
#include "engines/kind.hpp"
#include "file_text.hpp"

namespace enginetest {

// Rows in [0, 1) and targets offset + X . beta + noise, from a fixed seed.
struct Data {
  std::vector<std::vector<double>> x;
  std::vector<double> y;
};
inline Data MakeData(int rows, const std::vector<double>& beta, double offset, double noise, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> n(0.0, 1.0);
  Data d;
  for (int i = 0; i < rows; ++i) {
    std::vector<double> r;
    double t = offset;
    for (double b : beta) {
      r.push_back(u(gen));
      t += b * r.back();
    }
    d.x.push_back(r);
    d.y.push_back(t + noise * n(gen));
  }
  return d;
}

// One prediction request as a caller sends it: the input row is read from its
// text as "/hyperpredict" reads it. Use the request within one expression:
// Kind::PredictHyper(Ask("k_jsonrdg", "1,2", 0, folder).args).
struct Ask {
  Ask(std::string_view pk, std::string_view inputdata, long long usedeploy, std::string folder,
      std::string minmax = "", std::string transformtype = "", int fromhyper = 0)
      : pk_(pk),
        folder_(std::move(folder)),
        minmax_(std::move(minmax)),
        transform_(std::move(transformtype)),
        row_(core::ParseInputs(inputdata)),
        args{pk_, row_, usedeploy, folder_, minmax_, transform_, fromhyper} {}
  Ask(const Ask&) = delete;
  Ask& operator=(const Ask&) = delete;

  std::string pk_, folder_, minmax_, transform_;
  std::vector<double> row_;
  engines::PredictArgs args;
};

// Rows turned into columns, or columns into rows.
inline std::vector<std::vector<double>> Turned(const std::vector<std::vector<double>>& m) {
  std::vector<std::vector<double>> out(m.empty() ? 0 : m.front().size());
  for (const auto& line : m)
    for (std::size_t j = 0; j < line.size() && j < out.size(); ++j) out[j].push_back(line[j]);
  return out;
}

// One training request as the search hands it to a kind: the rows are kept
// here and lent to `in`, the columns are the rows turned, X and Y hold the
// training rows then the test rows. Kind::Run(Training(...).in) trains once;
// fields of `in` (depvar, searchtuner) may be changed before the run.
struct Training {
  using Rows = std::vector<std::vector<double>>;
  Training(Rows xtrain, std::vector<double> ytrain, Rows xtest, std::vector<double> ytest, std::string folder,
           int modelruns, std::uint64_t seed = 1, std::string filename = "/data/sales.csv")
      : xtrain_(std::move(xtrain)),
        xtest_(std::move(xtest)),
        xtraincols_(Turned(xtrain_)),
        xtestcols_(Turned(xtest_)),
        x_(Joined(xtrain_, xtest_)),
        ytrain_(std::move(ytrain)),
        ytest_(std::move(ytest)),
        y_(Joined(ytrain_, ytest_)),
        in{.XTrain = xtrain_,
           .XTest = xtest_,
           .XTrainCols = xtraincols_,
           .XTestCols = xtestcols_,
           .X = x_,
           .Y = y_,
           .YTrain = ytrain_,
           .YTest = ytest_,
           .filename = std::move(filename),
           .depvar = "y",
           .modelruns = modelruns,
           .totruns = modelruns,
           .searchtuner = 0.8,
           .modelsfolder = std::move(folder),
           .rng = core::Rng(seed)} {}
  Training(const Training&) = delete;
  Training& operator=(const Training&) = delete;

  Rows xtrain_, xtest_, xtraincols_, xtestcols_, x_;
  std::vector<double> ytrain_, ytest_, y_;
  engines::EngineInput in;

 private:
  template <class T>
  static std::vector<T> Joined(const std::vector<T>& a, const std::vector<T>& b) {
    std::vector<T> out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

// Two classes of points in [0.05, 0.95]^2 (shifted by shift), split by the line
// x0 = x1 with a margin: label 1 above the line.
inline void Separable(std::vector<std::vector<double>>& x, std::vector<double>& y, int n, double shift) {
  for (int i = 0; i < n; ++i) {
    double a = 0.05 + 0.9 * ((i * 37) % n) / n, b = 0.05 + 0.9 * ((i * 11) % n) / n;
    if (std::fabs(a - b) < 0.3) continue;
    x.push_back({a + shift, b + shift});
    y.push_back(a > b ? 1 : 0);
  }
}

// A working directory of its own with "models" and an avlo.env holding the
// model passphrase "unit-test-pass"; removed after the test.
class EngineDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("avlo_engine_" + std::to_string(::getpid()) + "_" +
                                                     std::to_string(rd()));
    std::filesystem::create_directories(dir_ / "models");
    std::filesystem::current_path(dir_);
    std::ofstream("avlo.env") << "MODELPASSPHRASE=unit-test-pass\n";
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Models() const { return (dir_ / "models").string(); }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

 private:
  std::filesystem::path old_;
  std::filesystem::path dir_;
};

}  // namespace enginetest
