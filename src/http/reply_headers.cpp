#include "http/reply_headers.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace http {
namespace {

constexpr std::string_view kPrefix = "access-control-";

unsigned char Lower(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

bool Joinable(const Header& h) {
  if (h.first.size() < kPrefix.size()) return false;
  if (h.first.compare(0, kPrefix.size(), "Access-Control-") != 0) {
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
      if (Lower(h.first[i]) != static_cast<unsigned char>(kPrefix[i])) return false;
    }
  }
  return !HasLineBreak(h.first) && !HasLineBreak(h.second);
}

}  // namespace

bool HeaderNameLess(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const unsigned char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool HasLineBreak(std::string_view s) {
  return std::memchr(s.data(), '\r', s.size()) != nullptr || std::memchr(s.data(), '\n', s.size()) != nullptr;
}

std::optional<JoinedHeaders> JoinAccessControl(std::span<const Header> headers) {
  // Indices of the joinable headers in the library's order: an insertion sort, after
  // equal names so that they keep the order they were added in.
  constexpr std::size_t kMax = 64;
  std::size_t order[kMax];
  std::size_t n = 0;
  std::size_t size = 0;
  for (std::size_t i = 0; i < headers.size() && i < kMax; ++i) {
    if (!Joinable(headers[i])) continue;
    std::size_t at = n;
    while (at > 0 && HeaderNameLess(headers[i].first, headers[order[at - 1]].first)) {
      order[at] = order[at - 1];
      --at;
    }
    order[at] = i;
    ++n;
    size += headers[i].first.size() + headers[i].second.size() + 4;
  }
  if (n < 2) return std::nullopt;
  JoinedHeaders out;
  const Header& first = headers[order[0]];
  out.entry.first = first.first;
  out.entry.second.reserve(size);
  out.entry.second = first.second;
  for (std::size_t k = 1; k < n; ++k) {
    const Header& h = headers[order[k]];
    out.entry.second.append("\r\n").append(h.first).append(": ").append(h.second);
  }
  for (std::size_t k = 0; k < n; ++k) out.taken |= std::uint64_t{1} << order[k];
  return out;
}

}  // namespace http
