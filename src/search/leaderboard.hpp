#pragma once
// The board of one training: every candidate of every kind as it is scored
// (the leaderboard, written whole to F/<algokey>_leaderboard.json when the
// training ends), and the progress of its kinds while it runs. The boards of
// running trainings, and the last finished one of every key, are kept in a
// process-wide table for the status endpoint; a finished board keeps its
// progress only, its entries are in its file.
//
// The table also counts what the process trained (trainings running, done,
// failed; candidates tried and seconds spent, by kind) for the metrics.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engines/kind.hpp"
#include "engines/recorder.hpp"

namespace search {

enum class BoardTask { Regression, Classifier };

class TrainingBoard {
 public:
  TrainingBoard(std::string algokey, BoardTask task, std::string folder, int modelruns);
  TrainingBoard(const TrainingBoard&) = delete;
  TrainingBoard& operator=(const TrainingBoard&) = delete;
  ~TrainingBoard();

  // A kind that takes part, in the order its entries should be listed in the
  // status; enabled false lists it as skipped. The recorder lives as long as
  // the board.
  engines::KindRecorder* AddKind(const engines::Kind& kind, bool enabled = true);
  // The kind's run ended, failed or not.
  void KindEnded(const engines::Kind& kind, bool failed);
  // The chosen kind: its kept candidate won.
  void Won(const engines::Kind* kind);
  // The training ended: writes the leaderboard file (when any candidate was
  // scored) and keeps only the progress. Called once; the destructor calls it
  // as failed when nobody did.
  void Finish(bool ok);

  std::string LeaderboardJson() const;
  std::string StatusJson() const;
  const std::string& algokey() const { return algokey_; }
  const std::string& folder() const { return folder_; }

 private:
  class Recorder;
  struct KindState;
  struct Entry;

  mutable std::mutex mu_;
  std::string algokey_;
  BoardTask task_;
  std::string folder_;
  int modelruns_;
  double started_;  // steady seconds
  double ended_ = -1;
  enum class State { Running, Done, Failed } state_ = State::Running;
  std::vector<std::unique_ptr<KindState>> kinds_;
  std::vector<Entry> entries_;
};

// Ends a board as failed when it goes out of scope unless Done was called.
class BoardEnd {
 public:
  explicit BoardEnd(std::shared_ptr<TrainingBoard> b) : board_(std::move(b)) {}
  BoardEnd(const BoardEnd&) = delete;
  BoardEnd& operator=(const BoardEnd&) = delete;
  ~BoardEnd() {
    if (board_) board_->Finish(false);
  }
  TrainingBoard* get() const { return board_.get(); }
  TrainingBoard* operator->() const { return board_.get(); }
  void Done() {
    if (board_) board_->Finish(true);
    board_.reset();
  }

 private:
  std::shared_ptr<TrainingBoard> board_;
};

// Starts the board of a training of algokey and makes it the key's current one.
std::shared_ptr<TrainingBoard> StartBoard(const std::string& algokey, BoardTask task, const std::string& folder,
                                          int modelruns);
// The running training of algokey or its last finished one; none when the
// process has not trained that key.
std::shared_ptr<const TrainingBoard> FindBoard(const std::string& algokey);
// The status reply for a key the process has not trained.
std::string NoTrainingStatus(const std::string& algokey);

// What the process trained since it started.
struct KindTotals {
  long long candidates = 0;
  double seconds = 0;
};
struct TrainingTotals {
  long long running = 0, done = 0, failed = 0;
  std::map<std::string, KindTotals> kinds;  // by the kind's candidate name
};
TrainingTotals Totals();

}  // namespace search
