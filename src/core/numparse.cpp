#include "core/numparse.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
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

double RoundTrip(double v, int decimals) {
  if (!std::isfinite(v)) return v;
  char buf[400];
  auto w = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (w.ec != std::errc()) return v;
  double out = 0;
  std::from_chars(buf, w.ptr, out);
  return out;
}

}  // namespace core
