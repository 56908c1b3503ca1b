/*
 * Turns doubles, floats, integers and lists of them into text, mostly with std::to_chars and with
 * snprintf only as a fallback. FormatFixed, FormatJsonNumber and AppendDefault hold the number
 * rules; the other functions append their texts or wrap them in "[a b c]" lists. DefaultTexts
 * caches AppendDefault's texts in an open-addressing table keyed by each value's 64-bit pattern.
 * The table's memory comes from AllocateTable through TableAllocator. The first Append allocates
 * the table, and Clear empties it but keeps the memory.
 */
#include "core/numfmt.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace core {
namespace {

// Used by every format except FormatFixed and FormatSingleE; a NaN prints "NaN" whatever its sign.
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
  // Also reached for negative decimals, which printf treats as no precision given (six decimals);
  // snprintf cuts anything beyond 511 characters.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string FormatPlain(double v) {
  // 512 bytes fit the longest plain double, about 309 integer digits, so this to_chars has enough
  // room.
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
    // The first exponent digit follows 'e' and its sign; zeros are erased while another digit
    // follows. Example: "1e-07" loses the '0' at index 3 and becomes "1e-7", while "1e+21" stays
    // as it is.
    size_t digits = e + 2;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    return s;
  }
  return FormatPlain(v);
}

void AppendJsonNumber(std::string& out, double v) {
  const double a = std::fabs(v);
  if (!std::isfinite(v) || (a != 0 && (a < 1e-6 || a >= 1e21))) {
    out += FormatJsonNumber(v);
    return;
  }
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

std::string FormatDefault(double v) {
  std::string out;
  AppendDefault(out, v);
  return out;
}

void AppendDefault(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += NonFinite(v);
    return;
  }
  // Zero is caught here because the exponent path would print it as "0e+00".
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Between 1e-4 and 1e6 the shortest digits in plain form are the text itself.
  // (Both bounds are exact doubles or the nearest one to the bound, so no value
  // outside them has shortest digits that land inside.)
  if (const double a = std::fabs(v); a >= 1e-4 && a < 1e6) {
    char buf[32];
    const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr;
    out.append(buf, static_cast<std::size_t>(end - buf));
    return;
  }
  // One shortest conversion in exponent form ("-1.2345e+02"); the plain form is
  // the same digits with the point moved.
  char buf[40];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  // Scans back from the end to the 'e', which is followed by the sign and at least two digits.
  char* e = end - 1;
  while (*e != 'e') --e;
  int exp = 0;
  for (const char* p = e + 2; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (e[1] == '-') exp = -exp;
  // Exponent form below 1e-4 and from 1e+06 on; plain in between.
  if (exp < -4 || exp >= 6) {
    out.append(buf, static_cast<std::size_t>(end - buf));
    return;
  }
  // The digits without the point are laid out around the exponent. Example: "-1.2345e+02" gives
  // digits 12345, n = 5 and exp = 2, so the text is "-123.45"; "1.5e-03" gives "0.", two zeros and
  // "15".
  const char* p = buf;
  if (*p == '-') out += *p++;
  char digits[24];
  int n = 0;
  for (; p < e; ++p)
    if (*p != '.') digits[n++] = *p;
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, static_cast<size_t>(n));
    return;
  }
  // Example: "1.2e+05" has n = 2 and exp = 5, so the text is "12" and four zeros.
  if (n <= exp + 1) {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(exp + 1 - n), '0');
    return;
  }
  out.append(digits, static_cast<size_t>(exp + 1));
  out += '.';
  out.append(digits + exp + 1, static_cast<size_t>(n - exp - 1));
}

namespace {
std::size_t SlotOf(std::uint64_t bits, unsigned shift) {
  // Multiplies by a fixed odd constant and keeps the top 64 - shift bits, so the index is always
  // below the table size. Example: 4096 slots give shift 52 and indices 0 to 4095.
  return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> shift);
}
}  // namespace

namespace detail {

void* AllocateTable(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  void* p = nullptr;
  if (bytes >= kHuge) {
    // aligned_alloc needs a size that is a multiple of the alignment. Example: 3 MiB rounds up to
    // 4 MiB.
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    p = std::aligned_alloc(kHuge, rounded);
    if (p) ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: without it, plain pages
  } else {
    // malloc(0) may return null, which would read as out of memory; asking for one byte avoids
    // that.
    p = std::malloc(bytes == 0 ? 1 : bytes);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

void FreeTable(void* p) { std::free(p); }

}  // namespace detail

void DefaultTexts::Grow() {
  // The first table has 4096 slots of 32 bytes (128 KiB); each later table doubles the size.
  const std::size_t size = slots_.empty() ? 4096 : slots_.size() * 2;
  std::vector<Slot, detail::TableAllocator<Slot>> old(size);
  // After the swap, slots_ is the new empty table and old holds the entries, which are inserted
  // again because each index depends on shift_, and shift_ changes with the size.
  old.swap(slots_);
  shift_ = static_cast<unsigned>(64 - std::countr_zero(size));
  const std::size_t mask = size - 1;
  for (const Slot& s : old) {
    if (s.len == 0) continue;
    std::size_t i = SlotOf(s.bits, shift_);
    while (slots_[i].len != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void DefaultTexts::Clear() {
  if (kept_ == 0) return;
  std::fill(slots_.begin(), slots_.end(), Slot{});
  kept_ = 0;
}

void DefaultTexts::Prefetch(double v) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[SlotOf(std::bit_cast<std::uint64_t>(v), shift_)]);
}

void DefaultTexts::Append(std::string& out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  if (slots_.empty()) Grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = SlotOf(bits, shift_);
  // Probing stops at the first empty slot, and on a miss i is the slot the new value takes. Keys
  // are bit patterns, so 0 and -0 have separate entries with the texts "0" and "-0".
  for (; slots_[i].len != 0; i = (i + 1) & mask) {
    if (slots_[i].bits == bits) {
      out.append(slots_[i].text, slots_[i].len);
      return;
    }
  }
  const std::size_t start = out.size();
  AppendDefault(out, v);
  const std::size_t len = out.size() - start;
  // The text is already in out; it is just not kept when the table holds max_kept_ values or the
  // text is longer than a slot's 23 bytes.
  if (kept_ >= max_kept_ || len > kText) return;
  Slot& s = slots_[i];
  s.bits = bits;
  s.len = static_cast<std::uint8_t>(len);
  out.copy(s.text, len, start);
  // Grows only after the slot is written, since growing moves every entry. Example: with 4096
  // slots the 3073rd kept value gives 12292 > 12288 and doubles the table.
  if (++kept_ * 4 > slots_.size() * 3) Grow();
}

void AppendDefaultSingle(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += NonFinite(v);
    return;
  }
  // The float's shortest digits read back as a double keep those digits.
  char buf[32];
  // The float overload gives the float's own shortest digits. Example: 2.0f/3 gives
  // "6.666667e-01", which reads back as the double nearest that text and prints as 0.6666667.
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  double d = 0;
  std::from_chars(buf, end, d, std::chars_format::scientific);
  AppendDefault(out, d);
}

void AppendSingleList(std::string& out, std::span<const float> v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    AppendDefaultSingle(out, v[i]);
  }
  out += ']';
}

void AppendFixed(std::string& out, double v, int decimals) {
  // These bounds keep the text within 400 bytes: below 1e300 there are at most 300 integer digits,
  // plus sign, point and 40 decimals; any other case goes through FormatFixed.
  if (std::isfinite(v) && decimals >= 0 && decimals <= 40 && std::fabs(v) < 1e300) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec == std::errc()) {
      out.append(buf, static_cast<std::size_t>(r.ptr - buf));
      return;
    }
  }
  out += FormatFixed(v, decimals);
}

void AppendInt(std::string& out, long long v) {
  char buf[24];
  // 24 bytes hold the 20 characters of the most negative long long.
  const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void AppendList(std::string& out, std::span<const double> v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    AppendDefault(out, v[i]);
  }
  out += ']';
}

void AppendIntList(std::string& out, std::span<const int> v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    AppendInt(out, v[i]);
  }
  out += ']';
}

void AppendTextList(std::string& out, std::span<const std::string> v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  out += ']';
}

std::string FormatTextList(std::span<const std::string> v) {
  std::string out;
  AppendTextList(out, v);
  return out;
}

std::string FormatSingleE(double v) {
  char buf[64];
  // The value is narrowed to float first, so only the float's shortest digits appear. Example:
  // 0.917 gives "9.17e-01", then "9.17E-01".
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  std::string out(buf, r.ptr);
  for (char& c : out)
    if (c == 'e') c = 'E';
  return out;
}

std::string FormatList(std::span<const double> v) {
  std::string out;
  AppendList(out, v);
  return out;
}

std::string FormatInt(long long v) { return std::to_string(v); }

}  // namespace core
