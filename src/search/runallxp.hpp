#pragma once
// The model search: prepare the data file, train every model kind on its own
// task, choose the most accurate on the held-back test rows, and publish it.
// The classifier runs the same way with its one kind.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/stop_token.hpp"
#include "engines/kind.hpp"
#include "engines/registry.hpp"
#include "search/choose.hpp"
#include "search/prepare.hpp"

namespace xgp {

// The classifier path of "/training?classify=1".
struct ClassifierInput {
  std::string filename;
  std::string depvar;
  int modelruns = 25;
  int deploy = 0;
  std::string avloremotepath;
  std::string credsfile;
  double searchtuner = 0.8;
  int topicid = -999;
  std::string fullpathtomodels;
  std::string identifier;
  std::string minaccuracy;
  engines::KindChoice kinds;  // the classifier kinds to train (empty: all enabled)
  core::StopToken stop;       // the training's stop flag
};

// Outcome of a finished training run: the record's JSON, the algorithm key, the
// chosen model key, its parameter text and the number of training rows.
struct TrainingOutcome {
  std::string json;
  std::string algokey;
  std::string modelkey;
  std::string params;
  long long rows = 0;
};

// Process-wide total-runs value: the last request's modelruns.
inline std::atomic<int> TotalRuns{0};

// Run parameters; "/training" fills the first eight and leaves the rest at their
// defaults, stream training sets them all.
struct RunParams {
  std::string filename;
  std::string depvar;
  int modelruns = 25;
  int deploy = 0;
  std::string avloremotepath;
  std::string credsfile;
  int istorva = 0;
  double searchtuner = 0.8;
  std::string KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  std::string LOGSTREAMTOPIC;  // JSON log messages only when not empty
  std::string AVLOHOST;
  int AVLOPORT = -1;
  int topicid = -999;
  std::string trainingdatafilepath;  // models folder; empty: "models" under the working directory
  std::string identifier;
  std::string minaccuracy;
  std::string formattype;
  // The kinds to train ("kinds"); absent: AVLO_KINDS.
  std::optional<engines::KindChoice> kinds;
  // The training's stop flag ("maxseconds"); absent: AVLO_MAXSECONDS counted
  // from the start of the run.
  std::optional<core::StopToken> stop;
};

// The stop flag of a budget of `seconds` counted from `start`; 0: no budget.
core::StopToken BudgetToken(std::uint64_t seconds, core::StopToken::Clock::time_point start);

// A run answers its outcome, or the failure's text (the reply's "{Error: ...}").
core::Result<TrainingOutcome> Runallxp(const RunParams& p);
core::Result<TrainingOutcome> doallxptraining(const RunParams& p);
core::Result<TrainingOutcome> dotraininglogistic(const ClassifierInput& in);
// One training from the run parameters: the regression search
// (doallxptraining), or with classify the classifier (dotraininglogistic) given
// the parameters it takes.
core::Result<TrainingOutcome> StartTraining(const RunParams& p, bool classify);

// One lock per algorithm key: regression and classifier runs for data files of
// the same base name write the same files, so the second waits for the first.
std::shared_ptr<std::mutex> KeyLock(const std::string& algokey);

// The default models folder: "models" under the working directory (absolute).
std::string DefaultModelsFolder();

// Write the mean / population deviation of Y with three decimals to
// folder/<algokey>_.ymean / _.ystd; -999 when the file cannot be written.
double StoreYMean(const std::vector<double>& Y, const std::string& algokey, const std::string& folder,
                  const RunParams& p);
double StoreYStd(const std::vector<double>& Y, const std::string& algokey, const std::string& folder,
                 const RunParams& p);

// Sender of JSON log messages to the broker log topic; set by the stream
// subsystem. Without one, messages are dropped.
using StreamLogWriter = void (*)(const std::string& line, const std::string& bootstrap, const std::string& topic,
                                 const std::string& host, int port);
void SetStreamLogWriter(StreamLogWriter w);

}  // namespace xgp
