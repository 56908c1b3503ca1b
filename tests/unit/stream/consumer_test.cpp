#include "stream/consumer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Case {
  const char* name;
  std::vector<std::string> values;  // in the order they reach the accumulator
  std::string text;
  bool finished;
};

// The end of a read: the first message, then a newer one ("---") or the same one
// again (">>>"); marked values that are not JSON are skipped.
TEST(Accumulator, FinalMessages) {
  const Case cases[] = {
      {"same message again", {R"({"a":1})", R"({"a":1}>>>)"}, R"({"a":1,)", true},
      {"newer message replaces", {R"({"a":1})", R"({"a":2}---)"}, R"({"a":2,)", true},
      {"invalid newer message skipped", {R"({"a":1})", "{oops---"}, R"({"a":1,)", false},
      {"invalid first message kept", {"not json", "not json>>>"}, "not jso,", false},
      {"marked first message", {R"({"b":2}>>>)"}, R"({"b":2,)", true},
      {"empty value ends the read", {""}, "", true},
      {"short values carry no marker", {"--"}, "-,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stream::Accumulator acc;
    bool done = false;
    for (const auto& v : c.values) done = acc.OnMessage(v);
    EXPECT_EQ(acc.text(), c.text);
    EXPECT_EQ(done, c.finished);
  }
}

}  // namespace
