#include "core/background.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define AVLO_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AVLO_OWN_ALLOCATOR 1
#endif

namespace {

// The scheduling of the calling thread: its class and nice value.
struct Sched {
  int policy = -1;
  int nice = 0;
  bool operator==(const Sched&) const = default;
};

Sched Own() {
  Sched s;
  sched_param param{};
  ::pthread_getschedparam(::pthread_self(), &s.policy, &param);
  s.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return s;
}

// Lowered as LowerThreadPriority promises: the idle class, or the lowest nice value
// where the kernel refuses that class.
bool Lowered(const Sched& s) { return s.policy == SCHED_IDLE || s.nice >= core::kBackgroundNice; }

TEST(LowerThreadPriority, LowersTheCallingThreadAndWhatItStartsOnly) {
  const Sched before = Own();
  if (Lowered(before)) GTEST_SKIP() << "the tests run lowered already";
  Sched lowered, inherited, again;
  bool reported = false;
  std::thread([&] {
    core::LowerThreadPriority();
    lowered = Own();
    reported = core::ThreadIsLowered();
    std::thread([&] { inherited = Own(); }).join();
    core::LowerThreadPriority();  // a second call changes nothing
    again = Own();
  }).join();
  EXPECT_TRUE(Lowered(lowered));
  EXPECT_TRUE(reported);
  EXPECT_EQ(inherited, lowered);
  EXPECT_EQ(again, lowered);
  EXPECT_EQ(Own(), before);  // the thread that started it keeps its own
  EXPECT_FALSE(core::ThreadIsLowered());
}

TEST(RunInBackground, RunsTheWorkOnALoweredThreadAndLeavesTheCallerAsItWas) {
  const Sched before = Own();
  if (Lowered(before)) GTEST_SKIP() << "the tests run lowered already";
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  Sched during, started;
  const std::string answer = core::RunInBackground([&] {
    ran_on = std::this_thread::get_id();
    during = Own();
    std::thread([&] { started = Own(); }).join();
    return std::string("trained");
  });
  EXPECT_EQ(answer, "trained");
  EXPECT_NE(ran_on, caller);
  EXPECT_TRUE(Lowered(during));
  EXPECT_EQ(started, during);
  EXPECT_EQ(Own(), before);
  EXPECT_FALSE(core::ThreadIsLowered());
}

TEST(RunInBackground, ThrowsTheWorksExceptionInTheCaller) {
  const Sched before = Own();
  bool ran = false;
  EXPECT_THROW(core::RunInBackground([&] {
                 ran = true;
                 throw std::runtime_error("failed");
               }),
               std::runtime_error);
  EXPECT_TRUE(ran);
  try {
    core::RunInBackground([]() -> int { throw std::invalid_argument("bad rows"); });
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad rows");
  }
  EXPECT_EQ(Own(), before);
}

// glibc would raise its mmap threshold to 4 MiB once such a block is freed and then
// serve a 1 MiB block from an arena's pool, which keeps it after it is freed.
TEST(FixAllocatorThresholds, BlocksFreedOnceDoNotRaiseTheThreshold) {
#ifdef AVLO_OWN_ALLOCATOR
  GTEST_SKIP() << "a sanitizer replaces the allocator";
#else
  core::FixAllocatorThresholds();
  static void* volatile block;  // keeps the compiler from leaving out the calls
  block = std::malloc(4u << 20);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, 4u << 20);
  std::free(block);
  const auto mapped = ::mallinfo2().hblks;
  block = std::malloc(1u << 20);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(::mallinfo2().hblks, mapped + 1);  // in a mapping of its own
  std::free(block);
  EXPECT_EQ(::mallinfo2().hblks, mapped);  // and returned
#endif
}

}  // namespace
