/*
 * Tokens share one State through a shared pointer, so every copy sees a raise, a passed deadline
 * or the last candidate finishing; a default token without state never stops.
 */
#include "core/stop_token.hpp"

namespace core {

StopToken StopToken::Until(Clock::time_point deadline) {
  StopToken t = Manual();
  t.state_->deadline = deadline;
  return t;
}

StopToken StopToken::Manual() {
  StopToken t;
  t.state_ = std::make_shared<State>();
  return t;
}

bool StopToken::Stopped() const {
  if (!state_) return false;
  if (state_->raised.load(std::memory_order_relaxed)) return true;
  if (state_->deadline == Clock::time_point::max() || Clock::now() < state_->deadline) return false;
  // Latches the stop, so later calls skip the clock.
  state_->raised.store(true, std::memory_order_relaxed);
  return true;
}

void StopToken::Raise() const {
  if (state_) state_->raised.store(true, std::memory_order_relaxed);
}

void StopToken::CandidateFinished() const {
  if (!state_) return;
  if (state_->candidates_left.load(std::memory_order_relaxed) < 0) return;
  // fetch_sub returns the old count, so only the candidate that takes it from 1 to 0 raises; while
  // the count is negative, finishing does nothing.
  if (state_->candidates_left.fetch_sub(1, std::memory_order_relaxed) == 1) Raise();
}

void StopToken::RaiseAfterCandidates(int n) const {
  if (!state_) return;
  if (n <= 0) {
    Raise();
    return;
  }
  state_->candidates_left.store(n, std::memory_order_relaxed);
}

}  // namespace core
