#include "http/request_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

TEST(MovableQuery, TakesOnlyPlainQueriesOfWholeLines) {
  struct Case {
    std::string line;
    std::optional<QueryPlace> want;
  };
  const Case cases[] = {
      {"GET /hyperpredict?algokey=a&inputdata=1,2 HTTP/1.1\r\nHost: x\r\n\r\n", QueryPlace{17, 24}},
      {"POST /training?csvfile=a.csv HTTP/1.0\r\n", QueryPlace{14, 14}},
      {"GET /?a HTTP/1.1\r\n", QueryPlace{5, 2}},
      {"GET /x?a=%20b+c HTTP/1.1\r\n", QueryPlace{6, 9}},
      // What the library reads otherwise (or refuses) stays the library's.
      {"GET /x HTTP/1.1\r\n", std::nullopt},                   // no query
      {"GET /x? HTTP/1.1\r\n", std::nullopt},                  // empty query
      {"GET /x?a=1 HTTP/1.1", std::nullopt},                   // line not complete yet
      {"GET /x?a=1 HTTP/1.1\n", std::nullopt},                 // no CR
      {"GET /x?a=1#frag HTTP/1.1\r\n", std::nullopt},          // fragment
      {"GET /x?a=1?b=2 HTTP/1.1\r\n", std::nullopt},           // a second '?'
      {"GET /x??a HTTP/1.1\r\n", std::nullopt},
      {"GET  /x?a=1 HTTP/1.1\r\n", std::nullopt},              // double space
      {"GET /x?a=1  HTTP/1.1\r\n", std::nullopt},
      {" GET /x?a=1 HTTP/1.1\r\n", std::nullopt},
      {"GET /x?a=1 HTTP/1.1 \r\n", std::nullopt},              // trailing space
      {"GET /x?a=1 HTTP/1.1 extra\r\n", std::nullopt},         // four pieces
      {"GET /x?a=1\r\n", std::nullopt},                        // two pieces
      {"GET\t/x?a=1 HTTP/1.1\r\n", std::nullopt},              // tab
      {"GET /x?a=\0b HTTP/1.1\r\n"s, std::nullopt},              // NUL
      {"GET x?a=1 HTTP/1.1\r\n", std::nullopt},                // target without '/'
      {"GET http://h/x?a=1 HTTP/1.1\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MovableQuery(c.line), c.want) << c.line;
    if (c.want) {
      EXPECT_EQ(c.line[c.want->at], '?') << c.line;
    }
  }
}

TEST(MovableQuery, OnlyTheFirstLineCounts) {
  // A query-like second line does not make the first line's query movable.
  EXPECT_EQ(MovableQuery("GET /x HTTP/1.1\r\nGET /y?a=1 HTTP/1.1\r\n"), std::nullopt);
  auto place = MovableQuery("GET /y?a=1 HTTP/1.1\r\nX: ?b\r\n");
  ASSERT_TRUE(place);
  EXPECT_EQ(std::string("GET /y?a=1 HTTP/1.1\r\nX: ?b\r\n").substr(place->at, place->size), "?a=1");
}

}  // namespace
}  // namespace http
