/*
 * Checks the seeded generator: every draw stays in its half-open range, one seed repeats its whole
 * stream and its splits, seed texts follow a strict whole-number rule, and RequestRng takes its
 * seed from AVLO_SEED when that parses and seeds from the system otherwise.
 */
#include "core/rng.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "core/settings.hpp"

namespace {

TEST(Rng, DrawsStayInTheirRanges) {
  core::Rng rng(3);
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const double u = rng.Float64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    const double v = rng.Uniform(-2, 5);
    ASSERT_GE(v, -2.0);
    ASSERT_LT(v, 5.0);
    const int k = rng.Intn(7);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 7);
    seen.insert(k);
    ASSERT_GE(rng.Int63(), 0);
  }
  // With seed 3 and 2000 draws, Intn(7) must have produced each of 0 through 6.
  EXPECT_EQ(seen.size(), 7u);
  // A zero or negative bound gives 0 instead of failing, and Uint64n(1) has only 0 to give.
  EXPECT_EQ(rng.Intn(0), 0);
  EXPECT_EQ(rng.Intn(-4LL), 0);
  EXPECT_EQ(rng.Uint64n(1), 0u);
}

TEST(Rng, OneSeedRepeatsAndSplitsAreIndependentButFixed) {
  core::Rng a(42), b(42);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(a(), b());
  // Splits taken in the same order from equal parents must match, while the first and second split
  // of one parent must not.
  core::Rng a1 = a.Split(), a2 = a.Split();
  core::Rng b1 = b.Split(), b2 = b.Split();
  std::vector<double> x1, x2, y1, y2;
  for (int i = 0; i < 20; ++i) {
    x1.push_back(a1.NormFloat64());
    x2.push_back(a2.NormFloat64());
    y1.push_back(b1.NormFloat64());
    y2.push_back(b2.NormFloat64());
  }
  EXPECT_EQ(x1, y1);
  EXPECT_EQ(x2, y2);
  EXPECT_NE(x1, x2);
  // Two system-seeded generators do not repeat each other.
  core::Rng s1, s2;
  EXPECT_NE(s1(), s2());
}

TEST(Rng, SeedSettingText) {
  struct Case {
    const char* text;
    bool valid;
    bool has;
    std::uint64_t seed;
  } cases[] = {
      {"", true, false, 0},          {"  ", true, false, 0},
      {"0", true, true, 0},          {" 17 ", true, true, 17},
      {"18446744073709551615", true, true, 18446744073709551615ULL},
      {"18446744073709551616", false, false, 0},  // one above the largest
      {"-1", false, false, 0},       {"12x", false, false, 0},
      {"+5", true, true, 5},         {"+-5", false, false, 0},
      {"1.5", false, false, 0},      {"abc", false, false, 0},
  };
  // Validity and presence are checked separately: blank text is valid but carries no seed, while
  // rejected text is invalid and carries none either.
  for (const auto& c : cases) {
    const auto s = core::ParseSeedSetting(c.text);
    EXPECT_EQ(s.valid, c.valid) << c.text;
    EXPECT_EQ(s.seed.has_value(), c.has) << c.text;
    if (c.has) {
      EXPECT_EQ(*s.seed, c.seed) << c.text;
    }
  }
}

TEST(Rng, RequestGeneratorFollowsTheSetting) {
  // Each RequestRng restarts from the set seed, so a, b and c all open with what Rng(99) opens
  // with.
  core::SetEnv("AVLO_SEED", "99", true);
  core::Rng a = core::RequestRng(), b = core::RequestRng();
  EXPECT_EQ(a(), b());
  core::Rng fixed(99);
  core::Rng c = core::RequestRng();
  EXPECT_EQ(c(), fixed());
  core::SetEnv("AVLO_SEED", "", true);
  core::Rng d = core::RequestRng(), e = core::RequestRng();
  EXPECT_NE(d(), e());
  core::SetEnv("AVLO_SEED", "not a number", true);
  core::Rng f = core::RequestRng(), g = core::RequestRng();
  EXPECT_NE(f(), g());
  ::unsetenv("AVLO_SEED");
}

}  // namespace
