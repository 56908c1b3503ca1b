/*
 * Turns the raw 64-bit generator into bounded and normal draws, and builds a request's generator
 * from the AVLO_SEED setting, falling back to an operating-system seed when the setting is blank
 * or not a number.
 */
#include "core/rng.hpp"

#include <charconv>
#include <limits>

#include "core/console.hpp"
#include "core/numparse.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace core {

Rng::Rng() : gen_(OsSeed()) {}

std::uint64_t Rng::Uint64n(std::uint64_t n) {
  if (n == 0) return 0;
  // Rejection sampling keeps every value equally likely.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // limit is the largest multiple of n not above the maximum, so the values below it split evenly
  // among the n remainders and the modulo below favours none.
  const std::uint64_t limit = top - top % n;
  std::uint64_t v;
  do {
    v = gen_();
  } while (v >= limit);
  return v % n;
}

double Rng::NormFloat64() {
  std::normal_distribution<double> normal(0.0, 1.0);
  // A fresh distribution on each call, drawing through this Rng's operator(), which the
  // result_type, min and max members make usable here.
  return normal(*this);
}

std::uint64_t OsSeed() {
  std::random_device dev;
  return (static_cast<std::uint64_t>(dev()) << 32) ^ static_cast<std::uint64_t>(dev());
}

SeedSetting ParseSeedSetting(std::string_view text) {
  if (Trim(text).empty()) return {};
  const auto v = ParseSettingWhole(text);
  if (!v) return {std::nullopt, false};
  return {*v, true};
}

Rng RequestRng() {
  const std::string text = GetEnv("AVLO_SEED");
  const SeedSetting s = ParseSeedSetting(text);
  if (!s.valid) Warn("AVLO_SEED is not a whole number from 0 to 18446744073709551615, seeding from the system: " + text);
  return s.seed ? Rng(*s.seed) : Rng();
}

}  // namespace core
