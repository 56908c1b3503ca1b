#include "core/background.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace {

int OwnNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(LowerThreadPriority, LowersTheCallingThreadAndWhatItStartsOnly) {
  const int before = OwnNice();
  int lowered = 0, inherited = 0, again = 0;
  std::thread([&] {
    core::LowerThreadPriority();
    lowered = OwnNice();
    std::thread([&] { inherited = OwnNice(); }).join();
    // A second call goes further down, never past the lowest priority.
    core::LowerThreadPriority();
    again = OwnNice();
  }).join();
  EXPECT_EQ(lowered, std::min(19, before + core::kBackgroundNice));
  EXPECT_EQ(inherited, lowered);
  EXPECT_EQ(again, std::min(19, lowered + core::kBackgroundNice));
  EXPECT_EQ(OwnNice(), before);  // the caller of the thread keeps its own
}

}  // namespace
