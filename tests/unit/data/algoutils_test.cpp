/*
 * Checks the numeric helpers behind training and prediction: min-max scaling whose bounds travel
 * as "min:max" text so later rows and single points scale the same way as the training rows, logs,
 * population deviation, rounding, forecast accuracy scores, the two guards that pull implausible
 * predictions back to the mean, and the seeded random lists.
 */
#include "data/algoutils.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

using data::algoutils::Cols;
using data::algoutils::Rows;

TEST(AlgorithmKey, BaseNameWithoutExtension) {
  // Only the last extension is dropped before "_json" is added; a name with no extension is kept
  // whole.
  EXPECT_EQ(data::algoutils::AlgorithmKey("/data/plant/sales.csv"), "sales_json");
  EXPECT_EQ(data::algoutils::AlgorithmKey("a.b.csv"), "a.b_json");
  EXPECT_EQ(data::algoutils::AlgorithmKey("/x/noext"), "noext_json");
}

TEST(NormalizeBetween01, RowsScaledPerColumnWithThreeDecimalText) {
  // Each column scales as (x - min) / (max - min); the constant column of 5s scales to 0, and in
  // the third column 0 gives (0 + 3.25) / 10.375.
  auto [text, rows] = data::algoutils::NormalizeBetween01({{0, 5, -3.25}, {12.5, 5, 7.125}, {6.25, 5, 0}});
  EXPECT_EQ(text, "0.000:12.500,5.000:5.000,-3.250:7.125");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(rows[1], (std::vector<double>{1, 0, 1}));
  EXPECT_DOUBLE_EQ(rows[2][0], 0.5);
  EXPECT_DOUBLE_EQ(rows[2][2], 3.25 / 10.375);
  auto empty = data::algoutils::NormalizeBetween01({});
  EXPECT_EQ(empty.first, "");
  EXPECT_TRUE(empty.second.empty());
}

TEST(NormalizeBetween01, ColumnsGiveSameTextAsRows) {
  auto [text, cols] = data::algoutils::NormalizeBetween01Cols({{0, 12.5, 6.25}, {-3.25, 7.125, 0}});
  EXPECT_EQ(text, "0.000:12.500,-3.250:7.125");
  EXPECT_EQ(cols[0], (std::vector<double>{0, 1, 0.5}));
}

// A range that vanishes at three decimals keeps the digits it needs, so the test
// rows and later predictions, scaled from the text, scale like the training rows.
TEST(NormalizeBetween01, TinyRangesKeepTheirDigits) {
  const data::algoutils::Rows rows{{0.00001, 3, 0.0004}, {0.0004, 3, 0.0004}, {0.0002, 3.0004, 0.0004}};
  // At three decimals 0.00001 and 0.0004 would both print 0.000, and 3 and 3.0004 would both print
  // 3.000, so those pairs keep enough digits to stay apart.
  auto [text, scaled] = data::algoutils::NormalizeBetween01(rows);
  // A constant column keeps its three-decimal pair.
  EXPECT_EQ(text, "0.00001:0.0004,3:3.0004,0.000:0.000") << text;
  // Rescaling the same rows from the text must reproduce the first scaling to within 1e-9, so the
  // text carries the bounds faithfully.
  auto again = data::algoutils::ScaleRowsWithMinMax(rows, text);
  for (size_t r = 0; r < rows.size(); ++r)
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(again[r][c], scaled[r][c], 1e-9) << r << "," << c;
  EXPECT_NEAR(again[2][0], (0.0002 - 0.00001) / (0.0004 - 0.00001), 1e-12);
  auto cols = data::algoutils::NormalizeBetween01Cols({{0.00001, 0.0004, 0.0002}});
  EXPECT_EQ(cols.first, "0.00001:0.0004");
}

TEST(NormalizeBetween01PointMinMax, ScalesWithRecordedTextOrReturnsInput) {
  // 6.25 in 0..12.5 gives 0.5, 0 in -3.25..7.125 gives 3.25 / 10.375, and 3 against the constant
  // 3:3 gives 0.
  auto v = data::algoutils::NormalizeBetween01PointMinMax({6.25, 0, 3}, "0.000:12.500,-3.250:7.125,3:3");
  EXPECT_EQ(v, (std::vector<double>{0.5, 3.25 / 10.375, 0}));
  // Mismatched and malformed texts leave the inputs alone.
  EXPECT_EQ(data::algoutils::NormalizeBetween01PointMinMax({1, 2}, "0:1"), (std::vector<double>{1, 2}));
  EXPECT_EQ(data::algoutils::NormalizeBetween01PointMinMax({1, 2}, "0:1,5"), (std::vector<double>{1, 2}));
  // Only the first value of each column counts.
  auto c = data::algoutils::NormalizeBetween01PointMinMaxCols({{5, 99}, {2}}, "0:10,0:4");
  // 5 / 10 and 2 / 4 both give 0.5; the 99 is never read.
  EXPECT_EQ(c, (Cols{{0.5}, {0.5}}));
}

TEST(ScaleWithMinMax, TestRowsUseTrainingBounds) {
  auto [text, train] = data::algoutils::NormalizeBetween01({{0, 10}, {10, 20}});
  // Values beyond the training bounds are not clipped: 20 against 0..10 and 30 against 10..20 both
  // scale to 2.
  auto test = data::algoutils::ScaleRowsWithMinMax({{5, 30}, {20, 10}}, text);
  EXPECT_EQ(test, (Rows{{0.5, 2}, {2, 0}}));
  auto cols = data::algoutils::ScaleColsWithMinMax({{5, 20}, {30, 10}}, text);
  EXPECT_EQ(cols, (Cols{{0.5, 2}, {2, 0}}));
}

TEST(Dolog, NonPositiveValueEmptiesResult) {
  auto v = data::algoutils::Dolog({1, std::exp(2.0)});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_DOUBLE_EQ(v[1], 2);
  EXPECT_TRUE(data::algoutils::Dolog({1, 0}).empty());
  EXPECT_TRUE(data::algoutils::Dolog({-1}).empty());
  // The column form reads only each column's first value: the -5 is dropped, while a first value
  // of 0 empties the result.
  EXPECT_EQ(data::algoutils::DologCols({{1, -5}, {std::exp(1.0)}}), (Cols{{0}, {1}}));
  EXPECT_TRUE(data::algoutils::DologCols({{1}, {0}}).empty());
}

TEST(GetStd, PopulationDeviation) {
  const std::vector<double> v{2, 4, 4, 4, 5, 5, 7, 9};
  // Mean 5, squared deviations summing to 32, 32 / 8 = 4 and a square root of 2; dividing by the
  // count rather than count - 1 is what gives exactly 2.
  EXPECT_DOUBLE_EQ(data::algoutils::GetStd(v), 2.0);
  EXPECT_EQ(data::algoutils::GetStd(std::vector<double>{}), 0.0);
}

TEST(ToFixed, HalvesAwayFromZero) {
  struct Case {
    double num;
    int prec;
    double want;
  };
  for (Case c : {Case{2.345, 2, 2.35}, Case{-2.5, 0, -3}, Case{2.5, 0, 3}, Case{0.9166, 3, 0.917},
                 Case{-0.0005, 3, -0.001}, Case{1.0004, 3, 1}, Case{1.0006, 3, 1.001}}) {
    EXPECT_DOUBLE_EQ(data::algoutils::ToFixed(c.num, c.prec), c.want) << c.num;
  }
}

TEST(Forecastaccuracy, WorkedExample) {
  // Both points score 1 - |error| / truth = 0.9; the expected mapemean equals 1 - |14.5 - 15| / 15
  // from the means, and mapestd equals 1 - |3.5 - 5| / 5 from the population deviations.
  auto a = data::algoutils::Forecastaccuracy(std::vector<double>{10, 20}, std::vector<double>{11, 18}, 0.8);
  EXPECT_DOUBLE_EQ(a.accuracy, 0.9);
  EXPECT_DOUBLE_EQ(a.mapemean, 1 - 0.5 / 15);
  EXPECT_DOUBLE_EQ(a.mapestd, 0.7);
}

TEST(Forecastaccuracy, NoUsableModel) {
  const std::vector<double> e;
  struct Case {
    std::vector<double> t, p;
  };
  for (const Case& c : {Case{{}, {1, 2}}, Case{{1, 2}, {}},
                        Case{{10, 20}, {15, 15}},        // constant predictions
                        Case{{10, 20}, {14.99, 14.99}},
                        Case{{0, 0}, {1, 2}},            // nothing to count
                        Case{{10, 20}, {100, -100}}}) {  // every point accuracy below 0
    // Every failing case gives the same sentinel triple rather than a partial score.
    auto a = data::algoutils::Forecastaccuracy(c.t, c.p, 0.8);
    EXPECT_EQ(a.accuracy, -9999999999.0);
    EXPECT_EQ(a.mapemean, -1);
    EXPECT_EQ(a.mapestd, -1);
  }
}

TEST(Forecastaccuracy, ZeroTruthsSkippedAndZeroMeanOrSpread) {
  // The zero truth is skipped and both remaining points score 1 - 1 / 5 = 0.8; b has no spread in
  // its truths and c a truth mean of 0, and in each that score comes out 0.
  auto a = data::algoutils::Forecastaccuracy(std::vector<double>{0, 5, 5}, std::vector<double>{1, 4, 6}, 0.5);
  EXPECT_DOUBLE_EQ(a.accuracy, 0.8);
  auto b = data::algoutils::Forecastaccuracy(std::vector<double>{5, 5}, std::vector<double>{4, 5}, 0.5);
  EXPECT_EQ(b.mapestd, 0.0);
  auto c = data::algoutils::Forecastaccuracy(std::vector<double>{-5, 5}, std::vector<double>{-4, 5}, 0.5);
  EXPECT_EQ(c.mapemean, 0.0);
}

TEST(Checkprediction, BandAndNearness) {
  struct Case {
    double mp, m, s, want;
  };
  // With mean 10 and deviation 2 the rows bracket the band: 6.9 and 13.5 stay, 6.8 and 13.7 become
  // 10; a mean of -999 comes back unchanged whatever the prediction, and a NaN prediction stays
  // NaN.
  const Case cases[] = {
      {6.9, 10, 2, 6.9}, {13.5, 10, 2, 13.5}, {6.8, 10, 2, 10}, {13.7, 10, 2, 10},
      {30, 10, 2, 10},   {9, 10, 2, 9},       {-30, 10, 2, 10},  // at -3m
      {5, -999, 1, -999}, {-5000, -999, 1, -999},                // statistics not read
      // Mean 0: no "3 x mean" step, the band -1.2 s .. 1.2 s decides.
      {5, 0, 1, 0},       {-5, 0, 1, 0},       {0.5, 0, 1, 0.5},  {-1.1, 0, 1, -1.1}, {1.25, 0, 1, 1.25},
      // Negative mean: far means |mp| >= 3 |m|; the band is m -/+ 1.2 s.
      {-1, -2, 1, -1},    {-2.5, -2, 1, -2.5}, {-7, -2, 1, -2},   {6, -2, 1, -2},     {-10, -2, 1, -2},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(data::algoutils::Checkprediction(c.mp, c.m, c.s), c.want) << c.mp;
  EXPECT_TRUE(std::isnan(data::algoutils::Checkprediction(std::nan(""), 10, 2)));
}

TEST(GuardTestPrediction, FarPredictionsBecomeTheMeanOnlyWhenTheMeanOutweighsTheSpread) {
  struct Case {
    double p, m, s, want;
  };
  // A negative mean is measured by its size: -300 against -100 scores 1 - 200 / 100 = -1 and
  // becomes -100, while -150 scores 0.5 and stays.
  const Case cases[] = {
      {-50, 20, 5, 20},   // 1 - |20 + 50| / 20 < 0
      {-50, 20, 19.9, 20},
      {40, 20, 5, 20},    // exactly 0 counts as implausible
      {39, 20, 5, 39},
      {-50, 20, 25, -50},  // |mean| below the deviation: kept
      {3, 0.5, 10, 3},     // mean near 0 against a wide spread
      {3, 0, 1, 3},        // mean 0
      {-300, -100, 20, -100},
      {-150, -100, 20, -150},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(data::algoutils::GuardTestPrediction(c.p, c.m, c.s), c.want) << c.p << " " << c.s;
}

TEST(RandomLists, RangesAndPermutations) {
  core::Rng rng(7);
  auto f = data::algoutils::RandFloats(-2, 3, 1000, rng);
  ASSERT_EQ(f.size(), 1000u);
  for (double v : f) {
    EXPECT_GE(v, -2);
    EXPECT_LT(v, 3);
  }
  EXPECT_GT(std::set<double>(f.begin(), f.end()).size(), 990u);
  auto p = data::algoutils::RandInts(3, 12, rng);
  std::set<long long> s(p.begin(), p.end());
  EXPECT_EQ(s, (std::set<long long>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // With seed 7 the permutation of 3..12 is not left in order; both ends of the range are
  // included.
  EXPECT_NE(p, (std::vector<long long>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  std::set<long long> singles;
  for (int i = 0; i < 100; ++i) singles.insert(data::algoutils::RandIntsSingle(1, 3, rng));
  EXPECT_EQ(singles, (std::set<long long>{1, 2, 3}));
  // Reversed bounds give an empty list and, for a single draw, the lower bound.
  EXPECT_TRUE(data::algoutils::RandInts(5, 4, rng).empty());
  EXPECT_EQ(data::algoutils::RandIntsSingle(5, 4, rng), 5);
}

TEST(RandomLists, OneSeedGivesTheSameLists) {
  core::Rng a(11), b(11);
  EXPECT_EQ(data::algoutils::RandFloats(0, 1, 50, a), data::algoutils::RandFloats(0, 1, 50, b));
  EXPECT_EQ(data::algoutils::RandInts(0, 30, a), data::algoutils::RandInts(0, 30, b));
  core::Rng c(12);
  // a has already been drawn from above, so this compares later seed-11 draws with the first
  // seed-12 draws.
  EXPECT_NE(data::algoutils::RandFloats(0, 1, 50, a), data::algoutils::RandFloats(0, 1, 50, c));
}

}  // namespace
