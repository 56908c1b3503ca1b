#include "core/numparse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>

#include "core/numfmt.hpp"
#include "core/text.hpp"

namespace {

TEST(NumParse, Rules) {
  struct Case {
    const char* text;
    std::optional<double> strict;
    double or0, finite_or0, c_finite_or0;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1.5", 1.5, 1.5, 1.5, 1.5},
      {"+2", 2, 2, 2, 2},
      {"-3e2", -300, -300, -300, -300},
      {"", std::nullopt, 0, 0, 0},
      {"abc", std::nullopt, 0, 0, 0},
      {"1,5", std::nullopt, 0, 0, 0},
      {" 4", std::nullopt, 0, 0, 4},  // only the C rule skips leading blanks
      {"++1", std::nullopt, 0, 0, 0},
      {"inf", inf, inf, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(core::ParseDouble(c.text), c.strict);
    EXPECT_EQ(core::ParseDoubleOr0(c.text), c.or0);
    EXPECT_EQ(core::ParseFiniteOr0(c.text), c.finite_or0);
    EXPECT_EQ(core::ParseCFiniteOr0(c.text), c.c_finite_or0);
  }
  EXPECT_TRUE(std::isnan(*core::ParseDouble("nan")));
  EXPECT_EQ(core::ParseInputs("1,abc,3"), (std::vector<double>{1, 0, 3}));
  EXPECT_EQ(core::ParseInputs(""), (std::vector<double>{0}));
}

// The data-cell rule is stricter than ParseDouble about signs and blanks and
// tells a number that is not finite from a text that is no number.
TEST(NumParse, DataCell) {
  using core::CellRefusal;
  EXPECT_EQ(core::ParseDataCell("+1e3"), 1000.0);
  EXPECT_EQ(core::ParseDataCell("1e-400"), 0.0);
  EXPECT_TRUE(core::ParseDouble("+-1"));
  for (const char* no : {"+-1", "++1", "", " 1", "abc", "0x1"})
    EXPECT_EQ(core::ParseDataCell(no), std::unexpected(CellRefusal::NotANumber)) << no;
  for (const char* nf : {"inf", "+nan", "-Infinity", "1e999"})
    EXPECT_EQ(core::ParseDataCell(nf), std::unexpected(CellRefusal::NotFinite)) << nf;
}

// The anomaly engine's rule: plain decimal or exponent forms, finite, nothing
// a double cannot hold (a value too small is refused, where a data cell reads 0).
TEST(NumParse, FiniteDecimal) {
  EXPECT_EQ(core::ParseFiniteDecimal(".5"), 0.5);
  EXPECT_EQ(core::ParseFiniteDecimal("+2"), 2.0);
  EXPECT_EQ(core::ParseFiniteDecimal("-1e3"), -1000.0);
  for (const char* bad : {"", "+", "+-1", "1,5", " 1", "nan", "inf", "1e400", "1e-400", "0x1p3", "1..2"})
    EXPECT_FALSE(core::ParseFiniteDecimal(bad)) << bad;
}

// The C library's leading number: blanks before it and text after it are
// allowed; no number at the start reads as 0.
TEST(NumParse, LeadingOr0) {
  EXPECT_EQ(core::ParseLeadingOr0(" 0.25"), 0.25);
  EXPECT_EQ(core::ParseLeadingOr0("0.1234\tvalid"), 0.1234);
  EXPECT_EQ(core::ParseLeadingOr0("12abc"), 12.0);
  EXPECT_EQ(core::ParseLeadingOr0("abc"), 0.0);
  EXPECT_EQ(core::ParseLeadingOr0(""), 0.0);
  EXPECT_TRUE(std::isinf(core::ParseLeadingOr0("inf")));
}

// Query-form integers and command-line numbers: the whole text, an optional "+"
// (not before "-"), nothing beyond long long.
TEST(NumParse, WholeInteger) {
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"42", 42},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", -9223372036854775807LL - 1},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"12ab", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(core::ParseWholeInteger(text), want) << text;
}

TEST(NumParse, SettingWhole) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"30", 30},
      {" 30\t", 30},
      {"+30", 30},
      {" +0 ", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"3 0", std::nullopt},
      {"30s", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(core::ParseSettingWhole(text), want) << text;
}

// Counts and positions in broker messages: the C library's whole-text integer, 0 otherwise.
TEST(NumParse, CIntegerOr0) {
  const std::pair<const char*, long long> cases[] = {
      {"42", 42},  {" -7", -7}, {"+3", 3}, {"", 0}, {"4 ", 0}, {"1.5", 0}, {"abc", 0}, {"0x10", 0},
      {"99999999999999999999", 9223372036854775807LL}, {"-99999999999999999999", -9223372036854775807LL - 1}};
  for (const auto& [text, want] : cases) EXPECT_EQ(core::ParseCIntegerOr0(text), want) << text;
}

TEST(NumParse, RoundTripEqualsPrintingAndReading) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-1000, 1000);
  for (int i = 0; i < 20000; ++i) {
    const double v = i % 3 == 0 ? std::round(u(gen) * 1000) / 1000 + 0.0005 : u(gen);
    for (int decimals : {3, 5, 6}) {
      const double want = *core::ParseDouble(core::FormatFixed(v, decimals));
      ASSERT_EQ(core::RoundTrip(v, decimals), want) << v << " " << decimals;
    }
  }
  EXPECT_TRUE(std::isnan(core::RoundTrip(std::nan(""), 3)));
}

// Exact halves (dyadic values whose last printed digit is a 5 and nothing
// after), the sign of a zero, values whose product with the power of ten
// rounds onto a half, and values too large for the arithmetic route.
TEST(NumParse, RoundTripHalvesZerosAndLargeValuesEqualPrintingAndReading) {
  const double cases[] = {0.0625,  0.1875,  -0.0625, 2.5,     3.5,      -2.5,    0.5,    1.0625,
                          -0.0004, 0.0004,  -0.0,    0.0,     1e-300,   -1e-300, 0.0005, 0.0015,
                          1.0005,  2.0005,  1234.5675, 9e12,  4.5e12 + 0.5, 1e16, -3e17, 1.7976931348623157e308,
                          std::nextafter(0.0625, 1.0), std::nextafter(0.0625, 0.0), 4503599627370.4995};
  for (double v : cases) {
    for (int decimals : {0, 1, 3, 4, 6, 15, 16}) {
      const double want = *core::ParseDouble(core::FormatFixed(v, decimals));
      const double got = core::RoundTrip(v, decimals);
      ASSERT_EQ(got, want) << v << " " << decimals;
      ASSERT_EQ(std::signbit(got), std::signbit(want)) << v << " " << decimals;
    }
  }
}

TEST(Text, SplitJoinTrim) {
  EXPECT_EQ(core::Split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(core::Split("", ','), (std::vector<std::string_view>{""}));
  EXPECT_EQ(core::Split("x:", ':'), (std::vector<std::string_view>{"x", ""}));
  const std::vector<std::string> parts{"Date", "a", "b"};
  EXPECT_EQ(core::Join(parts, ','), "Date,a,b");
  EXPECT_EQ(core::Join({}, ','), "");
  EXPECT_EQ(core::Trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(core::Trim("   "), "");
}

}  // namespace
