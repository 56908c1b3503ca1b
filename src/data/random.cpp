// Random lists from which the engines draw candidate settings, drawn from the
// caller's generator.
#include <algorithm>
#include <numeric>

#include "data/algoutils.hpp"

namespace data::algoutils {

std::vector<double> RandFloats(double min, double max, int n, core::Rng& rng) {
  std::vector<double> out(n > 0 ? static_cast<size_t>(n) : 0);
  for (double& v : out) v = min + rng.Float64() * (max - min);
  return out;
}

double RandFloatsSingle(double min, double max, core::Rng& rng) { return min + rng.Float64() * (max - min); }

std::vector<long long> RandInts(long long min, long long max, core::Rng& rng) {
  if (max < min) return {};
  std::vector<long long> out(static_cast<size_t>(max - min + 1));
  std::iota(out.begin(), out.end(), min);
  // Fisher-Yates from the top, one bounded draw per position.
  for (size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[rng.Intn(i)]);
  return out;
}

long long RandIntsSingle(long long min, long long max, core::Rng& rng) {
  if (max < min) return min;
  const auto span = static_cast<std::uint64_t>(max) - static_cast<std::uint64_t>(min) + 1;
  if (span == 0) return static_cast<long long>(rng());  // the whole 64-bit range
  return static_cast<long long>(static_cast<std::uint64_t>(min) + rng.Uint64n(span));
}

}  // namespace data::algoutils
