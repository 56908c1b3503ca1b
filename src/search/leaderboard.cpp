/*
 * Keeps live progress boards for training runs, one current board per algorithm key, in a
 * process-wide table that also holds running, done and failed totals and per-kind candidate counts
 * and seconds. A board owns one state per kind added through AddKind. Each kind reports through
 * the Recorder it gets back, and its Tried calls append to the board's candidate entries.
 * StatusJson and LeaderboardJson render a board while it runs; Finish freezes the kinds, writes
 * the leaderboard file and drops the entries. Where both locks are held, the board's mu_ is taken
 * before the table's.
 */
#include "search/leaderboard.hpp"

#include <chrono>
#include <cmath>
#include <utility>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "store/model_folder.hpp"

namespace search {

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A figure, or null when there is none (NaN, infinities).
void Figure(core::JsonWriter& w, std::string_view key, double v) {
  w.Key(key);
  if (std::isfinite(v))
    w.Number(v);
  else
    w.Null();
}

// An accuracy that stands for a model: the search's no-model marks do not.
bool RealAccuracy(double a) { return std::isfinite(a) && a > engines::kBad99; }

// One process-wide table holding the latest board per algokey and the totals, all guarded by mu.
struct Table {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TrainingBoard>> boards;
  TrainingTotals totals;
};
Table& table() {
  static Table t;
  return t;
}

}  // namespace

// One tried candidate; kind points into a KindState that its unique_ptr keeps at a fixed address
// while kinds_ grows.
struct TrainingBoard::Entry {
  const KindState* kind;
  engines::CandidateEntry e;
  bool kept = false, won = false;
};

struct TrainingBoard::KindState {
  std::string display, shortname;
  // The order of S must match kStates in StatusJson, which indexes it by value.
  enum class S { Waiting, Running, Done, Skipped, Failed } state = S::Waiting;
  int tried = 0, of = 0;
  double best = std::nan("");
  // Stays -1 until Started, so KindEnded adds no seconds for a kind that never started.
  double started = -1;
  int kept = -1;  // the candidate the kind holds, -1 none
  std::unique_ptr<Recorder> recorder;
};

class TrainingBoard::Recorder final : public engines::KindRecorder {
 public:
  Recorder(TrainingBoard& board, KindState& kind) : board_(board), kind_(kind) {}
  void Started(int candidates) override {
    std::lock_guard g(board_.mu_);
    kind_.state = KindState::S::Running;
    kind_.of = candidates;
    kind_.started = Now();
  }
  void Tried(engines::CandidateEntry entry) override {
    std::lock_guard g(board_.mu_);
    // Only candidates above 0 count as tried and enter the process totals; every entry is still
    // appended.
    if (entry.candidate > 0) ++kind_.tried;
    // The negated comparison lets the first real accuracy replace the NaN start, since NaN <=
    // anything is false. Example: with best NaN, accuracy 0.7 gives 0.7; a later 0.6 leaves it.
    if (RealAccuracy(entry.accuracy) && !(entry.accuracy <= kind_.best)) kind_.best = entry.accuracy;
    if (entry.candidate > 0) {
      std::lock_guard t(table().mu);
      auto& k = table().totals.kinds[kind_.shortname];
      ++k.candidates;
    }
    board_.entries_.push_back(Entry{&kind_, std::move(entry)});
  }
  void Kept(int candidate) override {
    std::lock_guard g(board_.mu_);
    kind_.kept = candidate;
  }

 private:
  TrainingBoard& board_;
  KindState& kind_;
};

TrainingBoard::TrainingBoard(std::string algokey, BoardTask task, std::string folder, int modelruns)
    : algokey_(std::move(algokey)), task_(task), folder_(std::move(folder)), modelruns_(modelruns), started_(Now()) {
  std::lock_guard t(table().mu);
  ++table().totals.running;
}

// Finish returns at once if the board already finished, so this ends, as failed, only a board that
// never called it.
TrainingBoard::~TrainingBoard() { Finish(false); }

engines::KindRecorder* TrainingBoard::AddKind(const engines::Kind& kind, bool enabled) {
  std::lock_guard g(mu_);
  auto k = std::make_unique<KindState>();
  k->display = kind.display;
  k->shortname = kind.name;
  k->of = modelruns_;
  if (!enabled) k->state = KindState::S::Skipped;
  k->recorder = std::make_unique<Recorder>(*this, *k);
  kinds_.push_back(std::move(k));
  return kinds_.back()->recorder.get();
}

void TrainingBoard::KindEnded(const engines::Kind& kind, bool failed) {
  std::lock_guard g(mu_);
  for (auto& k : kinds_) {
    if (k->shortname != kind.name) continue;
    // Every state with this name is ended, and its seconds since Started are added to the process
    // totals.
    k->state = failed ? KindState::S::Failed : KindState::S::Done;
    if (k->started >= 0) {
      std::lock_guard t(table().mu);
      table().totals.kinds[k->shortname].seconds += Now() - k->started;
    }
  }
}

// Marks the entries of the candidate the kind currently keeps. Call it before Finish: Finish
// writes the file and then clears the entries, so a later call marks nothing.
void TrainingBoard::Won(const engines::Kind* kind) {
  if (!kind) return;
  std::lock_guard g(mu_);
  for (auto& e : entries_)
    if (e.kind->shortname == kind->name && e.kind->kept == e.e.candidate) e.won = true;
}

void TrainingBoard::Finish(bool ok) {
  std::string json;
  {
    std::lock_guard g(mu_);
    // A second call, including the destructor's, finds the state changed and does nothing.
    if (state_ != State::Running) return;
    state_ = ok ? State::Done : State::Failed;
    ended_ = Now();
    for (auto& k : kinds_)
      if (k->state == KindState::S::Running || k->state == KindState::S::Waiting) k->state = KindState::S::Failed;
    // Freezes each entry's kept flag, which LeaderboardJson reads once the board is no longer
    // running.
    for (auto& e : entries_) e.kept = e.kind->kept == e.e.candidate;
    std::lock_guard t(table().mu);
    --table().totals.running;
    ++(ok ? table().totals.done : table().totals.failed);
  }
  // mu_ is released before LeaderboardJson, which takes it itself; one thread cannot lock a
  // std::mutex twice.
  bool any;
  {
    std::lock_guard g(mu_);
    any = !entries_.empty();
  }
  if (any) {
    json = LeaderboardJson();
    if (auto w = core::WriteFileAtomic(store::LeaderboardPath(folder_, algokey_), json); !w)
      core::Err("Runallxp Cannot write the leaderboard - " + w.error().message);
  }
  std::lock_guard g(mu_);
  // After this, LeaderboardJson returns an empty entries array; StatusJson still reports the
  // kinds.
  entries_.clear();
  entries_.shrink_to_fit();
}

std::string TrainingBoard::LeaderboardJson() const {
  std::lock_guard g(mu_);
  core::JsonWriter w;
  w.BeginObject()
      .Member("algokey", algokey_)
      .Member("task", task_ == BoardTask::Regression ? "regression" : "classifier")
      .Key("entries")
      .BeginArray();
  for (const Entry& x : entries_) {
    const auto& e = x.e;
    w.BeginObject().Member("kind", x.kind->display).Member("short", x.kind->shortname);
    w.MemberInt("candidate", e.candidate).Member("settings", e.settings);
    // A candidate without a model (the search's no-model marks) or whose fit
    // failed has no score: its figures are null, never the marks themselves.
    const bool failed = !e.failure.empty();
    Figure(w, "accuracy", !failed && RealAccuracy(e.accuracy) ? e.accuracy : std::nan(""));
    Figure(w, "r2", !failed && task_ == BoardTask::Regression ? e.r2 : std::nan(""));
    Figure(w, "testaccuracy", !failed && task_ == BoardTask::Classifier ? e.testaccuracy : std::nan(""));
    Figure(w, "seconds", e.seconds);
    // While running, kept follows the kind's current choice; afterwards it is the flag frozen by
    // Finish.
    w.Key("kept").Bool(state_ == State::Running ? x.kind->kept == e.candidate : x.kept).Key("won").Bool(x.won);
    w.Key("failure");
    if (e.failure.empty())
      w.Null();
    else
      w.String(e.failure);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.take();
}

std::string TrainingBoard::StatusJson() const {
  std::lock_guard g(mu_);
  static constexpr const char* kStates[] = {"waiting", "running", "done", "skipped", "failed"};
  core::JsonWriter w;
  w.BeginObject().Member("algokey", algokey_);
  w.Member("state", state_ == State::Running ? "running" : state_ == State::Done ? "done" : "failed");
  // A non-negative ended_, set by Finish, freezes the elapsed time; otherwise it counts up to now.
  Figure(w, "elapsed", (ended_ >= 0 ? ended_ : Now()) - started_);
  double best = std::nan("");
  for (const auto& k : kinds_)
    if (std::isfinite(k->best) && !(k->best <= best)) best = k->best;
  Figure(w, "best", best);
  w.Key("kinds").BeginArray();
  for (const auto& k : kinds_) {
    w.BeginObject().Member("kind", k->display).Member("short", k->shortname);
    w.Member("state", kStates[static_cast<int>(k->state)]);
    w.MemberInt("candidate", k->tried).MemberInt("of", k->of);
    Figure(w, "best", k->best);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.take();
}

std::shared_ptr<TrainingBoard> StartBoard(const std::string& algokey, BoardTask task, const std::string& folder,
                                          int modelruns) {
  auto b = std::make_shared<TrainingBoard>(algokey, task, folder, modelruns);
  // Declared before the guard, so it is destroyed after the guard unlocks the table.
  std::shared_ptr<TrainingBoard> old;  // released after the table's lock: its end takes it
  std::lock_guard t(table().mu);
  // A board already under this key leaves the table; if nothing else holds it, its destructor
  // finishes it as failed if it was still running.
  old = std::exchange(table().boards[algokey], b);
  return b;
}

std::shared_ptr<const TrainingBoard> FindBoard(const std::string& algokey) {
  std::lock_guard t(table().mu);
  auto it = table().boards.find(algokey);
  if (it == table().boards.end()) return nullptr;
  return it->second;
}

std::string NoTrainingStatus(const std::string& algokey) {
  core::JsonWriter w;
  w.BeginObject().Member("algokey", algokey).Member("state", "none");
  w.Key("elapsed").Null().Key("best").Null().Key("kinds").BeginArray().EndArray().EndObject();
  return w.take();
}

TrainingTotals Totals() {
  std::lock_guard t(table().mu);
  return table().totals;
}

}  // namespace search
