#include "http/reply_headers.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace http {
namespace {

// The bytes a table ordered like the library's writes for headers, one
// "name: value\r\n" per entry.
std::string Written(const std::vector<Header>& headers) {
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const { return HeaderNameLess(a, b); }
  };
  std::multimap<std::string, std::string, Less> table;
  for (const auto& [k, v] : headers) table.emplace(k, v);
  std::string out;
  for (const auto& [k, v] : table) out += k + ": " + v + "\r\n";
  return out;
}

TEST(HeaderNameLess, IgnoresCaseOfLettersOnly) {
  EXPECT_TRUE(HeaderNameLess("Accept-Ranges", "Access-Control-Allow-Origin"));
  EXPECT_TRUE(HeaderNameLess("access-control-allow-headers", "Access-Control-Allow-Methods"));
  EXPECT_FALSE(HeaderNameLess("CONTENT-TYPE", "content-type"));
  EXPECT_FALSE(HeaderNameLess("content-type", "CONTENT-TYPE"));
  EXPECT_TRUE(HeaderNameLess("Content", "Content-Type"));
  EXPECT_TRUE(HeaderNameLess("X-A", "x_a"));  // '-' < '_'
}

TEST(JoinAccessControl, WritesTheSameBytesAsSeparateEntries) {
  const std::vector<Header> library_adds = {
      {"Keep-Alive", "timeout=5, max=1000000"}, {"Content-Length", "12"}, {"Accept-Ranges", "bytes"},
      {"Connection", "close"}, {"Content-Type", "application/json"}};
  const std::vector<std::vector<Header>> cases = {
      // The cross-origin set in the order handlers add it.
      {{"Access-Control-Allow-Origin", "*"},
       {"Access-Control-Allow-Credentials", "true"},
       {"Access-Control-Allow-Methods", "GET,HEAD,OPTIONS,POST,PUT"},
       {"Access-Control-Allow-Headers", "Access-Control-Allow-Headers, Content-Type"}},
      // With other headers around, mixed case and a repeated name (kept in order).
      {{"WWW-Authenticate", "Bearer"},
       {"access-control-allow-origin", "*"},
       {"Access-Control-Expose-Headers", "a"},
       {"ACCESS-CONTROL-ALLOW-ORIGIN", "second"},
       {"Accept", "x"}},
      // Two only.
      {{"Access-Control-Max-Age", "60"}, {"Access-Control-Allow-Origin", "*"}},
  };
  for (const auto& headers : cases) {
    auto joined = JoinAccessControl(headers);
    ASSERT_TRUE(joined);
    std::vector<Header> handed;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if ((joined->taken >> i & 1) == 0) {
        EXPECT_NE(headers[i].first.substr(0, 15), "Access-Control-");
        handed.push_back(headers[i]);
      } else {
        EXPECT_TRUE(HeaderNameLess(headers[i].first, "Access-Control-~")) << headers[i].first;
      }
    }
    handed.push_back(joined->entry);
    std::vector<Header> expected = headers;
    for (const auto& h : library_adds) {
      handed.push_back(h);
      expected.push_back(h);
    }
    EXPECT_EQ(Written(handed), Written(expected));
  }
}

TEST(JoinAccessControl, NeedsTwoJoinableHeaders) {
  struct Case {
    std::vector<Header> headers;
    std::uint64_t taken;  // 0: nothing joined
  };
  const Case cases[] = {
      {{}, 0},
      {{{"Access-Control-Allow-Origin", "*"}}, 0},
      {{{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain"}}, 0},
      {{{"Access-Control", "x"}, {"Access-Control-", "y"}}, 0},  // "Access-Control" lacks the '-'
      // A header with a line break is left for the library to drop.
      {{{"Access-Control-Allow-Origin", "*\r\nX: y"}, {"Access-Control-Allow-Methods", "GET"}}, 0},
      {{{"Access-Control-Allow-Origin", "*\nX: y"},
        {"Access-Control-Allow-Methods", "GET"},
        {"Access-Control-Allow-Credentials", "true"}},
       0b110},
      {{{"X", "1"}, {"Access-Control-A", "a"}, {"Y", "2"}, {"Access-Control-B", "b"}}, 0b1010},
  };
  for (const auto& c : cases) {
    auto joined = JoinAccessControl(c.headers);
    EXPECT_EQ(joined ? joined->taken : 0, c.taken);
  }
  std::vector<Header> headers = {{"Access-Control-Allow-Origin", "*\nX: y"},
                                 {"Access-Control-Allow-Methods", "GET"},
                                 {"Access-Control-Allow-Credentials", "true"}};
  auto joined = JoinAccessControl(headers);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->entry.first, "Access-Control-Allow-Credentials");
  EXPECT_EQ(joined->entry.second, "true\r\nAccess-Control-Allow-Methods: GET");
}

TEST(JoinAccessControl, OnlyTheFirst64HeadersCount) {
  std::vector<Header> headers(64, Header{"X", "1"});
  headers.push_back({"Access-Control-A", "a"});
  headers.push_back({"Access-Control-B", "b"});
  EXPECT_FALSE(JoinAccessControl(headers));
  headers[63] = {"Access-Control-C", "c"};
  headers[62] = {"Access-Control-D", "d"};
  auto joined = JoinAccessControl(headers);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->taken, std::uint64_t{3} << 62);
  EXPECT_EQ(joined->entry.first, "Access-Control-C");
}

TEST(HasLineBreak, FindsCrAndLf) {
  EXPECT_FALSE(HasLineBreak(""));
  EXPECT_FALSE(HasLineBreak("GET,HEAD"));
  EXPECT_TRUE(HasLineBreak("a\rb"));
  EXPECT_TRUE(HasLineBreak("a\n"));
}

}  // namespace
}  // namespace http
