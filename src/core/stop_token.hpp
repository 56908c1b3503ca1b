#pragma once
// The stop flag of one training.
//
// A training with a wall-clock budget hands every task a copy of one token
// (copies share their state). Long loops ask Stopped() between their steps (a
// generation, an epoch, a boosting round, a candidate) and end early once it
// answers true; the candidate search then discards the candidate that was cut
// short. A default token never stops and costs one null check per question.
#include <atomic>
#include <chrono>
#include <memory>

namespace core {

class StopToken {
 public:
  using Clock = std::chrono::steady_clock;

  // Never stops.
  StopToken() = default;
  // Stops at the deadline, or earlier when raised.
  static StopToken Until(Clock::time_point deadline);
  // Stops only when raised.
  static StopToken Manual();

  // Whether the deadline has passed or the flag was raised.
  bool Stopped() const;
  // Raises the flag (a default token ignores it).
  void Raise() const;
  // Whether this token can stop at all.
  bool Limited() const { return state_ != nullptr; }

  // The candidate search reports each candidate it keeps for comparison;
  // after RaiseAfterCandidates(n) the n-th report raises the flag, so a test can
  // let an exact number of candidates finish whatever the machine's speed.
  void CandidateFinished() const;
  void RaiseAfterCandidates(int n) const;

 private:
  struct State {
    Clock::time_point deadline = Clock::time_point::max();
    std::atomic<bool> raised{false};
    std::atomic<int> candidates_left{-1};  // negative: no count
  };
  std::shared_ptr<State> state_;
};

}  // namespace core
