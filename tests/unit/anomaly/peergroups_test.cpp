#include "anomaly/peergroups.hpp"

#include <gtest/gtest.h>

namespace {

using namespace peergroupanalysis;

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
  EXPECT_EQ(g.numeric, (NumberFields{{"amount", {1, 2, 3, 4, 5}}, {"few", {}}}));
  // Empty values are skipped and words upper-cased: PARIS 3 of 4, ROME 1 of 4.
  EXPECT_EQ(g.text, (TextFields{{"city", {"PARIS"}}}));

  auto none = Peergroupanalysis(nums, texts, FlagsMap{});
  EXPECT_TRUE(none.numeric.empty());
  EXPECT_TRUE(none.text.empty());
}

}  // namespace
