#include "http/reply_headers.hpp"

#include <algorithm>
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
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (Lower(h.first[i]) != static_cast<unsigned char>(kPrefix[i])) return false;
  }
  return !HasLineBreak(h.first) && !HasLineBreak(h.second);
}

}  // namespace

bool HeaderNameLess(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Lower(x) < Lower(y); });
}

bool HasLineBreak(std::string_view s) {
  return std::memchr(s.data(), '\r', s.size()) != nullptr || std::memchr(s.data(), '\n', s.size()) != nullptr;
}

std::optional<Header> JoinAccessControl(std::vector<Header>& headers) {
  if (std::count_if(headers.begin(), headers.end(), Joinable) < 2) return std::nullopt;
  auto group = std::stable_partition(headers.begin(), headers.end(), [](const Header& h) { return !Joinable(h); });
  std::stable_sort(group, headers.end(),
                   [](const Header& a, const Header& b) { return HeaderNameLess(a.first, b.first); });
  std::size_t size = 0;
  for (auto it = group; it != headers.end(); ++it) size += it->first.size() + it->second.size() + 4;
  Header joined{std::move(group->first), std::move(group->second)};
  joined.second.reserve(size);
  for (auto it = group + 1; it != headers.end(); ++it) {
    joined.second.append("\r\n").append(it->first).append(": ").append(it->second);
  }
  headers.erase(group, headers.end());
  return joined;
}

}  // namespace http
