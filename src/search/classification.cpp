// The classification task ("/training?classify=1"): the logistic kind, and the
// opt-in boosted trees before it, on the rows scaled into [0, 1]; the trees
// replace the logistic candidate only when strictly better.
#include <optional>
#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "core/rng.hpp"
#include "data/algoutils.hpp"
#include "data/csv.hpp"
#include "engines/boosted/boosted.hpp"
#include "engines/logistic/logisticregression.hpp"
#include "engines/registry.hpp"
#include "search/task.hpp"

namespace search {

namespace {

constexpr auto kShort = core::TimeForm::Short;

// The two classifier kinds; their registry names are their candidate names.
const engines::Kind& Logistic() { return *engines::FindBySuffix(engines::logisticregression::kSuffix); }
const engines::Kind& Trees() { return *engines::FindBySuffix(engines::boosted::kClassifierSuffix); }

double Threshold(std::string_view minaccuracy) {
  auto percent = core::ParseDouble(minaccuracy);
  return (percent ? *percent : 0.0) / 100;
}

void Announce(const Run& run) {
  core::ConsoleRaw("Running Logistic Regression..." + std::to_string(run.req.modelruns) +
                   " Models Being Searched for Best Parameters\n\n");
  core::Info("Runall Logisticregression", kShort);
}

// Loads and splits the file and scales the rows with the training minima and
// maxima (test rows too, as every later prediction is). A load that fails
// other than by refusing the data leaves no rows.
core::Result<Prepared> PrepareRows(const Run& run) {
  auto loaded = LoadSplit(run.req.filename, run.req.depvar);
  if (!loaded && data::base::IsDataRefusal(loaded.error())) {
    core::Err("Runall Logisticregression " + loaded.error().message, kShort);
    return std::unexpected(loaded.error());
  }
  Prepared p;
  p.data = loaded ? std::move(*loaded) : data::base::CsvData{};
  ScaleRows(p);
  core::ConsoleRaw("Minmax= " + p.minmax_rows + "\n");
  if (p.xtrain.empty() || p.data.YTrain.empty()) {
    core::ConsoleRaw("ERROR No data.  Check if you have correct dependent variable specified.\n");
    core::Err("Runall Logisticregression No X and Y data", kShort);
    return core::Fail("No data - check if dependent variable exists.");
  }
  return p;
}

// The boosted trees (when AVLO_EXTRAKINDS names them) read the rows as scaled;
// the logistic kind brings a copy of them to unit length and predicts from it.
core::Result<void> TrainAll(Run& run) {
  Prepared& d = run.data;
  core::Rng rng = core::RequestRng();
  const bool with_trees = engines::Enabled(Trees()) && run.kinds.Includes(Trees());
  engines::KindRecorder* trees_rec = run.board ? run.board->AddKind(Trees(), with_trees) : nullptr;
  engines::KindRecorder* logistic_rec =
      run.board ? run.board->AddKind(Logistic(), run.kinds.Includes(Logistic())) : nullptr;
  auto input = [&](Rows& xtrain, Rows& xtest, core::Rng r, engines::KindRecorder* rec) {
    return engines::ClassifierInput{.XTrain = xtrain,
                                    .YTrain = d.data.YTrain,
                                    .XTest = xtest,
                                    .YTest = d.data.YTest,
                                    .filename = run.req.filename,
                                    .modelruns = run.req.modelruns,
                                    .modelsfolder = run.folder,
                                    .rng = r,
                                    .stop = run.stop,
                                    .recorder = rec};
  };
  bool trees = false;
  if (with_trees) {
    auto t = engines::boosted::RunClassifier(input(d.xtrain, d.xtest, rng.Split(), trees_rec));
    if (run.board) run.board->KindEnded(Trees(), !t);
    if (t)
      run.candidates[std::string(Trees().name)] = Candidate{std::move(t->pkey), std::move(t->params), t->accuracy};
    else
      core::Warn("Runall Logisticregression skipping boosted trees - " + t.error().message, kShort);
    trees = t.has_value();
  }
  if (!run.kinds.Includes(Logistic())) {
    if (trees) return {};
    return core::Fail("MODEL Not Found in Logistics Runall");
  }
  Rows xtrain = d.xtrain;
  Rows& xtest = run.own_test_rows[std::string(Logistic().name)] = d.xtest;
  auto lg = engines::logisticregression::Run(input(xtrain, xtest, rng, logistic_rec));
  if (run.board) run.board->KindEnded(Logistic(), !lg);
  if (!lg) {
    run.own_test_rows.clear();
    // Skipped for the time budget beside a boosted candidate: said as when it stands alone.
    const bool late = lg.error().message == engines::kNoCandidateInTime;
    if (trees && !late) return {};
    core::Warn("Runall Logisticregression skipping logisticregression - " + lg.error().message, kShort);
    if (trees) return {};
    return core::Fail("MODEL Not Found in Logistics Runall");
  }
  std::string params;
  for (std::size_t i = 0; i < lg->theta.size(); ++i) {
    if (i) params += ',';
    params += core::FormatFixed(lg->theta[i], 7);
  }
  run.candidates[std::string(Logistic().name)] = Candidate{std::move(lg->pkey), std::move(params), lg->accuracy};
  return {};
}

core::Result<Choice> ChooseBest(Run& run) {
  auto trees = run.candidates.find(std::string(Trees().name));
  auto logistic = run.candidates.find(std::string(Logistic().name));
  const bool use_trees = trees != run.candidates.end() &&
                         (logistic == run.candidates.end() || trees->second.mape > logistic->second.mape);
  const engines::Kind& kind = use_trees ? Trees() : Logistic();
  const Candidate& c = use_trees ? trees->second : logistic->second;
  if (c.mape < run.threshold) {
    std::string text = "Prediction Accuracy of Model=" + core::FormatFixed(c.mape, 2) +
                       ", Threshold Accuracy=" + core::FormatFixed(run.threshold, 2);
    core::Warn("Runall Logisticregression Prediction Accuracy below threshold skipping model: " + text, kShort);
    return core::Fail("Prediction Accuracy below threshold skipping model: " + text);
  }
  return Choice{&kind, std::string(kind.display), c.pkey, c.params, c.mape};
}

// Test-row probabilities from the stored model, from the rows the chosen kind
// trained on; each value goes to the kind rounded to six decimals, a failed
// prediction counts -1.
void PredictTestRows(Run& run) {
  const Choice& chosen = run.choice;
  auto own = run.own_test_rows.find(std::string(chosen.kind->name));
  const Rows& rows = own != run.own_test_rows.end() ? own->second : run.data.xtest;
  run.predictions.reserve(rows.size());
  std::vector<double> rounded;
  for (const auto& row : rows) {
    rounded.assign(row.begin(), row.end());
    for (double& x : rounded) x = core::RoundTrip(x, 6);
    auto p = chosen.kind->predict(engines::PredictArgs{.pk = chosen.pkey, .row = rounded, .usedeploy = 0,
                                                       .filepathtomodels = run.folder, .minmax = "",
                                                       .transformtype = "", .fromhyper = 0});
    run.predictions.push_back(p ? *p : -1);
  }
}

}  // namespace

const TaskPolicy& ClassificationTask() {
  static constexpr TaskPolicy kClassification{.shape = store::RecordShape::Classifier,
                                              .entry_line = "dotraininglogistic",
                                              .failure_line = "dotraininglogistic",
                                              .log_messages = false,
                                              .threshold = Threshold,
                                              .announce = Announce,
                                              .prepare = PrepareRows,
                                              .train = TrainAll,
                                              .choose = ChooseBest,
                                              .predict = PredictTestRows};
  return kClassification;
}

}  // namespace search
