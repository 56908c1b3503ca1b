/*
 * Lowers the calling thread to the idle scheduling class, or else to nice kBackgroundNice, and
 * reports whether it is lowered; both paths share the nice and class checks below. The allocator
 * calls set glibc's thresholds and hand freed pool memory back.
 */
#include "core/background.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace core {

namespace {

int OwnNice(bool& ok) {
  // On Linux the nice value belongs to the thread named by its id.
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  // getpriority can return -1 as a real nice value, so only -1 with errno set, having cleared
  // errno first, counts as failure.
  ok = !(now == -1 && errno != 0);
  return now;
}

bool InIdleClass() {
  int policy = 0;
  sched_param param{};
  return ::pthread_getschedparam(::pthread_self(), &policy, &param) == 0 && policy == SCHED_IDLE;
}

}  // namespace

void LowerThreadPriority() {
  if (InIdleClass()) return;
  const sched_param param{};  // the idle class has no static priority
  if (::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param) == 0) return;
  bool ok = false;
  const int now = OwnNice(ok);
  // Only raises the nice value; a thread already at kBackgroundNice or above is left as it is.
  if (ok && now < kBackgroundNice) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundNice);
}

bool ThreadIsLowered() {
  if (InIdleClass()) return true;
  bool ok = false;
  const int now = OwnNice(ok);
  return ok && now >= kBackgroundNice;
}

void FixAllocatorThresholds() {
  constexpr int kThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

// A pad of 0 keeps no spare memory at the top of the main pool.
void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace core
