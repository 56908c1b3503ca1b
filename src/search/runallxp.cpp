#include "search/runallxp.hpp"

#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "data/algoutils.hpp"
#include "data/csv.hpp"
#include "store/avlodb.hpp"
#include "store/deploy.hpp"
#include "store/records.hpp"

namespace xgp {

namespace {

std::atomic<StreamLogWriter> g_log_writer{nullptr};

// Sends a console line as a JSON log message when a log topic is configured.
void SendLog(const RunParams& p, const std::string& line) {
  if (p.LOGSTREAMTOPIC.empty()) return;
  if (auto w = g_log_writer.load()) w(line, p.KAFKA_CONNECT_BOOTSTRAP_SERVERS, p.LOGSTREAMTOPIC, p.AVLOHOST, p.AVLOPORT);
}

// One lock per algorithm key: a second run for the same key waits for the first.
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

double ParseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

RunallxpResult Failure(std::string error, std::string first) {
  RunallxpResult r;
  r.error = std::move(error);
  r.outcome.json = std::move(first);
  return r;
}

constexpr const char* kNoModelText = "ERROR No Model";
constexpr const char* kNoDataText = "ERROR No data.  Check if you have correct dependent variable specified.";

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

}  // namespace

void SetStreamLogWriter(StreamLogWriter w) { g_log_writer.store(w); }

std::string DefaultModelsFolder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string("models") : (cwd / "models").string();
}

void checkifcolsallzero(Rows& XTrain, Cols& xcols, std::vector<double>& YTrain) {
  if (!XTrain.empty()) {
    const size_t n = XTrain[0].size();
    for (size_t c = 0; c < n; ++c) {
      bool zero = true;
      for (const auto& r : XTrain)
        if (c < r.size() && r[c] != 0) {
          zero = false;
          break;
        }
      if (zero) XTrain[0][c] = 0.0001;
    }
  }
  for (auto& col : xcols) {
    bool zero = true;
    for (double v : col)
      if (v != 0) {
        zero = false;
        break;
      }
    if (zero && !col.empty()) col[0] = 0.0001;
  }
  bool yzero = true;
  for (double v : YTrain)
    if (v != 0) {
      yzero = false;
      break;
    }
  if (yzero && !YTrain.empty()) YTrain[0] = 0.0001;
}

double StoreYMean(const std::vector<double>& Y, const std::string& algokey, const std::string& folder,
                  const RunParams& p) {
  return StoreYStat(algoutils::Mean(Y), folder + "/" + algokey + "_.ymean",
                    "StoreYMean Store mean value of dependent variable",
                    "StoreYMean Cannot create Y mean file for topicid=" + std::to_string(p.topicid), p);
}

double StoreYStd(const std::vector<double>& Y, const std::string& algokey, const std::string& folder,
                 const RunParams& p) {
  return StoreYStat(algoutils::GetStd(Y), folder + "/" + algokey + "_.ystd",
                    "StoreYStd Store standard deviation value of dependent variable",
                    "StoreYStd Cannot create Y std file for topicid=" + std::to_string(p.topicid), p);
}

core::Result<Choice> ChooseModel(std::map<std::string, Candidate> cand, double threshold,
                                 const std::string& formattype, const RunParams& p) {
  for (const char* n : {"linreg", "gb", "xp", "lingradient", "nn", "ridge"}) cand.try_emplace(n);
  cand["gb"].mape = kBad99;

  bool all_bad = true;
  for (const char* n : {"linreg", "gb", "xp", "lingradient", "nn", "ridge"})
    if (cand[n].mape != kBad99) all_bad = false;
  if (all_bad) {
    auto line = core::Warn("Runallxp No Model Found - you may want to reduce the Model Search Tuner and try again");
    SendLog(p, line);
    return core::Fail("No Model Found.");
  }

  auto make = [&](const char* name, const char* display) {
    const Candidate& c = cand[name];
    return Choice{display, c.pkey, c.params, c.mape};
  };
  Choice best = cand["gb"].mape > cand["xp"].mape ? make("gb", "Gradient Boosting") : make("xp", "Gradient Program");
  for (auto [name, display] : {std::pair{"lingradient", "Linear Gradient"}, std::pair{"nn", "Neural Networks"},
                               std::pair{"ridge", "Ridge Regression"}, std::pair{"linreg", "Linear Regression"}})
    if (cand[name].mape > best.mape) best = make(name, display);

  if (threshold > best.mape) {
    const std::string m = "Prediction Accuracy of Model=" + core::FormatFixed(best.mape, 2) +
                          ", Threshold Accuracy=" + core::FormatFixed(threshold, 2);
    core::Warn("Runall Prediction Accuracy below threshold skipping model: " + m);
    return core::Fail("Prediction Accuracy below threshold skipping model: " + m);
  }
  if (!formattype.empty()) best = make("linreg", "Linear Regression");
  if (best.mape == kMissingModel || best.mape == kBad99)
    return core::Fail("No Model Found. Try adjusting the modeltuner or wait for more data.");
  return best;
}

RunallxpResult Runallxp(const RunParams& p) {
  const double threshold = ParseDecimal(p.minaccuracy) / 100;
  const std::string topic = std::to_string(p.topicid);
  const std::string A = algoutils::AlgorithmKey(p.filename);
  const std::string F = p.trainingdatafilepath.empty() ? DefaultModelsFolder() : p.trainingdatafilepath;

  // Runs for the same algorithm key write the same files: one at a time.
  auto key_lock = KeyLock(A);
  std::lock_guard run_guard(*key_lock);

  core::Info("Runallxp");
  TotalRuns.store(p.modelruns, std::memory_order_relaxed);
  core::ConsoleRaw("AVLO Performing Multi-Variate Deep Learning of Data...Total of " + std::to_string(p.modelruns) +
                   " Models Being Searched for Best Parameters\n\n");

  auto loaded = base::LoadDataFromCSVCol(p.filename, p.depvar, 0.75);
  if (!loaded || loaded->XTrain.empty() || loaded->YTrain.empty()) {
    core::Err("Runallxp No Ydata found");
    return Failure("No data - check if dependent variable exists.", kNoDataText);
  }
  base::CsvData& d = *loaded;
  const size_t ninputs = d.x[0].size();
  if (d.XTest.empty())
    return Failure("Not enough data - " + std::to_string(d.y.size()) +
                       " data rows leave no test rows to measure accuracy; at least 4 data rows are needed.",
                   kNoDataText);
  if (d.XTest.size() == 1 && ninputs > 1)
    return Failure("Not enough data - " + std::to_string(d.y.size()) +
                       " data rows leave one test row; with several inputs at least 8 data rows are needed.",
                   kNoDataText);

  std::error_code ec;
  std::filesystem::create_directories(F, ec);

  checkifcolsallzero(d.XTrain, d.xcols, d.YTrain);
  // Test rows and columns are scaled with the training minima and maxima, like
  // every later prediction from the recorded text.
  auto [minmaxA, xtrain] = algoutils::NormalizeBetween01(d.XTrain);
  const Rows xtest = algoutils::ScaleRowsWithMinMax(d.XTest, minmaxA);
  auto [minmaxB, xcols] = algoutils::NormalizeBetween01Cols(d.xcols);
  const Cols xtestcols = algoutils::ScaleColsWithMinMax(d.XTestCols, minmaxB);
  const long long N = static_cast<long long>(d.YTrain.size());

  const EngineInput input{.XTrain = xtrain,
                          .XTest = xtest,
                          .XTrainCols = xcols,
                          .XTestCols = xtestcols,
                          .X = d.x,
                          .Y = d.y,
                          .YTrain = d.YTrain,
                          .YTest = d.YTest,
                          .filename = p.filename,
                          .depvar = p.depvar,
                          .modelruns = p.modelruns,
                          .totruns = TotalRuns.load(std::memory_order_relaxed),
                          .searchtuner = p.searchtuner,
                          .modelsfolder = F};

  const auto kinds = Engines();
  std::vector<EngineResult> results(kinds.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (!kinds[i].run) continue;
      tasks.emplace_back([&, i] {
        const EngineKind& k = kinds[i];
        EngineResult r;
        try {
          r = k.run(input);
        } catch (const std::exception& e) {
          r = EngineResult{};
          r.error = std::string("unexpected failure: ") + e.what();
        } catch (...) {
          r = EngineResult{};
          r.error = "unexpected failure";
        }
        core::ConsoleRaw(core::FormatDefault(r.mapemean) + " " + core::FormatDefault(r.mapestd) + "\n");
        if (r.error) {
          auto line = core::Err("Runallxp Skipping " + std::string(k.skipword) + " - " + *r.error +
                                " for topicid=" + topic);
          SendLog(p, line);
        }
        results[i] = std::move(r);
      });
    }
  }  // all tasks joined here

  std::map<std::string, Candidate> cand;
  for (const char* n : {"linreg", "gb", "xp", "lingradient", "nn", "ridge"}) cand[n] = Candidate{};
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (!kinds[i].run) continue;
    auto it = cand.find(std::string(kinds[i].name));
    if (it == cand.end()) continue;
    const EngineResult& r = results[i];
    it->second.pkey = r.pkey;
    it->second.params = r.params;
    // A kind that failed keeps its key for the record but is never chosen.
    if (it->first != "gb") it->second.mape = r.error ? kNoModel : r.mape;
  }
  auto chosen = ChooseModel(std::move(cand), threshold, p.formattype, p);
  if (!chosen) return Failure(chosen.error().message, kNoModelText);
  const Choice best = std::move(*chosen);

  core::Info("Runallxp Best Algorithm for topicid=" + topic + " is " + best.display + " with key=" + best.pkey +
             " and with MAPE=" + core::FormatFixed(best.mape, 3) + " Folderpath=" + F);
  if (best.mape <= kBad99 || best.pkey.empty())
    return Failure("No Model Found. Try adjusting the modeltuner.", kNoModelText);

  const double ymean = StoreYMean(d.YTrain, A, F, p);
  const double ystd = StoreYStd(d.YTrain, A, F, p);

  // Test predictions with the chosen kind; the inputs are already scaled.
  static constexpr std::string_view kOneInput[] = {"_jsonlgr", "_jsonnn", "_jsonrdg", "_jsonlrg"};
  static constexpr std::string_view kManyInputs[] = {"_jsonlgr", "_jsongb", "_jsongp", "_jsonnn", "_jsonrdg",
                                                     "_jsonlrg"};
  const EngineKind* pk = nullptr;
  bool repeat_previous = false;
  if (ninputs == 1) {
    pk = FindEngineBySuffix(best.pkey, kOneInput);
    if (!pk) pk = FindEngineByName("xp");
  } else {
    pk = FindEngineBySuffix(best.pkey, kManyInputs);
    repeat_previous = pk == nullptr;
  }
  std::vector<double> preds;
  preds.reserve(xtest.size());
  for (const auto& row : xtest) {
    double v = preds.empty() ? 0 : preds.back();
    if (!repeat_previous && pk && pk->predict) {
      std::string text;
      for (size_t c = 0; c < row.size(); ++c) {
        if (c) text += ',';
        text += core::FormatFixed(row[c], ninputs == 1 ? 6 : 5);
      }
      PredictArgs a{best.pkey, text, 0, F, "", "", 0};
      auto r = pk->predict(a);
      v = r ? *r : 0;
    }
    if (ymean != 0 && 1 - std::fabs((ymean - v) / ymean) <= 0) v = ymean;
    preds.push_back(v);
  }

  const std::string predfile = F + "/" + A + "_predictions.csv";
  std::vector<std::string> testlabels(d.thedates.begin() + std::min<long long>(N, static_cast<long long>(d.thedates.size())),
                                      d.thedates.end());
  (void)base::SaveDataToCSVCol(predfile, d.XTest, d.YTest, preds, false, d.labels, testlabels);

  std::string fieldnames;
  for (size_t i = 0; i < d.labels.size(); ++i) {
    if (i) fieldnames += ',';
    fieldnames += d.labels[i];
  }

  std::string deployedto;
  switch (p.deploy) {
    case 0:
      deployedto = F;
      break;
    case 1: {
      const std::string folder = F + "/deploy";
      std::error_code dec;
      std::filesystem::create_directories(folder, dec);
      if (dec) core::Warn("Deploycopy Algoutils Cannot create directory:" + folder + " Error=" + dec.message());
      std::filesystem::permissions(folder, std::filesystem::perms(0755), dec);
      (void)algoutils::Deploycopy(F + "/" + best.pkey, folder + "/" + best.pkey);
      deployedto = folder;
      break;
    }
    case 2:
    case 3: {
      auto s = avloftp::Sftplogin(A, best.pkey, p.deploy, p.avloremotepath, p.credsfile, 0);
      const bool deploy2 = p.deploy == 2;
      if (!s.error) {
        deployedto = std::string(deploy2 ? "Remote Machine Deploy Folder: " : "Remote Machine Models Folder: ") + s.text;
      } else {
        deployedto = std::string(deploy2 ? "ERROR: Deploying to Remote Machine Deploy Folder: "
                                         : "ERROR: Deploying to Remote Machine Models Folder: ") +
                     *s.error;
        core::Err(std::string(deploy2 ? "Runallxp Remote machine deploy - " : "Runallxp Remote machine model folder - ") +
                  *s.error);
      }
      break;
    }
    default:
      break;
  }

  Traininggb rec;
  rec.Algokey = A;
  rec.Algo = best.pkey;
  rec.DependentVariable = p.depvar;
  rec.Forecastaccuracy = algoutils::ToFixed(best.mape, 3);
  rec.Filename = p.filename;
  rec.Fieldnames = fieldnames;
  rec.TestResultsFile = predfile;
  rec.Deployed = p.deploy;
  rec.DeployedTo = deployedto;
  rec.Created = core::Clock::now();
  rec.Fullpathtomodels = F;
  rec.YMean = ymean;
  rec.YStd = ystd;
  rec.Identifier = p.identifier;
  rec.AccuracyThreshold = threshold;
  rec.Minmax = (best.display == "Gradient Boosting" || best.display == "Gradient Program") ? minmaxB : minmaxA;
  rec.MachineLearningAlgorithm = best.display;
  rec.ParameterEstimates = best.params;
  rec.HasConstantTerm = best.display == "Linear Regression" ? 1 : 0;
  const std::string json = ToJson(rec);
  core::ConsoleRaw(json + "\n");
  (void)avlodb::Opendb(avlodb::kDbFile, A, 1, json);
  std::string infopath;
  if (auto w = algoutils::WriteInfoFile(F, A, json))
    infopath = *w;
  else
    core::Err("Runallxp Remote machine deploy folder - " + w.error().message);

  if (!p.LOGSTREAMTOPIC.empty()) {
    const std::string line = core::FormatConsoleLine(
        core::Level::Info, "Runallxp Algorithm Details: BEST Algorithm=" + best.display + ", Algokey=" + A +
                               ", Algorithm=" + best.pkey + ", Dependent Variable=" + p.depvar +
                               ", Independent Variables=" + fieldnames + ", Depoyedto=" + deployedto +
                               ", TestresultsFile=" + infopath + ", ForecastAccruacy=" +
                               core::FormatFixed(rec.Forecastaccuracy, 3) +
                               ", Number of Rows for Training Data=" + std::to_string(N) + " Pathtomodels=" + F);
    SendLog(p, line);
  }
  if (p.deploy == 2 || p.deploy == 3) (void)avloftp::Sftplogin(A, best.pkey, p.deploy, p.avloremotepath, p.credsfile, 1);

  RunallxpResult r;
  r.outcome = TrainingOutcome{json, A, best.pkey, best.params, N};
  return r;
}

RunallxpResult doallxptraining(const RunParams& p) {
  RunallxpResult r;
  try {
    r = Runallxp(p);
  } catch (const std::exception& e) {
    r = Failure(std::string("training failed: ") + e.what(), kNoModelText);
  }
  if (r.error) {
    core::Err("doallxptraining - " + *r.error);
    r.outcome = TrainingOutcome{};
  }
  return r;
}

RunallxpResult dotraininglogistic(const ClassifierInput& in) {
  core::DebugInfo("dotraininglogistic");
  RunallxpResult r;
  auto run = Classifier();
  if (!run) {
    r.error = "Logistic regression is not available on this server";
  } else {
    try {
      auto o = run(in);
      if (o)
        r.outcome = *o;
      else
        r.error = o.error().message;
    } catch (const std::exception& e) {
      r.error = std::string("training failed: ") + e.what();
    }
  }
  if (r.error) {
    core::Err("dotraininglogistic - " + *r.error);
    r.outcome = TrainingOutcome{};
  }
  return r;
}

}  // namespace xgp
