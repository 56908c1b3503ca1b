#include "anomaly/zscore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "anomaly/comparestrings.hpp"

namespace {

TEST(ZScore, WindowMeanIsTheWholeNumberMean) {
  // Window mean (3 + 2 + 1 + 4 + 2) / 5 = 2, deviation 2.7237. The last sample is
  // 3 below 2 (a signal) but only 2.46 below the arithmetic mean 1.46 (none).
  // Sample 5 is far off but lies inside the first window: no signal.
  const std::vector<double> s{-3.7, 2.2, 1.9, 4.4, 2.5, 100, -1.0};
  EXPECT_EQ(anomaly::zscore::ZScore(s, 5, 1, 0.5), (std::vector<int>{0, 0, 0, 0, 0, 0, -1}));
}

// Regression: the window sum was a 64-bit integer and overflowed (undefined
// behaviour) with a lag above 1024 and values of 9e15 or more; values near 2^63,
// as nanosecond time stamps are, were saturated at 9e15 before summing.
TEST(ZScore, WideWindowsOfHugeValues) {
  for (double v : {9.0e15, 1.7e18, 9.2e18}) {
    std::vector<double> s(3000, v);
    s.back() = 0;  // far below the window mean, yet the window deviation is 0: a dip
    const auto signals = anomaly::zscore::ZScore(s, 2000, 3.5, 0.5);
    EXPECT_EQ(signals.back(), -1) << v;
    EXPECT_EQ(std::count(signals.begin(), signals.end(), 0), 2999) << v;
  }
  // Time stamps keep their whole-number mean: a value just below it is no spike.
  const double t = 1.7e18;
  std::vector<double> stamps{t, t, t, t, t, t + 4096};
  EXPECT_EQ(anomaly::zscore::ZScore(stamps, 5, 1, 0.5), (std::vector<int>{0, 0, 0, 0, 0, 0}));
}

TEST(ZScore, FlagsSpikesAndDips) {
  std::vector<double> s(40, 10.0);
  for (size_t i = 0; i < s.size(); ++i) s[i] += (i % 3 == 0) ? 1 : 0;
  s[20] = 60;
  s[30] = -40;
  auto sig = anomaly::zscore::ZScore(s, 5, 3.5, 0.5);
  ASSERT_EQ(sig.size(), s.size());
  EXPECT_EQ(sig[20], 1);
  EXPECT_EQ(sig[30], -1);
  int others = 0;
  for (size_t i = 0; i < sig.size(); ++i)
    if (i != 20 && i != 30) others += sig[i] != 0;
  EXPECT_EQ(others, 0);
}

TEST(ZScore, NoWindowMeansNoOutliers) {
  const std::vector<double> s{1, 2, 300, -400, 5};
  struct Case {
    int lag;
    size_t n;
  } cases[] = {{0, 5}, {-3, 5}, {5, 5}, {9, 5}, {4, 5}, {1, 0}};
  for (const auto& c : cases) {
    auto sig = anomaly::zscore::ZScore(std::span<const double>(s.data(), c.n), c.lag, 0.1, 0.5);
    EXPECT_EQ(sig, std::vector<int>(c.n, 0)) << "lag " << c.lag << " n " << c.n;
  }
}

TEST(ZScore, PopulationStd) {
  const std::vector<double> v{2, 4, 4, 4, 5, 5, 7, 9};
  EXPECT_DOUBLE_EQ(anomaly::zscore::Std(v), 2.0);
  EXPECT_EQ(anomaly::zscore::Std({}), 0.0);
}

TEST(CompareStrings, Cases) {
  struct Case {
    const char* a;
    const char* b;
    float want;
  } cases[] = {{"night", "nacht", 0.25f}, {"a", "b", 0}, {"", "", 1},          {"a", "", 0},
               {"", "xy", 0},            {"ab", "ab", 1}, {"ni ght", "night", 1}, {"a", "ab", 0},
               {"aaaa", "aa", 0.5f},     {"AB", "ab", 0}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(anomaly::comparestrings::CompareTwoStrings(c.a, c.b), c.want) << c.a << "/" << c.b;
}

}  // namespace
