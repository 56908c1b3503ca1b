#include "core/numparse.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <string>

#include "core/text.hpp"

namespace core {

std::optional<double> ParseDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

double ParseDoubleOr0(std::string_view text) { return ParseDouble(text).value_or(0.0); }

double ParseFiniteOr0(std::string_view text) {
  auto v = ParseDouble(text);
  return v && std::isfinite(*v) ? *v : 0.0;
}

double ParseCFiniteOr0(std::string_view text) {
  const std::string t(text);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(v)) return 0;
  return v;
}

double ParseLeadingOr0(std::string_view text) { return std::strtod(std::string(text).c_str(), nullptr); }

std::optional<long long> ParseWholeInteger(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> ParseSettingWhole(std::string_view s) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // from_chars takes no sign for an unsigned value, so "+-1" and "-1" end here.
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

long long ParseCIntegerOr0(std::string_view text) {
  const std::string t(text);
  char* end = nullptr;
  const long long v = std::strtoll(t.c_str(), &end, 10);
  return !t.empty() && *end == '\0' ? v : 0;
}

std::optional<double> ParseFiniteDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  // Only digits, one point, signs and an exponent: from_chars would also take
  // "inf", "nan" and hexadecimal digits.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::expected<double, CellRefusal> ParseDataCell(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s = {};
  }
  double out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (!s.empty() && ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(out)) return out;
  const bool number = !s.empty() && ptr == s.data() + s.size() && ec != std::errc::invalid_argument;
  if (number && ec == std::errc::result_out_of_range) {
    // Too small for a double reads as 0 (or the nearest subnormal); too large is refused.
    out = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isfinite(out)) return out;
  }
  return std::unexpected(number ? CellRefusal::NotFinite : CellRefusal::NotANumber);
}

std::vector<double> ParseInputs(std::string_view inputdata) {
  std::vector<double> out;
  for (std::string_view piece : Split(inputdata, ',')) out.push_back(ParseDoubleOr0(piece));
  return out;
}

namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// RoundTrip by arithmetic: k, the integer nearest to v * 10^decimals (ties to
// even, as the printed text rounds), and k / 10^decimals, which is the double
// nearest to the text "k with the decimals" as reading it gives. False when
// the product is too large for the integers to be exact.
bool RoundTripExact(double v, int decimals, double& out) {
  if (decimals < 0 || decimals >= static_cast<int>(std::size(kPowersOfTen))) return false;
  const double scale = kPowersOfTen[decimals];
  const double p = v * scale;
  if (!(std::fabs(p) < 0x1p52)) return false;
  const double err = std::fma(v, scale, -p);  // v * scale is exactly p + err
  double k = std::rint(p);                    // p's nearest integer, ties to even
  const double d = p - k;                     // exact: k is next to p
  // Only a p halfway between two integers can sit on the other side of the
  // half than the exact product; below the half, err is too small to cross it.
  if (d == 0.5 && err > 0) k += 1;
  if (d == -0.5 && err < 0) k -= 1;
  out = k == 0 ? std::copysign(0.0, v) : k / scale;  // "-0.000" reads as -0
  return true;
}

}  // namespace

double RoundTrip(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  if (double exact; RoundTripExact(v, decimals, exact)) return exact;
  char buf[400];
  auto w = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (w.ec != std::errc()) return v;
  double out = 0;
  std::from_chars(buf, w.ptr, out);
  return out;
}

}  // namespace core
