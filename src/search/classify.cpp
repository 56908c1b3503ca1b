/*
 * Runs one classification training request from the data file to the published record. The file is
 * loaded with a 0.75 split, and both row sets are scaled into [0, 1] with the training minima and
 * maxima. The opt-in boosted trees and then the logistic kind train on the same row objects
 * through one input builder. The better candidate is checked against the threshold and predicts
 * every test row from its stored model. It is then published with the scaling text, and the
 * returned outcome repeats its keys and parameters.
 */
#include "search/classify.hpp"

#include <optional>

#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "data/algoutils.hpp"
#include "data/csv.hpp"
#include "core/numparse.hpp"
#include "engines/boosted/boosted.hpp"
#include "engines/logistic/logisticregression.hpp"
#include "engines/registry.hpp"
#include "search/publish.hpp"

namespace logisticregression {

namespace {

constexpr auto kShort = core::TimeForm::Short;

}  // namespace

// Returns an error at four points: a refused load, no training rows, no candidate from either
// kind, and an accuracy below the threshold; otherwise it publishes and returns the outcome.
core::Result<RunallOutcome> Runall(const std::string& filename, const std::string& depvar, int modelruns, int deploy,
                                   const std::string& avloremotepath, const std::string& credsfile,
                                   double /*searchtuner*/, const std::string& filepathtomodels, int /*topicid*/,
                                   const std::string& identifier, const std::string& minaccuracy,
                                   const engines::KindChoice& kinds, const core::StopToken& stop) {
  core::ConsoleRaw("Running Logistic Regression..." + std::to_string(modelruns) +
                   " Models Being Searched for Best Parameters\n\n");
  core::Info("Runall Logisticregression", kShort);
  auto percent = core::ParseDouble(minaccuracy);
  // A minaccuracy of "85" gives T = 0.85; text that does not parse counts as 0.
  const double T = (percent ? *percent : 0.0) / 100;
  const std::string K = algoutils::AlgorithmKey(filename);
  const std::string& F = filepathtomodels;

  // prepare
  auto loaded = base::LoadDataFromCSVCol(filename, depvar, 0.75);
  // A load error other than a refusal is not returned here: the run goes on with empty data and
  // stops at the no-data check below, with its console message.
  if (!loaded && base::IsDataRefusal(loaded.error())) {
    core::Err("Runall Logisticregression " + loaded.error().message, kShort);
    return std::unexpected(loaded.error());
  }
  base::CsvData data = loaded ? std::move(*loaded) : base::CsvData{};
  // minmax is the training columns' scaling text; it scales xtest next and is published with the
  // chosen model.
  auto [minmax, xtrain] = algoutils::NormalizeBetween01(data.XTrain);
  // Test rows are scaled with the training minima and maxima, as every later
  // prediction is.
  Rows xtest = algoutils::ScaleRowsWithMinMax(data.XTest, minmax);
  core::ConsoleRaw("Minmax= " + minmax + "\n");
  // Only the training side is checked; an empty test set passes and yields no predictions.
  if (xtrain.empty() || data.YTrain.empty()) {
    core::ConsoleRaw("ERROR No data.  Check if you have correct dependent variable specified.\n");
    core::Err("Runall Logisticregression No X and Y data", kShort);
    return core::Fail("No data - check if dependent variable exists.");
  }

  // train the kinds: the opt-in boosted trees first, on the rows as scaled
  // (the logistic kind normalises its rows in place)
  core::Rng rng = core::RequestRng();
  // Every call builds an input over the same xtrain and xtest objects; only the generator differs,
  // with the trees getting one split off rng and the logistic run getting rng itself.
  auto input = [&](core::Rng r) {
    return engines::ClassifierInput{.XTrain = xtrain,
                                    .YTrain = data.YTrain,
                                    .XTest = xtest,
                                    .YTest = data.YTest,
                                    .filename = filename,
                                    .modelruns = modelruns,
                                    .modelsfolder = F,
                                    .rng = r,
                                    .stop = stop};
  };
  std::optional<boosted::ClassifierOutcome> trees;
  const engines::Kind& trees_kind = *engines::FindBySuffix(boosted::kClassifierSuffix);
  if (engines::Enabled(trees_kind) && kinds.Includes(trees_kind)) {
    auto t = boosted::RunClassifier(input(rng.Split()));
    if (t)
      trees = std::move(*t);
    else
      core::Warn("Runall Logisticregression skipping boosted trees - " + t.error().message, kShort);
  }
  Rows trees_rows;  // the test rows as the boosted trees see them
  // Copied before the logistic run, so whatever that run does to xtest does not reach the rows the
  // trees predict from.
  if (trees) trees_rows = xtest;
  // A choice without the logistic kind leaves it out.
  const bool logistic = kinds.Includes(*engines::FindBySuffix(logisticregression::kSuffix));
  // When the logistic kind is not chosen, run holds an error so the checks below treat it as a
  // failed run; no warning is printed for it, as the warning needs logistic.
  auto run = logistic ? Run(input(rng)) : core::Result<RunResult>(core::Fail("not among the chosen kinds"));
  // Skipped for the time budget beside a boosted candidate: said as when it stands alone.
  if (!run && logistic && (!trees || run.error().message == engines::kNoCandidateInTime))
    core::Warn("Runall Logisticregression skipping logisticregression - " + run.error().message, kShort);
  // Reached with neither a logistic result nor trees, for example a trees-only choice whose trees
  // failed.
  if (!run && !trees) return core::Fail("MODEL Not Found in Logistics Runall");
  // The boosted trees replace the logistic candidate only when strictly better.
  const bool use_trees = trees && (!run || trees->accuracy > run->accuracy);

  // choose: the one candidate, against the threshold
  const double B = use_trees ? trees->accuracy : run->accuracy;
  // Example: a best accuracy of 0.82 against T = 0.85 stops the run with "Prediction Accuracy of
  // Model=0.82, Threshold Accuracy=0.85"; equal values pass.
  if (B < T) {
    std::string text = "Prediction Accuracy of Model=" + core::FormatFixed(B, 2) +
                       ", Threshold Accuracy=" + core::FormatFixed(T, 2);
    core::Warn("Runall Logisticregression Prediction Accuracy below threshold skipping model: " + text, kShort);
    return core::Fail("Prediction Accuracy below threshold skipping model: " + text);
  }

  // Test-row probabilities from the stored model; the rows are already scaled.
  // Each value goes to the kind rounded to six decimals.
  std::vector<double> probs;
  probs.reserve(xtest.size());
  std::vector<double> rounded;
  const std::string pkey = use_trees ? trees->pkey : run->pkey;
  const engines::Kind* kind = engines::FindBySuffix(use_trees ? boosted::kClassifierSuffix : logisticregression::kSuffix);
  // Each kind predicts from the rows it trained on: the trees from the copy taken before the
  // logistic run, the logistic kind from xtest itself.
  for (const auto& row : use_trees ? trees_rows : xtest) {
    rounded.assign(row.begin(), row.end());
    for (double& x : rounded) x = core::RoundTrip(x, 6);
    auto p = kind->predict(engines::PredictArgs{.pk = pkey, .row = rounded, .usedeploy = 0, .filepathtomodels = F,
                                                .minmax = "", .transformtype = "", .fromhyper = 0});
    // A failed prediction becomes -1, so probs keeps one value per test row, in row order.
    probs.push_back(p ? *p : -1);
  }

  // publish
  std::string params;
  if (use_trees) {
    params = trees->params;
  } else {
    // Example: theta {0.5, -1.25} becomes "0.5000000,-1.2500000".
    for (std::size_t i = 0; i < run->theta.size(); ++i) {
      if (i) params += ',';
      params += core::FormatFixed(run->theta[i], 7);
    }
  }
  xgp::PublishInput in{.shape = xgp::RecordShape::Classifier,
                       .data = data,
                       .predictions = probs,
                       .filename = filename,
                       .depvar = depvar,
                       .identifier = identifier,
                       .algokey = K,
                       .folder = F,
                       .threshold = T,
                       .ymean = 0,
                       .ystd = 0,
                       .deploy = deploy,
                       .avloremotepath = avloremotepath,
                       .credsfile = credsfile,
                       .chosen = xgp::Chosen{.display = std::string(kind->display),
                                             .modelkey = pkey,
                                             .params = params,
                                             .accuracy = B,
                                             .minmax = minmax,
                                             .constant_term = kind->constant_term},
                       .send_log = {}};
  xgp::Published published = xgp::Publish(in);

  RunallOutcome out;
  out.json = std::move(published.json);
  out.algokey = K;
  out.modelkey = pkey;
  out.params = params;
  out.rows = static_cast<long long>(data.XTrain.size());
  return out;
}

}  // namespace logisticregression
