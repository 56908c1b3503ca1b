#include "search/runallxp.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/background.hpp"
#include "core/console.hpp"
#include "core/limits.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "data/algoutils.hpp"
#include "data/csv.hpp"
#include "search/classify.hpp"
#include "engines/registry.hpp"
#include "search/publish.hpp"
#include "search/train.hpp"
#include "store/model_folder.hpp"

namespace xgp {

namespace {

std::atomic<StreamLogWriter> g_log_writer{nullptr};

// Sends a console line as a JSON log message when a log topic is configured.
void SendLog(const RunParams& p, const std::string& line) {
  if (p.LOGSTREAMTOPIC.empty()) return;
  if (auto w = g_log_writer.load()) w(line, p.KAFKA_CONNECT_BOOTSTRAP_SERVERS, p.LOGSTREAMTOPIC, p.AVLOHOST, p.AVLOPORT);
}

// A run count above AVLO_MAXMODELRUNS is refused before anything else (the
// run would hold the key's lock for as long as it trains).
std::optional<std::string> TooManyRuns(long long modelruns) {
  const long long most = core::limits().max_model_runs;
  if (modelruns <= most) return std::nullopt;
  return "modelruns " + std::to_string(modelruns) + " is above the limit of " + std::to_string(most) +
         " (AVLO_MAXMODELRUNS)";
}

double StoreYStat(double value, const std::string& path, const std::string& info, const std::string& errline,
                  const RunParams& p) {
  core::Info(info);
  auto w = core::WriteFileAtomic(path, core::FormatFixed(value, 3), 0666);
  if (!w) {
    SendLog(p, core::Err(errline));
    return -999;
  }
  return value;
}


// The chosen model's predictions of the scaled test rows, in order, by the
// registry's test-row order. Each value goes to the kind rounded to six decimals
// with one input, five with more; a model key of no kind repeats the previous
// prediction. A prediction implausible against the y mean becomes the y mean
// (unless AVLO_PLAUSIBILITYCHECK is 0).
std::vector<double> PredictTestRows(const std::string& modelkey, const Prepared& d, const std::string& F,
                                    double ymean, double ystd) {
  const bool guard = core::limits().plausibility_check;
  const engines::Kind* pk = engines::ForTestRows(modelkey, d.ninputs);
  const int decimals = d.ninputs == 1 ? 6 : 5;
  std::vector<double> preds;
  preds.reserve(d.xtest.size());
  std::vector<double> rounded;
  for (const auto& row : d.xtest) {
    double v = preds.empty() ? 0 : preds.back();
    if (pk && pk->predict) {
      rounded.assign(row.begin(), row.end());
      for (double& x : rounded) x = core::RoundTrip(x, decimals);
      engines::PredictArgs a{modelkey, rounded, 0, F, "", "", 0};
      auto r = pk->predict(a);
      v = r ? *r : 0;
    }
    if (guard) v = algoutils::GuardTestPrediction(v, ymean, ystd);
    preds.push_back(v);
  }
  return preds;
}

}  // namespace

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
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  return m;
}

void SetStreamLogWriter(StreamLogWriter w) { g_log_writer.store(w); }

std::string DefaultModelsFolder() { return store::DefaultModelsFolder(); }

double StoreYMean(const std::vector<double>& Y, const std::string& algokey, const std::string& folder,
                  const RunParams& p) {
  return StoreYStat(algoutils::Mean(Y), store::YMeanPath(folder, algokey),
                    "StoreYMean Store mean value of dependent variable",
                    "StoreYMean Cannot create Y mean file for topicid=" + std::to_string(p.topicid), p);
}

double StoreYStd(const std::vector<double>& Y, const std::string& algokey, const std::string& folder,
                 const RunParams& p) {
  return StoreYStat(algoutils::GetStd(Y), store::YStdPath(folder, algokey),
                    "StoreYStd Store standard deviation value of dependent variable",
                    "StoreYStd Cannot create Y std file for topicid=" + std::to_string(p.topicid), p);
}

core::StopToken BudgetToken(std::uint64_t seconds, core::StopToken::Clock::time_point start) {
  if (seconds == 0) return {};
  return core::StopToken::Until(start + std::chrono::seconds(std::min(seconds, core::kMaxBudgetSeconds)));
}

core::Result<TrainingOutcome> Runallxp(const RunParams& p) {
  // The budget counts from here unless the request brought its own flag (its
  // budget then counts from the request's arrival).
  const core::StopToken stop =
      p.stop ? *p.stop : BudgetToken(core::limits().max_seconds, core::StopToken::Clock::now());
  const double threshold = core::ParseFiniteOr0(p.minaccuracy) / 100;
  const std::string topic = std::to_string(p.topicid);
  const std::string A = algoutils::AlgorithmKey(p.filename);
  const std::string F = p.trainingdatafilepath.empty() ? DefaultModelsFolder() : p.trainingdatafilepath;
  auto send_log = [&p](const std::string& line) { SendLog(p, line); };

  // Runs for the same algorithm key write the same files: one at a time.
  auto key_lock = KeyLock(A);
  std::lock_guard run_guard(*key_lock);

  core::Info("Runallxp");
  TotalRuns.store(p.modelruns, std::memory_order_relaxed);
  core::ConsoleRaw("AVLO Performing Multi-Variate Deep Learning of Data...Total of " + std::to_string(p.modelruns) +
                   " Models Being Searched for Best Parameters\n\n");

  // prepare
  auto prepared = Prepare(p.filename, p.depvar);
  if (!prepared) return std::unexpected(prepared.error());
  const Prepared& d = *prepared;
  if (auto made = core::CreateFolders(F); !made) core::Err("Runallxp - " + made.error().message);

  // train the kinds
  const engines::EngineInput input{.XTrain = d.xtrain,
                                   .XTest = d.xtest,
                                   .XTrainCols = d.xcols,
                                   .XTestCols = d.xtestcols,
                                   .X = d.data.x,
                                   .Y = d.data.y,
                                   .YTrain = d.data.YTrain,
                                   .YTest = d.data.YTest,
                                   .filename = p.filename,
                                   .depvar = p.depvar,
                                   .modelruns = p.modelruns,
                                   .totruns = TotalRuns.load(std::memory_order_relaxed),
                                   .searchtuner = p.searchtuner,
                                   .modelsfolder = F,
                                   .rng = core::RequestRng(),
                                   .stop = stop};
  auto candidates = TrainKinds(input, topic, send_log, p.kinds ? *p.kinds : engines::KindsSetting(false));
  if (stop.Stopped()) core::Info("Runallxp the time budget ran out: each kind answered its best finished candidate");

  // choose
  auto chosen = ChooseModel(std::move(candidates), threshold, p.formattype, send_log);
  if (!chosen) return std::unexpected(chosen.error());
  const Choice best = std::move(*chosen);
  core::Info("Runallxp Best Algorithm for topicid=" + topic + " is " + best.display + " with key=" + best.pkey +
             " and with MAPE=" + core::FormatFixed(best.mape, 3) + " Folderpath=" + F);
  if (best.mape <= engines::kBad99 || best.pkey.empty())
    return core::Fail("No Model Found. Try adjusting the modeltuner.");

  const double ymean = StoreYMean(d.data.YTrain, A, F, p);
  const double ystd = StoreYStd(d.data.YTrain, A, F, p);
  const std::vector<double> preds = PredictTestRows(best.pkey, d, F, ymean, ystd);

  // publish
  const engines::Kind* kind = best.kind;
  PublishInput out{.shape = RecordShape::Regression,
                   .data = d.data,
                   .predictions = preds,
                   .filename = p.filename,
                   .depvar = p.depvar,
                   .identifier = p.identifier,
                   .algokey = A,
                   .folder = F,
                   .threshold = threshold,
                   .ymean = ymean,
                   .ystd = ystd,
                   .deploy = p.deploy,
                   .avloremotepath = p.avloremotepath,
                   .credsfile = p.credsfile,
                   .chosen = Chosen{.display = best.display,
                                    .modelkey = best.pkey,
                                    .params = best.params,
                                    .accuracy = best.mape,
                                    .minmax = kind && kind->column_form ? d.minmax_cols : d.minmax_rows,
                                    .constant_term = kind && kind->constant_term},
                   .send_log = {}};
  if (!p.LOGSTREAMTOPIC.empty()) out.send_log = send_log;
  Published published = Publish(out);

  return TrainingOutcome{std::move(published.json), A, best.pkey, best.params, published.rows};
}

core::Result<TrainingOutcome> doallxptraining(const RunParams& p) {
  core::Result<TrainingOutcome> r;
  try {
    if (auto too_many = TooManyRuns(p.modelruns))
      r = core::Fail(*too_many);
    else
      // The whole training, preparing and publishing included, runs in the idle class:
      // predictions and status probes on other connections must not wait for a core.
      r = core::RunInBackground([&] { return Runallxp(p); });
  } catch (const std::exception& e) {
    r = core::Fail(std::string("training failed: ") + e.what());
  }
  if (!r) core::Err("doallxptraining - " + r.error().message);
  // The training's tables and models are freed by now.
  core::ReleaseFreeMemory();
  return r;
}

core::Result<TrainingOutcome> dotraininglogistic(const ClassifierInput& in) {
  core::DebugInfo("dotraininglogistic");
  core::Result<TrainingOutcome> r;
  // Without a models folder the classifier uses "models" under the working
  // directory, like the regression search and the info and deploy endpoints.
  const std::string folder = in.fullpathtomodels.empty() ? DefaultModelsFolder() : in.fullpathtomodels;
  try {
    // The classifier writes the same info file, y files and bucket as a
    // regression run for the same data file: the same per-key lock.
    auto too_many = TooManyRuns(in.modelruns);
    auto key_lock = KeyLock(algoutils::AlgorithmKey(in.filename));
    std::unique_lock run_guard(*key_lock, std::defer_lock);
    if (!too_many) run_guard.lock();
    // Trained in the idle class, as the regression kinds are.
    auto o = too_many ? core::Result<logisticregression::RunallOutcome>(core::Fail(*too_many))
                      : core::RunInBackground([&] {
                          return logisticregression::Runall(in.filename, in.depvar, in.modelruns, in.deploy,
                                                            in.avloremotepath, in.credsfile, in.searchtuner, folder,
                                                            in.topicid, in.identifier, in.minaccuracy, in.kinds,
                                                            in.stop);
                        });
    if (o)
      r = TrainingOutcome{o->json, o->algokey, o->modelkey, o->params, o->rows};
    else
      r = std::unexpected(o.error());
  } catch (const std::exception& e) {
    r = core::Fail(std::string("training failed: ") + e.what());
  }
  if (!r) core::Err("dotraininglogistic - " + r.error().message);
  core::ReleaseFreeMemory();
  return r;
}

core::Result<TrainingOutcome> StartTraining(const RunParams& p, bool classify) {
  if (!classify) return doallxptraining(p);
  ClassifierInput in;
  in.filename = p.filename;
  in.depvar = p.depvar;
  in.modelruns = p.modelruns;
  in.deploy = p.deploy;
  in.avloremotepath = p.avloremotepath;
  in.credsfile = p.credsfile;
  in.searchtuner = p.searchtuner;
  in.topicid = p.topicid;
  in.fullpathtomodels = p.trainingdatafilepath;
  in.identifier = p.identifier;
  in.minaccuracy = p.minaccuracy;
  in.kinds = p.kinds ? *p.kinds : engines::KindsSetting(true);
  in.stop = p.stop ? *p.stop : BudgetToken(core::limits().max_seconds, core::StopToken::Clock::now());
  return dotraininglogistic(in);
}

}  // namespace xgp
