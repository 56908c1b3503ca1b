/*
 * Checks how core::ConsoleList and core::ConsoleRows print number lists under the summary_lists
 * limit. With it off, a list prints exactly as FormatList gives it. With it on, a list of more
 * than twenty values keeps its first ten and last five around a count, and ConsoleRows cuts by
 * rows the same way, then cuts each row by values.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/console.hpp"
#include "core/limits.hpp"
#include "core/numfmt.hpp"

namespace {

// Returns the values 1 to n in order, so n = 21 gives 1 through 21 and n = 0 gives an empty list.
std::vector<double> Count(int n) {
  std::vector<double> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 1.0);
  return v;
}

class ConsoleLists : public ::testing::Test {
 protected:
  void Use(bool summary) {
    core::Limits l = core::limits();
    l.summary_lists = summary;
    core::SetLimits(l);
  }
  // Summary lists are turned off after every test because the limits set through core::SetLimits
  // outlive the test that set them.
  void TearDown() override { Use(false); }
};

TEST_F(ConsoleLists, FullPrintsEveryValueAsFormatList) {
  Use(false);
  const auto v = Count(25);
  EXPECT_EQ(core::ConsoleList(v), core::FormatList(v));
}

TEST_F(ConsoleLists, SummaryCutsOnlyListsOfMoreThanTwenty) {
  Use(true);
  struct Case {
    int n;
    std::string want;
  };
  const Case cases[] = {
      {0, "[]"},
      {20, core::FormatList(Count(20))},
      {21, "[1 2 3 4 5 6 7 8 9 10 \u2026(21 values)\u2026 17 18 19 20 21]"},
      {20000, "[1 2 3 4 5 6 7 8 9 10 \u2026(20000 values)\u2026 19996 19997 19998 19999 20000]"},
  };
  // For n = 21, the values 1 to 10, the count and 17 to 21 are printed; n = 20 is one short of a
  // cut and prints whole.
  for (const auto& c : cases) EXPECT_EQ(core::ConsoleList(Count(c.n)), c.want) << c.n;
}

TEST_F(ConsoleLists, RowsAreCutByRowsAndEachRowByValues) {
  Use(true);
  std::vector<std::vector<double>> rows(22, std::vector<double>{0.5, 1});
  rows[0] = Count(21);
  const std::string got = core::ConsoleRows(rows);
  // rfind starting at position 0 can only match at the start, so this checks that the text begins
  // with the cut first row followed by the second row.
  EXPECT_EQ(got.rfind("[[1 2 3 4 5 6 7 8 9 10 \u2026(21 values)\u2026 17 18 19 20 21] [0.5 1]", 0), 0u) << got;
  EXPECT_NE(got.find("[0.5 1] \u2026(22 values)\u2026 [0.5 1]"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("[0.5 1]]")) << got;
}

}  // namespace
