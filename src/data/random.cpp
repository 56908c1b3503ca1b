// Random lists from which the engines draw candidate settings. Each call seeds a
// generator of its own from the clock and a process-wide call counter, so tasks
// calling at the same moment share nothing and still draw different numbers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <random>

#include "data/algoutils.hpp"

namespace algoutils {

namespace {

std::mt19937_64 Seeded() {
  static std::atomic<std::uint64_t> calls{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::uint64_t n = calls.fetch_add(1, std::memory_order_relaxed);
  std::seed_seq seq{static_cast<std::uint64_t>(ns), n};
  return std::mt19937_64(seq);
}

double Uniform01(std::mt19937_64& g) { return std::generate_canonical<double, 53>(g); }

}  // namespace

std::vector<double> RandFloats(double min, double max, int n) {
  auto g = Seeded();
  std::vector<double> out(n > 0 ? static_cast<size_t>(n) : 0);
  for (double& v : out) {
    double u = Uniform01(g);
    if (u >= 1.0) u = 0;  // generate_canonical may round up to 1
    v = min + u * (max - min);
  }
  return out;
}

double RandFloatsSingle(double min, double max) { return RandFloats(min, max, 1)[0]; }

std::vector<long long> RandInts(long long min, long long max) {
  if (max < min) return {};
  std::vector<long long> out(static_cast<size_t>(max - min + 1));
  std::iota(out.begin(), out.end(), min);
  auto g = Seeded();
  std::shuffle(out.begin(), out.end(), g);
  return out;
}

long long RandIntsSingle(long long min, long long max) {
  if (max < min) return min;
  auto g = Seeded();
  return std::uniform_int_distribution<long long>(min, max)(g);
}

}  // namespace algoutils
