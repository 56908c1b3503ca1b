#pragma once
// The model search: load and scale a data file, train every model kind on its
// own task, keep the most accurate on the held-back test rows, and record it.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "search/engine.hpp"

namespace xgp {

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
};

// Result of a run. On failure error is set and outcome.json holds "ERROR No Model"
// or "ERROR No data.  Check if you have correct dependent variable specified.".
struct RunallxpResult {
  std::optional<std::string> error;
  TrainingOutcome outcome;
};

RunallxpResult Runallxp(const RunParams& p);
RunallxpResult doallxptraining(const RunParams& p);
RunallxpResult dotraininglogistic(const ClassifierInput& in);

// A candidate as the collector sees it; a kind that sent nothing counts 0.
struct Candidate {
  std::string pkey, params;
  double mape = 0;
};
struct Choice {
  std::string display, pkey, params;
  double mape = 0;
};
// The collector's choice among "linreg", "gb", "xp", "lingradient", "nn" and
// "ridge" (fixed order on ties; the boosting entry always scores -99999), the
// threshold and the format-type rule. Errors are the run's failure texts.
core::Result<Choice> ChooseModel(std::map<std::string, Candidate> cand, double threshold,
                                 const std::string& formattype, const RunParams& p);

// The default models folder: "models" under the working directory (absolute).
std::string DefaultModelsFolder();

// Marks an all-zero input column (and all-zero targets) with 0.0001 in its first
// row so that scaling and fitting have something to work with.
void checkifcolsallzero(Rows& XTrain, Cols& xcols, std::vector<double>& YTrain);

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
