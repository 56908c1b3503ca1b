#pragma once
// The random draws the network library needs: weights, splits and shuffles.
//
// The library never owns a generator. The driver hands in an adapter over the
// process-wide generator; tests hand in a seeded one so results repeat.
#include <cmath>
#include <cstdint>
#include <random>

namespace deep {

class Rng {
 public:
  virtual ~Rng() = default;
  // Uniform in [0, 1).
  virtual double Float64() = 0;
  // Standard normal.
  virtual double NormFloat64() = 0;
  // Uniform integer in [0, n); n must be positive.
  virtual long long Intn(long long n) = 0;
};

// A seeded generator of its own, for tests and tools.
class SeededRng final : public Rng {
 public:
  explicit SeededRng(std::uint64_t seed) : gen_(seed) {}
  double Float64() override { return std::uniform_real_distribution<double>(0.0, 1.0)(gen_); }
  double NormFloat64() override { return std::normal_distribution<double>(0.0, 1.0)(gen_); }
  long long Intn(long long n) override { return std::uniform_int_distribution<long long>(0, n - 1)(gen_); }

 private:
  std::mt19937_64 gen_;
};

}  // namespace deep
