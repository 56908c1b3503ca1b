#include "core/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace core {
namespace {

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Shortest round-trip digits in scientific form, e.g. "1.2345e+06".
std::string Scientific(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

int DecimalExponent(const std::string& sci) {
  auto e = sci.find('e');
  return std::atoi(sci.c_str() + e + 1);
}

}  // namespace

std::string FormatFixed(double v, int decimals) {
  char buf[512];
  // to_chars with a precision rounds exactly as printf's "%.*f" does, without
  // going through the stdio machinery; printf keeps the forms of NaN and
  // infinity and anything too long for the buffer.
  if (std::isfinite(v) && decimals >= 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
  }
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string FormatPlain(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string FormatJsonNumber(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = Scientific(v);
    // "1e-07" -> "1e-7": no leading zeros in the exponent.
    auto e = s.find('e');
    size_t digits = e + 2;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    return s;
  }
  return FormatPlain(v);
}

std::string FormatDefault(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sci = Scientific(v);
  int exp = DecimalExponent(sci);
  // Exponent form below 1e-4 and from 1e+06 on; plain in between.
  if (exp < -4 || exp >= 6) return sci;
  return FormatPlain(v);
}

std::string FormatSingleE(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  std::string out(buf, r.ptr);
  for (char& c : out)
    if (c == 'e') c = 'E';
  return out;
}

std::string FormatList(std::span<const double> v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += FormatDefault(v[i]);
  }
  out += ']';
  return out;
}

std::string FormatInt(long long v) { return std::to_string(v); }

}  // namespace core
