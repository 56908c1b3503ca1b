#include "core/background.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace core {

void LowerThreadPriority() {
  // On Linux the nice value belongs to the thread named by its id.
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (now == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, self, std::min(19, now + kBackgroundNice));
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace core
