#pragma once
// The one random generator of the server.
//
// Every random draw (candidate settings, network weights, program trees, index
// picks) comes from a Rng handed in by the caller. Production generators are
// seeded from the operating system, or from AVLO_SEED when that setting holds
// a number, so a training can be repeated exactly; tests construct them with a
// fixed seed. A Rng is not shared between tasks: Split() gives each task an
// independent generator whose seed is drawn from the parent, so one seed fixes
// the draws of every task however the tasks are scheduled.
#include <concepts>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

namespace core {

class Rng {
 public:
  using result_type = std::uint64_t;
  // Seeded from the operating system.
  Rng();
  explicit Rng(std::uint64_t seed) : gen_(seed) {}

  static constexpr result_type min() { return std::mt19937_64::min(); }
  static constexpr result_type max() { return std::mt19937_64::max(); }
  result_type operator()() { return gen_(); }

  // Uniform in [0, 2^63).
  std::int64_t Int63() { return static_cast<std::int64_t>(gen_() >> 1); }
  // Uniform in [0, 1): 53 random mantissa bits, never 1.
  double Float64() { return static_cast<double>(gen_() >> 11) * 0x1p-53; }
  // Uniform in [lo, hi) (lo when hi <= lo).
  double Uniform(double lo, double hi) { return lo + Float64() * (hi - lo); }
  // Uniform in [0, n); 0 when n <= 0.
  std::uint64_t Uint64n(std::uint64_t n);
  template <std::integral T>
  T Intn(T n) {
    return n <= 0 ? T{0} : static_cast<T>(Uint64n(static_cast<std::uint64_t>(n)));
  }
  // Standard normal draw.
  double NormFloat64();
  // An independent generator seeded from this one.
  Rng Split() { return Rng(gen_()); }

 private:
  std::mt19937_64 gen_;
};

// A seed from the operating system's random source.
std::uint64_t OsSeed();

// The AVLO_SEED text as a seed: nothing when empty; an error text when it is not
// a whole number from 0 to 2^64 - 1.
struct SeedSetting {
  std::optional<std::uint64_t> seed;
  bool valid = true;
};
SeedSetting ParseSeedSetting(std::string_view text);

// The generator of one training request: seeded with AVLO_SEED when the setting
// holds a number, otherwise from the operating system (a setting that is not a
// number prints one WARN line and is ignored).
Rng RequestRng();

}  // namespace core
