/*
 * Runs one training request from start to finish. Train is the entry point: it refuses a run count
 * above the limit, runs Runallxp on a background thread, prints the task's failure line on error
 * and releases free memory. Runallxp builds a Run from the request and the task policy and takes
 * the algorithm key's lock. It then calls the policy's announce, prepare, train, choose and
 * predict in that order, stops at the first failure, and publishes through PublishRun. KeyLock,
 * the process-wide log writer and BudgetToken are the state and helpers that runs share.
 */
#include "search/training.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>

#include "core/atomic_file.hpp"
#include "core/background.hpp"
#include "core/console.hpp"
#include "core/limits.hpp"
#include "data/algoutils.hpp"
#include "engines/kind.hpp"
#include "search/leaderboard.hpp"
#include "search/publish.hpp"
#include "search/task.hpp"
#include "store/model_folder.hpp"

namespace search {

namespace {

// This is the process-wide fallback sender, set by SetStreamLogWriter; it is atomic because runs
// on other threads load it while it may be replaced.
std::atomic<StreamLogWriter> g_log_writer{nullptr};

// Any task value other than Classification takes the regression policy.
const TaskPolicy& PolicyOf(Task task) {
  return task == Task::Classification ? ClassificationTask() : RegressionTask();
}

// A run count above AVLO_MAXMODELRUNS is refused before anything else (the
// run would hold the key's lock for as long as it trains).
std::optional<std::string> TooManyRuns(long long modelruns) {
  // For example, with a limit of 100, a count of 100 passes and 101 is refused with the text
  // below.
  const long long most = core::limits().max_model_runs;
  if (modelruns <= most) return std::nullopt;
  return "modelruns " + std::to_string(modelruns) + " is above the limit of " + std::to_string(most) +
         " (AVLO_MAXMODELRUNS)";
}

// Sends a console line as a JSON log message to the request's log topic.
std::function<void(const std::string&)> LogSender(const TrainingRequest& req, const TaskPolicy& task) {
  // An empty function tells the later steps to send nothing; the lambda holds req.log by
  // reference, so req must outlive every call of the returned sender.
  if (!task.log_messages || req.log.topic.empty()) return {};
  return [&log = req.log](const std::string& line) {
    // The request's own writer comes first; otherwise the process-wide writer, loaded again for
    // each message so a later SetStreamLogWriter takes effect; with neither, the line is dropped.
    if (log.writer) {
      log.writer(line);
    } else if (auto w = g_log_writer.load()) {
      w(line, log.bootstrap, log.topic, log.host, log.port);
    }
  };
}

Published PublishRun(const Run& run, const TaskPolicy& task) {
  const Choice& best = run.choice;
  const Prepared& d = run.data;
  // A choice without a kind publishes with the row-form min/max and no constant term.
  const engines::Kind* kind = best.kind;
  PublishInput out{.shape = task.shape,
                   .data = d.data,
                   .predictions = run.predictions,
                   .filename = run.req.filename,
                   .depvar = run.req.depvar,
                   .identifier = run.req.identifier,
                   .algokey = run.algokey,
                   .folder = run.folder,
                   .threshold = run.threshold,
                   .ymean = run.ymean,
                   .ystd = run.ystd,
                   .deploy = run.req.deploy,
                   .avloremotepath = run.req.avloremotepath,
                   .credsfile = run.req.credsfile,
                   .chosen = Chosen{.display = best.display,
                                    .modelkey = best.pkey,
                                    .params = best.params,
                                    .accuracy = best.mape,
                                    .minmax = kind && kind->column_form ? d.minmax_cols : d.minmax_rows,
                                    .constant_term = kind && kind->constant_term},
                   .send_log = run.send_log};
  return Publish(out);
}

}  // namespace

// The map holds weak pointers, so a key's mutex lives only while some caller holds the returned
// shared pointer; two runs asking for the same key while either of them holds it get the same
// mutex.
std::shared_ptr<std::mutex> KeyLock(const std::string& algokey) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard g(mu);
  auto& w = locks[algokey];
  auto m = w.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    w = m;
  }
  // Each call sweeps out the entries whose mutex is gone, so the map does not keep every key ever
  // seen; the entry just filled is never swept because m still holds it.
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  return m;
}

void SetStreamLogWriter(StreamLogWriter w) { g_log_writer.store(w); }

std::string DefaultModelsFolder() { return store::DefaultModelsFolder(); }

core::StopToken BudgetToken(std::uint64_t seconds, core::StopToken::Clock::time_point start) {
  // A default token carries no budget; otherwise the seconds are capped at kMaxBudgetSeconds, so a
  // value of 600 below the cap gives a deadline of start + 600 s.
  if (seconds == 0) return {};
  return core::StopToken::Until(start + std::chrono::seconds(std::min(seconds, core::kMaxBudgetSeconds)));
}

// Runs entirely on the calling thread; every step reads and fills run in place, and run refers to
// req throughout.
core::Result<TrainingOutcome> Runallxp(const TrainingRequest& req) {
  const TaskPolicy& task = PolicyOf(req.task);
  Run run{.req = req,
          .algokey = data::algoutils::AlgorithmKey(req.filename),
          .folder = req.modelsfolder.empty() ? DefaultModelsFolder() : req.modelsfolder,
          .threshold = task.threshold(req.minaccuracy),
          .send_log = LogSender(req, task),
          .kinds = req.kinds ? *req.kinds : engines::KindsSetting(req.task == Task::Classification),
          // Without a flag of the request's own the budget counts from here.
          .stop = req.stop ? *req.stop : BudgetToken(core::limits().max_seconds, core::StopToken::Clock::now())};

  // Runs for the same algorithm key write the same files: one at a time.
  auto key_lock = KeyLock(run.algokey);
  // The lock is held until return, through prepare, training, prediction and publishing, so a
  // second run with the same key waits for the whole of this one.
  std::lock_guard run_guard(*key_lock);
  BoardEnd board(StartBoard(run.algokey,
                            req.task == Task::Classification ? BoardTask::Classifier : BoardTask::Regression,
                            run.folder, req.modelruns));
  // The pointer stays valid while board lives, which is the rest of this function.
  run.board = board.get();
  task.announce(run);

  auto prepared = task.prepare(run);
  // Each failing step returns its error at once, so no later step ever sees a partly filled run.
  if (!prepared) return std::unexpected(prepared.error());
  run.data = std::move(*prepared);

  if (auto trained = task.train(run); !trained) return std::unexpected(trained.error());

  auto chosen = task.choose(run);
  if (!chosen) return std::unexpected(chosen.error());
  run.choice = std::move(*chosen);
  // The board learns the winner before prediction and publishing, and Done is reached only after
  // publishing.
  board->Won(run.choice.kind);

  // predict fills run.predictions, and for regression ymean and ystd, which PublishRun then passes
  // on to Publish.
  task.predict(run);

  Published published = PublishRun(run, task);
  board.Done();
  return TrainingOutcome{std::move(published.json), run.algokey, run.choice.pkey, run.choice.params,
                         published.rows};
}

core::Result<TrainingOutcome> Train(const TrainingRequest& req) {
  const TaskPolicy& task = PolicyOf(req.task);
  // The entry line is printed before the run-count check, so even a refused request leaves it.
  if (!task.entry_line.empty()) core::DebugInfo(std::string(task.entry_line));
  core::Result<TrainingOutcome> r;
  try {
    // The count is checked on the calling thread, before any background work starts and before the
    // key's lock is taken.
    if (auto too_many = TooManyRuns(req.modelruns))
      r = core::Fail(*too_many);
    else
      // The whole training, preparing and publishing included, runs in the idle class:
      // predictions and status probes on other connections must not wait for a core.
      r = core::RunInBackground([&] { return Runallxp(req); });
  } catch (const std::exception& e) {
    // Exceptions that escape the background call become an ordinary failure carrying their text.
    r = core::Fail(std::string("training failed: ") + e.what());
  }
  // Every failure, a refused run count included, prints the policy's failure line followed by the
  // error text.
  if (!r) core::Err(std::string(task.failure_line) + " - " + r.error().message);
  // The training's tables and models are freed by now.
  core::ReleaseFreeMemory();
  return r;
}

}  // namespace search
