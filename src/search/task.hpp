#pragma once
// What makes a regression run differ from a classification run: the task
// policy. Runallxp walks the same five steps for both and asks the policy at
// each one.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "search/choose.hpp"
#include "search/leaderboard.hpp"
#include "search/prepare.hpp"
#include "search/training.hpp"
#include "store/records.hpp"

namespace search {

// One run as it goes through the steps.
struct Run {
  const TrainingRequest& req;
  std::string algokey{};  // A, from the data file's name
  std::string folder{};   // models folder F
  double threshold = 0;  // minimum accuracy, 0..1
  // Sends a console line as a JSON log message; empty when the run sends none.
  std::function<void(const std::string& line)> send_log{};
  engines::KindChoice kinds{};  // the kinds that train (empty: every enabled kind of the task)
  core::StopToken stop{};       // the training's budget
  TrainingBoard* board = nullptr;  // hears of the kinds' candidates (leaderboard, progress)

  Prepared data{};                                // prepare
  std::map<std::string, Candidate> candidates{};  // train the kinds, by candidate name
  std::map<std::string, Rows> own_test_rows{};    // test rows a kind rescaled for itself, by candidate name
  Choice choice{};                                // choose
  double ymean = 0, ystd = 0;                     // regression: the y files' values
  std::vector<double> predictions{};              // one per test row
};

struct TaskPolicy {
  store::RecordShape shape;          // the record the run writes
  std::string_view entry_line;       // DEBUG line before anything else ("" for none)
  std::string_view failure_line;     // the failed run's ERROR line: "<failure_line> - <error>"
  bool log_messages;                 // the run's lines also go to the log topic
  double (*threshold)(std::string_view minaccuracy);  // the threshold rule
  void (*announce)(const Run&);                       // the run's first console lines
  core::Result<Prepared> (*prepare)(const Run&);
  core::Result<void> (*train)(Run&);                  // which kinds run: fills candidates
  core::Result<Choice> (*choose)(Run&);               // the choice and the threshold test
  void (*predict)(Run&);                              // fills predictions (and the y files' values)
};

const TaskPolicy& RegressionTask();
const TaskPolicy& ClassificationTask();

// The regression run's y files: the mean / population deviation of Y with
// three decimals in folder/<algokey>_.ymean / _.ystd; -999 when the file cannot
// be written (its ERROR line naming topicid also goes to send_log).
double StoreYMean(const std::vector<double>& Y, const std::string& algokey, const std::string& folder, int topicid,
                  const std::function<void(const std::string&)>& send_log);
double StoreYStd(const std::vector<double>& Y, const std::string& algokey, const std::string& folder, int topicid,
                 const std::function<void(const std::string&)>& send_log);

}  // namespace search
