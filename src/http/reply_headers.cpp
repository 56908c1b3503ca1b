/*
 * Builds the joined CORS header entry once and provides the header-name order it is sorted by.
 */
#include "http/reply_headers.hpp"

#include <algorithm>
#include <cstddef>

namespace http {
namespace {

unsigned char Lower(char c) {
  auto u = static_cast<unsigned char>(c);
  // Only ASCII letters are folded; other bytes compare by unsigned value.
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

Header JoinCors() {
  auto sorted = kCorsHeaders;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return HeaderNameLess(a.first, b.first); });
  Header out{std::string(sorted[0].first), std::string(sorted[0].second)};
  for (std::size_t k = 1; k < sorted.size(); ++k)
    out.second.append("\r\n").append(sorted[k].first).append(": ").append(sorted[k].second);
  return out;
}

}  // namespace

bool HeaderNameLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const unsigned char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return x < y;
  }
  // When one name is a prefix of the other, the shorter sorts first.
  return a.size() < b.size();
}

const Header& CorsEntry() {
  static const Header entry = JoinCors();
  return entry;
}

}  // namespace http
