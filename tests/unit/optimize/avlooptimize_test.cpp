/*
 * Exercises the avlooptimize helpers on a small StatsDoc. checkconstraints applies name:min:max
 * items to a variable's constraint bounds, and Bounds turns a constraint type into a drawing
 * range. Generatevars draws columns within those ranges and writes the ranges back into the
 * document, and StatsJson serializes the document. Readcsv and Getstats build such a document from
 * a CSV file. The cases pin down the parsing quirks and the exact arithmetic of each constraint
 * type.
 */
#include "optimize/avlooptimize.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using optimize::avlooptimize::StatsDoc;
using optimize::avlooptimize::VarStats;

StatsDoc Doc() {
  StatsDoc d;
  // Field order, as StatsJson below shows: name, mean, min, max, std, then constraint min and max.
  // Each variable here starts with constraints equal to its min and max.
  d.vars = {VarStats{"x1", 1, 0, 10, 2, 0, 10}, VarStats{"x2", 5, 10, 20, 1, 10, 20},
            VarStats{"x3", 0, -1, 1, 0.5, -1, 1}};
  return d;
}

TEST(Checkconstraints, ItemRules) {
  struct Case {
    const char* list;
    double x1min, x1max, x2min, x2max;
  } cases[] = {
      {"x1:none:5,x2:2:", 0, 5, 2, 20},  // only the named sides
      {"x3:1", 0, 10, 10, 20},           // two parts: ignored
      {"Best", 0, 10, 10, 20},           // no ":" at all
      {"x1:1:2:3", 0, 10, 10, 20},       // four parts: ignored
      {"nosuch:1:2", 0, 10, 10, 20},     // unknown name
      {"x1:abc:7", 0, 7, 10, 20},        // unparsable value counts as 0
      {"x2:-3.5:4e1", 0, 10, -3.5, 40},
  };
  // Every case starts from a fresh Doc, so items from an earlier case do not carry over.
  for (const auto& c : cases) {
    auto d = Doc();
    optimize::avlooptimize::checkconstraints(c.list, d);
    EXPECT_EQ(d.vars[0].cmin, c.x1min) << c.list;
    EXPECT_EQ(d.vars[0].cmax, c.x1max) << c.list;
    EXPECT_EQ(d.vars[1].cmin, c.x2min) << c.list;
    EXPECT_EQ(d.vars[1].cmax, c.x2max) << c.list;
  }
}

TEST(Bounds, ConstraintTypes) {
  VarStats v{"x", 15, 10, 20, 2, 10, 20};
  struct Case {
    int type;
    double stretch, optimum, lo, hi;
    bool draws;
  } cases[] = {
      {1, 0, 0, 10, 20, true},   {2, 0, 0, 8, 22, true},     {3, 50, 0, 5, 30, true},
      {3, 0, 0, 10, 20, true},   {4, 10, 200, 180, 220, true}, {5, 0, 0, 0, 0, false},
  };
  // Worked values with min 10, max 20, std 2. Type 2 widens by one std, giving 8 and 22. Type 3
  // with stretch 50 moves min down and max up by 50 %, giving 5 and 30, and stretch 0 leaves 10
  // and 20. Type 4 with stretch 10 takes 10 % either side of the optimum 200, giving 180 and 220.
  // Type 5 draws nothing.
  for (const auto& c : cases) {
    double lo = 0, hi = 0;
    EXPECT_EQ(optimize::avlooptimize::Bounds(v, c.type, c.stretch, c.optimum, lo, hi), c.draws) << c.type;
    if (!c.draws) continue;
    EXPECT_DOUBLE_EQ(lo, c.lo) << c.type;
    EXPECT_DOUBLE_EQ(hi, c.hi) << c.type;
  }
  VarStats w{"y", 5, 0, 10, 2, 0, 10};
  double lo, hi;
  // With min 0 the std still widens below zero: 0 − 2 and 10 + 2.
  optimize::avlooptimize::Bounds(w, 2, 0, 0, lo, hi);
  EXPECT_EQ(lo, -2);
  EXPECT_EQ(hi, 12);
}

TEST(Generatevars, DrawsInsideBoundsAndRecordsThem) {
  core::Rng rng(3);
  auto d = Doc();
  // Type 4, stretch 10, one optimum per variable.
  auto cols = optimize::avlooptimize::Generatevars(d, 4, 10, 2000, {200, 10, -5}, rng);
  ASSERT_EQ(cols.size(), 3u);
  for (double x : cols[0]) {
    EXPECT_GE(x, 180);
    EXPECT_LE(x, 220);
  }
  // The type 4 range around the optimum 200 is written back as the variable's constraint bounds,
  // 180 and 220.
  EXPECT_EQ(d.vars[0].cmin, 180);
  EXPECT_EQ(d.vars[0].cmax, 220);
  EXPECT_EQ(d.vars[2].cmin, -4.5);  // a negative optimum gives reversed bounds, as computed
  EXPECT_EQ(d.vars[2].cmax, -5.5);
  // Type 5 draws nothing, so every returned column is empty, even with no optimums given.
  auto none = optimize::avlooptimize::Generatevars(d, 5, 0, 10, {}, rng);
  for (auto& c : none) EXPECT_TRUE(c.empty());
}

TEST(StatsJson, NameOrderShortestNumbers) {
  StatsDoc d;
  d.vars = {VarStats{"a<b", 1.5, 0, 10, 2.25, -1, 7}};
  // Keys are in name order, numbers are in shortest form (7, not 7.0), and '<' is escaped as a
  // Unicode escape.
  EXPECT_EQ(optimize::avlooptimize::StatsJson(d),
            R"({"Constraints":[{"Max":7,"Min":-1,"Variable":"a\u003cb"}],)"
            R"("DescriptiveStats":[{"Max":10,"Mean":1.5,"Min":0,"STD":2.25,"Variable":"a\u003cb"}]})");
}

TEST(ReadcsvGetstats, DropsDependentAndLabelColumns) {
  // The process id in the file name keeps test processes that run at the same time apart.
  auto path = std::filesystem::temp_directory_path() / ("avlo_opt_" + std::to_string(::getpid()) + ".csv");
  std::ofstream(path) << "Date,a,Y,b\n2024-01-01,1,100,10\n2024-01-02,3,200,x\n";
  auto rows = optimize::avlooptimize::Readcsv(path.string(), "Y");
  ASSERT_TRUE(rows);
  // The first row holds the kept column names: Date and the dependent Y are gone.
  ASSERT_EQ((*rows)[0], (std::vector<std::string>{"a", "b"}));
  auto doc = optimize::avlooptimize::Getstats(*rows);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->vars.size(), 2u);
  // Column a holds 1 and 3: mean 2, and std 1 in the population form, where the sample form would
  // give about 1.41.
  EXPECT_EQ(doc->vars[0].mean, 2);
  EXPECT_EQ(doc->vars[0].std, 1);
  EXPECT_EQ(doc->vars[1].min, 0);  // "x" counts as 0
  EXPECT_EQ(doc->vars[1].max, 10);
  // A header without data rows, or records holding only the dependent column, are errors.
  std::ofstream(path) << "Date,a,Y\n";
  EXPECT_FALSE(optimize::avlooptimize::Getstats(*optimize::avlooptimize::Readcsv(path.string(), "Y")));
  std::ofstream(path) << "Y\n1\n2\n";
  EXPECT_FALSE(optimize::avlooptimize::Getstats(*optimize::avlooptimize::Readcsv(path.string(), "Y")));
  // Once the file is gone, Readcsv itself fails.
  std::filesystem::remove(path);
  EXPECT_FALSE(optimize::avlooptimize::Readcsv(path.string(), "Y"));
}

TEST(Generatevars, OneSeedGivesTheSameDraws) {
  core::Rng a(9), b(9), c(10);
  auto d1 = Doc(), d2 = Doc(), d3 = Doc();
  const auto x = optimize::avlooptimize::Generatevars(d1, 4, 10, 50, {200, 10, -5}, a);
  EXPECT_EQ(x, optimize::avlooptimize::Generatevars(d2, 4, 10, 50, {200, 10, -5}, b));
  EXPECT_NE(x, optimize::avlooptimize::Generatevars(d3, 4, 10, 50, {200, 10, -5}, c));
  // Drawn into columns used before (longer, more of them), the same draws.
  core::Rng e(9);
  auto d4 = Doc();
  // Seven columns of 80 values, all 1.5, are more and longer than the three columns of 50 that the
  // call produces.
  std::vector<std::vector<double>> used(7, std::vector<double>(80, 1.5));
  optimize::avlooptimize::Generatevars(d4, 4, 10, 50, {200, 10, -5}, e, used);
  // After the call the reused columns have exactly the shape and values of a fresh result.
  EXPECT_EQ(used, x);
}

}  // namespace
