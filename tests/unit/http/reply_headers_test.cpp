/*
 * Checks that header names order without regard to letter case, and that the single joined
 * cross-origin entry gives the same bytes as the four cross-origin headers added one by one.
 * Written rebuilds that ordering in a multimap keyed by HeaderNameLess, so both header lists go
 * through the same sort before their bytes are compared.
 */
#include "http/reply_headers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace http {
namespace {

// The bytes a table ordered like the library's writes for headers, one
// "name: value\r\n" per entry.
std::string Written(const std::vector<Header>& headers) {
  // Wraps the free function HeaderNameLess in the comparator shape that std::multimap needs.
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const { return HeaderNameLess(a, b); }
  };
  // A multimap, not a map, so duplicate names, or names that differ only in case, all stay in the
  // table, each group in insertion order.
  std::multimap<std::string, std::string, Less> table;
  for (const auto& [k, v] : headers) table.emplace(k, v);
  std::string out;
  for (const auto& [k, v] : table) out += k + ": " + v + "\r\n";
  return out;
}

TEST(HeaderNameLess, IgnoresCaseOfLettersOnly) {
  EXPECT_TRUE(HeaderNameLess("Accept-Ranges", "Access-Control-Allow-Origin"));
  EXPECT_TRUE(HeaderNameLess("access-control-allow-headers", "Access-Control-Allow-Methods"));
  // Names that differ only in letter case are each not less than the other, so the table treats
  // them as equivalent.
  EXPECT_FALSE(HeaderNameLess("CONTENT-TYPE", "content-type"));
  EXPECT_FALSE(HeaderNameLess("content-type", "CONTENT-TYPE"));
  // A proper prefix orders first.
  EXPECT_TRUE(HeaderNameLess("Content", "Content-Type"));
  EXPECT_TRUE(HeaderNameLess("X-A", "x_a"));  // '-' < '_'
}

// The joined entry among the headers the library adds writes the bytes of the
// four cross-origin headers as separate entries.
TEST(CorsEntry, WritesTheSameBytesAsSeparateEntries) {
  const std::vector<Header> others = {{"Keep-Alive", "timeout=5, max=1000000"}, {"Content-Length", "12"},
                                      {"Accept-Ranges", "bytes"},               {"Connection", "close"},
                                      {"Content-Type", "application/json"},     {"WWW-Authenticate", "Bearer"}};
  std::vector<Header> separate = others, joined = others;
  for (const auto& [name, value] : kCorsHeaders) separate.emplace_back(name, value);
  joined.push_back(CorsEntry());
  // The bytes match because the joined value carries the other three headers after CR LF. Its name
  // also sorts after Accept-Ranges and before the other three cross-origin names and Connection,
  // so the four land at the same place either way.
  EXPECT_EQ(Written(joined), Written(separate));
  EXPECT_EQ(CorsEntry().first, "Access-Control-Allow-Credentials");
  EXPECT_EQ(CorsEntry().second,
            "true\r\nAccess-Control-Allow-Headers: Access-Control-Allow-Headers, Access-Control-Allow-Origin,Accept, "
            "X-Requested-With, Content-Type, Access-Control-Request-Method, Access-Control-Request-Headers\r\n"
            "Access-Control-Allow-Methods: GET,HEAD,OPTIONS,POST,PUT\r\nAccess-Control-Allow-Origin: *");
}

}  // namespace
}  // namespace http
