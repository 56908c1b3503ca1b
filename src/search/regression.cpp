// The regression task: every kind of the registry trains on a task of its own,
// the choice rule of choose.cpp picks one, the y files guard its predictions.
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/limits.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "core/rng.hpp"
#include "data/algoutils.hpp"
#include "engines/registry.hpp"
#include "search/task.hpp"
#include "search/train.hpp"
#include "store/model_folder.hpp"

namespace search {

namespace {

// The value is written with three decimals, replacing the file atomically. On failure the error
// line goes to the console and to send_log when it is set. The value then comes back as -999, and
// the caller keeps that as its y mean or std.
double StoreYStat(double value, const std::string& path, const std::string& info, const std::string& errline,
                  const std::function<void(const std::string&)>& send_log) {
  core::Info(info);
  auto w = core::WriteFileAtomic(path, core::FormatFixed(value, 3), 0666);
  if (!w) {
    auto line = core::Err(errline);
    if (send_log) send_log(line);
    return -999;
  }
  return value;
}

// The requested accuracy is a percentage and becomes a fraction: a text of 85 gives 0.85.
double Threshold(std::string_view minaccuracy) { return core::ParseFiniteOr0(minaccuracy) / 100; }

void Announce(const Run& run) {
  core::Info("Runallxp");
  // TrainAll later reads this global back as the engines' totruns, so Announce has to run before
  // training.
  TotalRuns.store(run.req.modelruns, std::memory_order_relaxed);
  core::ConsoleRaw("AVLO Performing Multi-Variate Deep Learning of Data...Total of " +
                   std::to_string(run.req.modelruns) + " Models Being Searched for Best Parameters\n\n");
}

core::Result<Prepared> PrepareRows(const Run& run) {
  auto prepared = Prepare(run.req.filename, run.req.depvar);
  // A failed preparation returns before any folder is made.
  if (!prepared) return prepared;
  // A folder that cannot be created is only reported; preparation still succeeds.
  if (auto made = core::CreateFolders(run.folder); !made) core::Err("Runallxp - " + made.error().message);
  return prepared;
}

core::Result<void> TrainAll(Run& run) {
  const Prepared& d = run.data;
  // The input refers to the Prepared data held in run, which outlives TrainKinds.
  const engines::EngineInput input{.XTrain = d.xtrain,
                                   .XTest = d.xtest,
                                   .XTrainCols = d.xcols,
                                   .XTestCols = d.xtestcols,
                                   .X = d.data.x,
                                   .Y = d.data.y,
                                   .YTrain = d.data.YTrain,
                                   .YTest = d.data.YTest,
                                   .filename = run.req.filename,
                                   .depvar = run.req.depvar,
                                   .modelruns = run.req.modelruns,
                                   .totruns = TotalRuns.load(std::memory_order_relaxed),
                                   .searchtuner = run.req.searchtuner,
                                   .modelsfolder = run.folder,
                                   .rng = core::RequestRng(),
                                   .stop = run.stop};
  // Candidates stay in run until ChooseBest moves them into ChooseModel.
  run.candidates = TrainKinds(input, std::to_string(run.req.topicid), run.send_log, run.board, run.kinds);
  // Running out of budget is not an error. The training goes on with what each kind finished.
  if (run.stop.Stopped())
    core::Info("Runallxp the time budget ran out: each kind answered its best finished candidate");
  return {};
}

core::Result<Choice> ChooseBest(Run& run) {
  auto chosen = ChooseModel(std::move(run.candidates), run.threshold, run.req.formattype, run.send_log);
  if (!chosen) return chosen;
  const Choice& best = *chosen;
  // The choice is logged before it is checked, so a rejected choice still shows its key and MAPE.
  core::Info("Runallxp Best Algorithm for topicid=" + std::to_string(run.req.topicid) + " is " + best.display +
             " with key=" + best.pkey + " and with MAPE=" + core::FormatFixed(best.mape, 3) +
             " Folderpath=" + run.folder);
  // ChooseModel can succeed and still yield an unusable choice: an accuracy at or below kBad99, or
  // no model key, fails here.
  if (best.mape <= engines::kBad99 || best.pkey.empty())
    return core::Fail("No Model Found. Try adjusting the modeltuner.");
  return chosen;
}

// The chosen model's predictions of the scaled test rows, in order, by the
// registry's test-row order. Each value goes to the kind rounded to six decimals
// with one input, five with more; a model key of no kind repeats the previous
// prediction. A prediction implausible against the y mean becomes the y mean
// (unless AVLO_PLAUSIBILITYCHECK is 0).
void PredictTestRows(Run& run) {
  const Prepared& d = run.data;
  // The y mean and std are stored first because the guard below needs them. Either is -999 when
  // its file could not be written.
  run.ymean = StoreYMean(d.data.YTrain, run.algokey, run.folder, run.req.topicid, run.send_log);
  run.ystd = StoreYStd(d.data.YTrain, run.algokey, run.folder, run.req.topicid, run.send_log);
  const std::string& modelkey = run.choice.pkey;
  const bool guard = core::limits().plausibility_check;
  const engines::Kind* pk = engines::ForTestRows(modelkey, d.ninputs);
  const int decimals = d.ninputs == 1 ? 6 : 5;
  std::vector<double>& preds = run.predictions;
  preds.reserve(d.xtest.size());
  // One buffer is reused across rows, so each row's rounded copy does not allocate again.
  std::vector<double> rounded;
  for (const auto& row : d.xtest) {
    // Each row starts from the previous prediction (0 for the first row). With no kind for the
    // key, every row keeps the first row's value, or 0 without the guard.
    double v = preds.empty() ? 0 : preds.back();
    if (pk && pk->predict) {
      rounded.assign(row.begin(), row.end());
      for (double& x : rounded) x = core::RoundTrip(x, decimals);
      engines::PredictArgs a{modelkey, rounded, 0, run.folder, "", "", 0};
      auto r = pk->predict(a);
      // A failed prediction gives 0, which the guard may still replace.
      v = r ? *r : 0;
    }
    if (guard) v = data::algoutils::GuardTestPrediction(v, run.ymean, run.ystd);
    preds.push_back(v);
  }
}

}  // namespace

// Writes the training targets' mean to the key's y mean file and returns it, or -999 when the file
// cannot be written.
double StoreYMean(const std::vector<double>& Y, const std::string& algokey, const std::string& folder, int topicid,
                  const std::function<void(const std::string&)>& send_log) {
  return StoreYStat(data::algoutils::Mean(Y), store::YMeanPath(folder, algokey),
                    "StoreYMean Store mean value of dependent variable",
                    "StoreYMean Cannot create Y mean file for topicid=" + std::to_string(topicid), send_log);
}

// Writes the training targets' standard deviation the same way, also returning -999 on a failed
// write.
double StoreYStd(const std::vector<double>& Y, const std::string& algokey, const std::string& folder, int topicid,
                 const std::function<void(const std::string&)>& send_log) {
  return StoreYStat(data::algoutils::GetStd(Y), store::YStdPath(folder, algokey),
                    "StoreYStd Store standard deviation value of dependent variable",
                    "StoreYStd Cannot create Y std file for topicid=" + std::to_string(topicid), send_log);
}

const TaskPolicy& RegressionTask() {
  // A single static policy binds this file's steps to the regression shape and is returned on
  // every call. failure_line names doallxptraining, and log_messages is set.
  static constexpr TaskPolicy kRegression{.shape = store::RecordShape::Regression,
                                          .entry_line = "",
                                          .failure_line = "doallxptraining",
                                          .log_messages = true,
                                          .threshold = Threshold,
                                          .announce = Announce,
                                          .prepare = PrepareRows,
                                          .train = TrainAll,
                                          .choose = ChooseBest,
                                          .predict = PredictTestRows};
  return kRegression;
}

}  // namespace search
