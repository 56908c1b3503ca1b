#pragma once
#include <atomic>

namespace http {
// BUSY: 0 at start; every work endpoint sets it to 1 when it starts its work and
// nothing sets it back.
inline std::atomic<int> BUSY{0};
inline void SetBusy() { BUSY.store(1, std::memory_order_relaxed); }
}  // namespace http
