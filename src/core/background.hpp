#pragma once
// Long work (trainings) shares the machine with short requests (predictions, status
// probes): these calls keep it from holding what the requests need.
//
// Trainings run in the idle scheduling class (SCHED_IDLE): a thread of that class gets a
// core only when no thread of the normal class wants it, a request thread that wakes up
// takes the core from it at once, and the kernel counts a core that runs only such
// threads as free when it places a waking thread. At nice +10, the setting before, a
// training thread kept its time slice against a waking request thread, and bench/load
// (two cores, 1,000 predictions/s while trainings run back to back) saw the prediction
// p99 at 7-9 ms. A training still gets every core the requests leave free. Where the
// kernel groups processes (autogroup, cgroups), the class ranks threads inside the
// server's group only; otherwise a machine kept busy by other programs leaves trainings
// little time, as a low nice value did to a lesser degree.
//
// Leaving the idle class again needs a privilege an ordinary server lacks, so only
// threads that end with their work are lowered; a connection thread hands its training
// to a thread of its own (RunInBackground) and keeps its normal priority.

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace core {

// Where the kernel refuses the idle class (a seccomp profile, an old kernel), the thread
// is lowered to the lowest nice value instead.
inline constexpr int kBackgroundNice = 19;

// Moves the calling thread to the idle class (or nice kBackgroundNice). Threads it starts
// afterwards inherit it. Calling it again changes nothing.
void LowerThreadPriority();

// True when the calling thread runs in the idle class or at nice kBackgroundNice or lower.
bool ThreadIsLowered();

// Runs work on a new thread lowered with LowerThreadPriority, waits for it and returns
// its result; an exception it throws is thrown again here. The calling thread's own
// priority never changes. When no thread can be started, work runs here, unlowered.
template <class F>
std::invoke_result_t<F&> RunInBackground(F&& work) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr failure;
  auto body = [&] {
    try {
      if constexpr (std::is_void_v<R>)
        work();
      else
        result.emplace(work());
    } catch (...) {
      failure = std::current_exception();
    }
  };
  std::thread worker;
  try {
    worker = std::thread([&] {
      LowerThreadPriority();
      body();
    });
  } catch (const std::system_error&) {
  }
  if (worker.joinable())
    worker.join();
  else
    body();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// Fixes the allocator's thresholds, once at start. By default glibc raises its mmap
// threshold to the size of the largest block freed so far (up to 32 MiB) and its trim
// threshold to twice that: after a training has freed one table of a few megabytes, the
// pool of every thread's arena may keep that much free memory at its top for good, and
// ReleaseFreeMemory cannot hand it back (malloc_trim releases the free blocks inside the
// pools and the top of the main pool only). With the thresholds fixed at their initial
// 128 KiB, larger blocks live in mappings of their own, returned when freed, and a pool
// whose free top passes 128 KiB gives it back at once.
void FixAllocatorThresholds();

// Hands the memory that freed allocations left in the allocator's pools back to the
// system. A training allocates and frees tens of megabytes on several threads; without
// this the pools of those threads keep it for good.
void ReleaseFreeMemory();

}  // namespace core
