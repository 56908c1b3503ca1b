/*
 * Finishes a training run in a fixed order: it writes the predictions file, deploys the chosen
 * model by the deploy mode, builds the record JSON and prints it, stores it in the key database,
 * and writes the info file. It then sends the details log line and, for remote modes, the info
 * file. The deploy result is worked out before the record, because the record carries it as
 * DeployedTo. Every failure is only reported, with regression or classifier texts picked by the
 * record shape, and the run returns its record either way.
 */
#include "search/publish.hpp"

#include <filesystem>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "data/algoutils.hpp"
#include "store/avlodb.hpp"
#include "store/deploy.hpp"
#include "store/model_folder.hpp"
#include "store/records.hpp"

namespace search {

namespace {

constexpr auto kShort = core::TimeForm::Short;

// The regression search's deploy step.
std::string DeployRegression(const PublishInput& in) {
  const std::string& F = in.folder;
  const std::string& key = in.chosen.modelkey;
  switch (in.deploy) {
    case 0:
      // Mode 0 reports the models folder path itself.
      return F;
    case 1: {
      const std::string folder = store::DeployFolder(F);
      std::error_code ec;
      // A new folder gets 0755; an existing one keeps the permissions its owner gave it.
      const bool created = std::filesystem::create_directories(folder, ec);
      if (ec) core::Warn("Deploycopy Algoutils Cannot create directory:" + folder + " Error=" + ec.message());
      if (created) std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
      // Copies the model file from its models-folder path (0) to its deploy path (1). A failed
      // copy is logged but does not change the returned text.
      if (auto copied = store::Deploycopy(store::ModelPath(key, 0, F), store::ModelPath(key, 1, F)); !copied)
        core::Err("Runallxp Deploycopy - " + copied.error().message);
      return folder;
    }
    case 2:
    case 3: {
      const bool deploy2 = in.deploy == 2;
      // The trailing 0 is the model transfer. Publish later calls the same login with 1 to send
      // the info file.
      auto s = store::avloftp::Sftplogin(in.algokey, key, in.deploy, in.avloremotepath, in.credsfile, 0);
      if (s) return std::string(deploy2 ? "Remote Machine Deploy Folder: " : "Remote Machine Models Folder: ") + *s;
      core::Err(std::string(deploy2 ? "Runallxp Remote machine deploy - " : "Runallxp Remote machine model folder - ") +
                s.error().message);
      return std::string(deploy2 ? "ERROR: Deploying to Remote Machine Deploy Folder: "
                                 : "ERROR: Deploying to Remote Machine Models Folder: ") +
             s.error().message;
    }
    // Any mode outside 0 to 3 deploys nothing and records an empty DeployedTo.
    default:
      return "";
  }
}

// The classifier's deploy step: the same moves, its own texts.
std::string DeployClassifier(const PublishInput& in) {
  const std::string& F = in.folder;
  const std::string& key = in.chosen.modelkey;
  switch (in.deploy) {
    case 0:
      // Unlike the regression step, mode 0 returns a fixed text rather than the folder path.
      return "Local Machine Models Folder";
    case 1: {
      // A folder that cannot be made is logged, and the copy is still tried. Only the copy's
      // result decides the returned text.
      if (auto made = core::CreateFolders(store::DeployFolder(F)); !made)
        core::Err("Runall Logisticregression deploying to local deploy folder - " + made.error().message, kShort);
      auto copied = store::Deploycopy(store::ModelPath(key, 0, F), store::ModelPath(key, 1, F));
      if (copied) return "Local Machine Deploy Folder";
      core::Err("Runall Logisticregression deploying to local deploy folder - " + copied.error().message, kShort);
      return "ERROR: Deploying to Local Machine Deploy Folder: " + copied.error().message;
    }
    case 2:
    case 3: {
      // Mode 3 is the models folder and mode 2 the deploy folder, the same mapping as the
      // regression step. On failure the console line leaves out the error message, which goes into
      // the returned text instead.
      const bool models = in.deploy == 3;
      auto sent = store::avloftp::Sftplogin(in.algokey, key, in.deploy, in.avloremotepath, in.credsfile, 0);
      if (sent) return (models ? "Remote Machine Models Folder: " : "Remote Machine Deploy Folder: ") + *sent;
      core::Err(models ? "Runall Logisticregression deploying to remote machine folder"
                       : "Runall Logisticregression deploying to remote machine",
                kShort);
      return (models ? "ERROR: Deploying to Remote Machine Models Folder: "
                     : "ERROR: Deploying to Remote Machine Deploy Folder: ") +
             sent.error().message;
    }
    default:
      return "";
  }
}

store::Traininggb Record(const PublishInput& in, const std::string& fieldnames, const std::string& predfile,
                         const std::string& deployedto) {
  const bool regression = in.shape == store::RecordShape::Regression;
  // Created is stamped when the record is built. YMean and YStd are 0 in a classifier record.
  return store::Traininggb{
      .Shape = in.shape,
      .Algokey = in.algokey,
      .Algo = in.chosen.modelkey,
      .DependentVariable = in.depvar,
      .Forecastaccuracy = data::algoutils::ToFixed(in.chosen.accuracy, 3),
      .Filename = in.filename,
      .Fieldnames = fieldnames,
      .TestResultsFile = predfile,
      .Deployed = in.deploy,
      .DeployedTo = deployedto,
      .Created = core::Rfc3339(core::Clock::now()),
      .Fullpathtomodels = in.folder,
      .YMean = regression ? in.ymean : 0,
      .YStd = regression ? in.ystd : 0,
      .Identifier = in.identifier,
      .AccuracyThreshold = in.threshold,
      .Minmax = in.chosen.minmax,
      .MachineLearningAlgorithm = in.chosen.display,
      .ParameterEstimates = in.chosen.params,
      // The classifier record always says it has a constant term.
      .HasConstantTerm = !regression || in.chosen.constant_term ? 1 : 0};
}

}  // namespace

Published Publish(const PublishInput& in) {
  const bool regression = in.shape == store::RecordShape::Regression;
  const data::base::CsvData& d = in.data;
  const std::string& F = in.folder;
  const std::string& A = in.algokey;
  Published out;
  // Rows counts the training targets, not the whole file.
  out.rows = static_cast<long long>(d.YTrain.size());

  // Predictions file: the unscaled test rows with their targets and predictions,
  // labelled with the test rows' own row labels.
  const std::string predfile = store::PredictionsPath(F, A);
  // Row labels run in file order, so the test rows' labels are the ones after the first
  // XTrain.size(). Example: 8 labels and 6 training rows give labels 6 and 7. The min keeps the
  // start inside thedates when there are fewer labels than training rows, which leaves the test
  // labels empty.
  const std::size_t first_test = std::min(d.XTrain.size(), d.thedates.size());
  const std::vector<std::string> testlabels(d.thedates.begin() + static_cast<std::ptrdiff_t>(first_test),
                                            d.thedates.end());
  if (auto saved = data::base::SaveDataToCSVCol(predfile, d.XTest, d.YTest, in.predictions, false, d.labels, testlabels);
      !saved) {
    if (regression)
      core::Err("Runallxp Cannot write predictions file - " + saved.error().message);
    else
      core::Err("Runall Logisticregression Cannot write predictions file - " + saved.error().message, kShort);
  }

  const std::string fieldnames = core::Join(d.labels, ',');
  out.deployedto = regression ? DeployRegression(in) : DeployClassifier(in);

  out.json = store::ToJson(Record(in, fieldnames, predfile, out.deployedto));
  core::ConsoleRaw(out.json + "\n");

  // avlo.db prints its own line when it cannot be opened; a failed store of the
  // record is named here too.
  if (auto stored = store::avlodb::PutRecord(store::avlodb::kDbFile, A, out.json); !stored) {
    if (regression)
      core::Err("Runallxp Cannot store the record in " + std::string(store::avlodb::kDbFile) + " - " +
                stored.error().message);
    else
      core::Err("Runall Logisticregression Cannot store the record in " + std::string(store::avlodb::kDbFile) + " - " +
                    stored.error().message,
                kShort);
  }

  // The call returns the path it actually wrote, which becomes infopath.
  auto info = store::WriteInfoFile(F, A, out.json);
  if (info) out.infopath = *info;
  if (regression) {
    if (!info) core::Err("Runallxp Remote machine deploy folder - " + info.error().message);
  } else if (!info) {
    core::Err("Runall Logisticregression deploying - " + info.error().message, kShort);
  } else if (*info != store::InfoPath(F, A)) {
    core::Err("Runall Logisticregression deploying - cannot write " + store::InfoPath(F, A), kShort);
  }

  // Only a set callback sends. The regression caller sets one only when a log topic is configured.
  if (in.send_log) {
    in.send_log(core::FormatConsoleLine(
        core::Level::Info,
        "Runallxp Algorithm Details: BEST Algorithm=" + in.chosen.display + ", Algokey=" + A +
            ", Algorithm=" + in.chosen.modelkey + ", Dependent Variable=" + in.depvar +
            ", Independent Variables=" + fieldnames + ", Depoyedto=" + out.deployedto +
            ", TestresultsFile=" + out.infopath +
            ", ForecastAccruacy=" + core::FormatFixed(data::algoutils::ToFixed(in.chosen.accuracy, 3), 3) +
            ", Number of Rows for Training Data=" + std::to_string(out.rows) + " Pathtomodels=" + F));
  }

  if (in.deploy == 2 || in.deploy == 3) {
    // The trailing 1 sends the info file, after the model went with 0 in the deploy step.
    auto sent = store::avloftp::Sftplogin(A, in.chosen.modelkey, in.deploy, in.avloremotepath, in.credsfile, 1);
    if (!sent) {
      if (regression)
        core::Err("Runallxp Remote machine info file - " + sent.error().message);
      else
        core::Err("Runall Logisticregression sending info file to remote machine - " + sent.error().message, kShort);
    }
  }
  return out;
}

}  // namespace search
