#include "stream/consumer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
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

// Regression: a reader thread that could not start threw while the others were
// still joinable (std::terminate). The ones started are joined and the failure
// names the partition.
TEST(RunEach, AThreadThatCannotStartJoinsTheOthers) {
  std::atomic<int> ran{0};
  int starts = 0;
  auto starter = [&](std::function<void()> f) {
    if (++starts == 3) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    return std::thread(std::move(f));
  };
  auto r = stream::RunEach(5, [&](size_t) { ++ran; }, starter);
  ASSERT_FALSE(r);
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(starts, 3);
  EXPECT_NE(r.error().message.find("cannot start a reader for partition 2: thread: "), std::string::npos)
      << r.error().message;

  ran = 0;
  EXPECT_TRUE(stream::RunEach(4, [&](size_t) { ++ran; }));
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
