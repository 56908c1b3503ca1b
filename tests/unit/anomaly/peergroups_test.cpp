#include "anomaly/peergroups.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace anomaly::peergroupanalysis;

TEST(PeerGroups, NumericGroupKeepsValuesNearTheCentre) {
  // Centre 22, distances 21 20 19 18 78 of 156: ratios .135 .128 .122 .115 .5.
  const std::vector<double> obs{1, 2, 3, 4, 100};
  EXPECT_EQ(getpeergroupnumber(obs, 5, "amount", 0.2, 3.5, 0.5), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(getpeergroupnumber(obs, 5, "amount", 300, 3.5, 0.5), obs);
  EXPECT_EQ(getpeergroupnumber(obs, 5, "amount", 0.1, 3.5, 0.5), std::vector<double>{});
}

TEST(PeerGroups, NumericGroupDropsZScoreOutliersFirst) {
  std::vector<double> obs(30, 10);
  for (size_t i = 0; i < obs.size(); i += 4) obs[i] = 11;
  obs[25] = 500;
  auto group = getpeergroupnumber(obs, 5, "amount", 300, 3.5, 0.5);
  EXPECT_EQ(group.size(), obs.size() - 1);
  for (double v : group) EXPECT_LE(v, 11);
}

TEST(PeerGroups, RepetitionRatios) {
  // A: 1 - 3/5 = 0.4, B: 0.8, C: 0.8.
  auto r = repetition("A A\tA  B\nC", "city", 0.5);
  EXPECT_EQ(r.counts, (std::map<std::string, int>{{"A", 3}, {"B", 1}, {"C", 1}}));
  EXPECT_EQ(r.group, std::vector<std::string>{"A"});
  EXPECT_TRUE(repetition("", "city", 0.5).group.empty());
}

TEST(PeerGroups, FieldsNeedFlagsAndEnoughValues) {
  FlagsMap flags{{"amount", {"numeric", "300", "5", "3.5", "0.5"}},
                 {"few", {"numeric", "300", "5", "3.5", "0.5"}},
                 {"city", {"string", "0.5"}}};
  NumberFields nums{{"amount", {1, 2, 3, 4, 5}}, {"few", {1, 2, 3, 4}}, {"unflagged", {1, 2, 3, 4, 5, 6}}, {"tiny", {1}}};
  TextFields texts{{"city", {"paris", "", "Paris", "rome", "PARIS"}}, {"name", {"x", "y", "z"}}, {"tag", {"x"}}};
  auto g = Peergroupanalysis(nums, texts, flags);
  // Too few values give an empty group, flagged or not ("tiny", "tag"): it used to
  // be left out when the field had no flags.
  EXPECT_EQ(g.numeric, (NumberFields{{"amount", {1, 2, 3, 4, 5}}, {"few", {}}, {"tiny", {}}}));
  // Empty values are skipped and words upper-cased: PARIS 3 of 4, ROME 1 of 4.
  EXPECT_EQ(g.text, (TextFields{{"city", {"PARIS"}}, {"tag", {}}}));

  auto none = Peergroupanalysis(nums, texts, FlagsMap{});
  EXPECT_TRUE(none.numeric.empty());
  EXPECT_TRUE(none.text.empty());
}

// Regression: (x - c)^2 overflowed beyond about 1e154, every ratio became NaN and
// the values silently dropped out of the group.
TEST(PeerGroups, ValuesNearTheLargestDoubleKeepFiniteRatios) {
  struct Case {
    std::vector<double> values;
    double thresh;
    std::vector<double> group;
  };
  for (const Case& c : std::vector<Case>{
           {{1e200, 1e200, 1e200, 1e200, 3e200}, 0.3, {1e200, 1e200, 1e200, 1e200}},
           // The values' sum overflows: centre 1.12e308, ratios 1/8 (four times) and 1/2.
           {{1e308, 1e308, 1e308, 1e308, 1.6e308}, 0.3, {1e308, 1e308, 1e308, 1e308}},
           // The distances' sum overflows: ratios 1/4 (four times) and 0.
           {{0.8e308, -0.8e308, 0.8e308, -0.8e308, 0}, 0.3, {0.8e308, -0.8e308, 0.8e308, -0.8e308, 0}},
           // Centre -0.2e160: ratios 1/6 for the negatives, 1/4 for the positives.
           {{-1e160, 1e160, -1e160, 1e160, -1e160}, 0.2, {-1e160, -1e160, -1e160}}}) {
    std::vector<double> ratios;
    DistanceRatios(c.values, Centre(c.values), ratios);
    double total = 0;
    for (double r : ratios) {
      EXPECT_TRUE(std::isfinite(r)) << c.values[0];
      total += r;
    }
    EXPECT_NEAR(total, 1, 1e-12) << c.values[0];
    EXPECT_EQ(getpeergroupnumber(c.values, 5, "amount", c.thresh, 3.5, 0.5), c.group) << c.values[0];
  }
  std::vector<double> ratios;
  DistanceRatios(std::vector<double>{7}, 3, ratios);
  EXPECT_EQ(ratios, std::vector<double>{0});
  // t = |x - c| sqrt(n - 1): distances 1 and 3 of two peers share out as 1/4 and 3/4.
  DistanceRatios(std::vector<double>{0, 4}, 1, ratios);
  EXPECT_EQ(ratios, (std::vector<double>{0.25, 0.75}));
}

}  // namespace
