/*
 * Checks the access gate: while no token is set, Admit lets every request through untouched. Once
 * SetAccessToken installs one, Admit demands a matching Bearer header or an escaped avlotoken
 * query value, except on /areyoubusy. Refusals must be 401, marked handled, and must never echo
 * the token. It also checks SameSecret's exact byte comparison and HideToken's removal of the
 * token key from dumped queries.
 */
#include "http/access.hpp"

#include <gtest/gtest.h>

namespace {

http::Request Req(std::string query, std::string authorization = "") {
  http::Request r;
  r.method = "GET";
  r.query = std::move(query);
  r.authorization = std::move(authorization);
  return r;
}

// Installs a token for one test and resets it on scope exit, so no test's token leaks into the
// tests that run after it.
struct TokenGuard {
  explicit TokenGuard(std::string t) { http::SetAccessToken(std::move(t)); }
  ~TokenGuard() { http::SetAccessToken(""); }
};

TEST(Access, WithoutTokenEverythingRuns) {
  http::Response res;
  EXPECT_TRUE(http::Admit("/training", Req("csvfile=a.csv"), res));
  EXPECT_FALSE(res.handled);
}

TEST(Access, TokenIsRequiredExceptForTheBusyProbe) {
  // The token holds &, = and %, so the query form matches only when percent-escaped. The header
  // form tolerates any case in the scheme, several spaces after it and trailing space.
  TokenGuard guard("s3cret&=%");
  struct Case {
    const char* path;
    std::string query;
    std::string authorization;
    bool admitted;
  };
  const Case cases[] = {
      {"/areyoubusy", "", "", true},
      {"/getalgokeys", "algokey=all", "", false},
      {"/getalgokeys", "algokey=all", "Bearer s3cret&=%", true},
      {"/getalgokeys", "algokey=all", "bearer   s3cret&=% ", true},
      {"/getalgokeys", "algokey=all", "Bearer s3cret", false},
      {"/getalgokeys", "algokey=all", "Basic s3cret&=%", false},
      {"/getalgokeys", "algokey=all", "Bearer s3cret&=%x", false},
      {"/getalgokeys", "algokey=all&avlotoken=s3cret%26%3D%25", "", true},
      {"/getalgokeys", "avlotoken=s3cret&=%", "", false},  // not escaped: another text
      {"/getalgokeys", "avlotoken=", "", false},
      {"/getalgokeys", "avlotoken", "", false},
      // A wrong header is not rescued by a right query key.
      {"/getalgokeys", "avlotoken=s3cret%26%3D%25", "Bearer wrong", false},
  };
  for (const auto& c : cases) {
    http::Response res;
    bool admitted = http::Admit(c.path, Req(c.query, c.authorization), res);
    EXPECT_EQ(admitted, c.admitted) << c.path << "?" << c.query << " [" << c.authorization << "]";
    if (!admitted) {
      EXPECT_EQ(res.status, 401);
      EXPECT_TRUE(res.handled);
      // A refusal body must not contain any part of the token, not even its prefix.
      EXPECT_EQ(res.body.find("s3cret"), std::string::npos);
    }
  }
}

TEST(Access, SameSecret) {
  EXPECT_TRUE(http::SameSecret("abc", "abc"));
  EXPECT_TRUE(http::SameSecret("", ""));
  EXPECT_FALSE(http::SameSecret("abc", "abd"));
  EXPECT_FALSE(http::SameSecret("abc", "abcd"));
  EXPECT_FALSE(http::SameSecret("", "a"));
  // The embedded NUL makes a 3-byte string, so a comparison that stopped at the NUL would see only
  // "a" and match.
  EXPECT_FALSE(http::SameSecret(std::string("a\0b", 3), "a"));
}

TEST(Access, DumpsHideTheToken) {
  EXPECT_EQ(http::HideToken("csvfile=a.csv&avlotoken=xyz&depvar=y"), "csvfile=a.csv&depvar=y");
  // An escaped key that decodes to avlotoken and a bare avlotoken without '=' are both dropped,
  // and so is the '&' that joined them.
  EXPECT_EQ(http::HideToken("avlo%74oken=xyz&a=1&avlotoken"), "a=1");
  // A query with no token key comes back unchanged, empty pieces and malformed escapes included.
  EXPECT_EQ(http::HideToken("&a=1&&b=%zz"), "&a=1&&b=%zz");
  EXPECT_EQ(http::HideToken(""), "");
}

}  // namespace
