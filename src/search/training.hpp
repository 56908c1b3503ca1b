#pragma once
// One training: prepare the data file, train the model kinds of the task,
// choose among their candidates, predict the held-back test rows with the
// chosen model and publish it. "/training", "/training?classify=1" and stream
// training all fill a TrainingRequest and call Train; regression and
// classification differ only in their task policy (search/task.hpp).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "engines/registry.hpp"

namespace search {

enum class Task { Regression, Classification };

// Where the run's JSON log messages go; no topic, no messages. Only regression
// runs send them.
struct LogTopic {
  std::string bootstrap{};  // broker list
  std::string topic{};
  std::string host{};  // the server's host and port named in each message
  int port = -1;
  // The request's own sender (its broker, topic and security settings); when
  // empty, the process-wide writer below sends the messages.
  std::function<void(const std::string& line)> writer{};
};

// One training request. "/training" fills the first eight members and the last
// two; stream training fills all but the last two.
struct TrainingRequest {
  Task task = Task::Regression;
  std::string filename{};  // the data file
  std::string depvar{};    // its dependent column
  int modelruns = 25;
  int deploy = 0;  // 0 to 3
  std::string avloremotepath{};
  std::string credsfile{};
  double searchtuner = 0.8;  // 0..1
  std::string modelsfolder{};  // empty: DefaultModelsFolder()
  int topicid = -999;        // names the request in messages
  std::string identifier{};    // stored in the record
  std::string minaccuracy{};   // percentage text; not a number counts as 0
  std::string formattype{};    // not empty: the linear-regression model whatever the accuracies
  LogTopic log{};
  // The kinds to train (request key "kinds"); absent: AVLO_KINDS.
  std::optional<engines::KindChoice> kinds{};
  // The training's stop flag (request key "maxseconds"); absent: AVLO_MAXSECONDS
  // counted from the start of the run.
  std::optional<core::StopToken> stop{};
};

// The stop flag of a budget of `seconds` counted from `start`; 0: no budget.
core::StopToken BudgetToken(std::uint64_t seconds, core::StopToken::Clock::time_point start);

// Outcome of a finished training: the record's JSON, the algorithm key, the
// chosen model key, its parameter text and the number of training rows.
struct TrainingOutcome {
  std::string json{};
  std::string algokey{};
  std::string modelkey{};
  std::string params{};
  long long rows = 0;
};

// The whole training: a run count above AVLO_MAXMODELRUNS is refused at once;
// otherwise Runallxp runs on a thread of the idle class. A failure prints the
// task's ERROR line and answers the reply's error text.
core::Result<TrainingOutcome> Train(const TrainingRequest& req);

// The pipeline itself, on the calling thread, under the algorithm key's lock.
core::Result<TrainingOutcome> Runallxp(const TrainingRequest& req);

// Process-wide total-runs value: the last regression request's modelruns.
inline std::atomic<int> TotalRuns{0};

// One lock per algorithm key: regression and classifier runs for data files of
// the same base name write the same files, so the second waits for the first.
std::shared_ptr<std::mutex> KeyLock(const std::string& algokey);

// The default models folder: "models" under the working directory (absolute).
std::string DefaultModelsFolder();

// Sender of JSON log messages to the broker log topic; set by the stream
// subsystem. Without one, messages are dropped.
using StreamLogWriter = void (*)(const std::string& line, const std::string& bootstrap, const std::string& topic,
                                 const std::string& host, int port);
void SetStreamLogWriter(StreamLogWriter w);

}  // namespace search
