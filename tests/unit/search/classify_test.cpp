/*
 * Runs whole classification trainings on a generated CSV of two separable classes. It checks the
 * returned keys, the JSON record, and the .info and predictions files written to the models
 * folder, plus the failures for an unmet accuracy threshold and a missing dependent column.
 * WriteFlowers writes flowers.csv under a relative name, which both Runallxp, given a folder
 * explicitly, and Train, given none, then read.
 */
#include "search/training.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "engines/engine_dir.hpp"

namespace {

using Rows = std::vector<std::vector<double>>;

class ClassifierRun : public enginetest::EngineDir {
 protected:
  // flowers.csv: the separable classes with a date column, inputs times 10.
  static void WriteFlowers() {
    std::ofstream csv("flowers.csv");
    csv << "Date,Width,Length,Kind\n";
    Rows x;
    std::vector<double> y;
    enginetest::Separable(x, y, 80, 0);
    for (std::size_t i = 0; i < x.size(); ++i)
      csv << "d" << i << "," << x[i][0] * 10 << "," << x[i][1] * 10 << "," << y[i] << "\n";
  }
};

TEST_F(ClassifierRun, WritesRecordPredictionsAndInfo) {
  WriteFlowers();
  // minaccuracy is a percent string: "50" becomes the AccuracyThreshold 0.5 in the record.
  auto run = [](int modelruns, const char* depvar, const char* identifier, const char* minaccuracy) {
    return search::Runallxp({.task = search::Task::Classification,
                             .filename = "flowers.csv",
                             .depvar = depvar,
                             .modelruns = modelruns,
                             .modelsfolder = "models",
                             .identifier = identifier,
                             .minaccuracy = minaccuracy});
  };
  // depvar "kind" differs in case from the Kind column yet is found.
  auto r = run(3, "kind", "id-1", "50");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->algokey, "flowers_json");
  EXPECT_EQ(r->modelkey, "flowers_jsonlgt");
  auto rec = nlohmann::json::parse(r->json);
  EXPECT_EQ(rec["MachineLearningAlgorithm"], "Logistic Regression");
  EXPECT_EQ(rec["DeployedTo"], "Local Machine Models Folder");
  // Fieldnames lists every column except the dependent one, Date included.
  EXPECT_EQ(rec["Fieldnames"], "Date,Width,Length");
  EXPECT_EQ(rec["AccuracyThreshold"], 0.5);
  EXPECT_EQ(rec["HasConstantTerm"], 1);
  EXPECT_EQ(rec["Identifier"], "id-1");
  EXPECT_EQ(rec["ParameterEstimates"], r->params);
  // Two commas mean three parameter estimates.
  EXPECT_EQ(std::count(r->params.begin(), r->params.end(), ','), 2);
  // A classifier record carries no YMean.
  EXPECT_FALSE(rec.contains("YMean"));
  EXPECT_EQ(core::ReadFile("models/flowers_json_.info").value(), r->json);
  auto predictions = core::ReadFile("models/flowers_json_predictions.csv");
  ASSERT_TRUE(predictions);
  // The predictions file repeats the input columns, then the actual and predicted classes.
  EXPECT_EQ(predictions->substr(0, predictions->find('\n')), "Date,Width,Length,Actuals,Predicted");

  // No accuracy can reach 101 %, so the run fails; rfind at position 0 checks only that the
  // message starts with this prefix.
  auto below = run(1, "kind", "", "101");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message.rfind("Prediction Accuracy below threshold skipping model: Prediction Accuracy of "
                                        "Model=",
                                        0),
            0u);
  auto nodata = run(1, "missing", "", "");
  ASSERT_FALSE(nodata);
  EXPECT_EQ(nodata.error().message, "No data - check if dependent variable exists.");
}

// The training endpoint passes no folder: "models" under the working directory.
TEST_F(ClassifierRun, TrainingEndpointUsesTheModelsFolder) {
  WriteFlowers();
  // Removing models first shows that Train creates the folder itself.
  std::filesystem::remove_all("models");
  search::TrainingRequest in;
  in.task = search::Task::Classification;
  in.filename = "flowers.csv";
  in.depvar = "Kind";
  in.modelruns = 2;
  auto classified = search::Train(in);
  ASSERT_TRUE(classified) << classified.error().message;
  EXPECT_EQ(classified->modelkey, "flowers_jsonlgt");
  EXPECT_TRUE(std::filesystem::exists("models/flowers_jsonlgt"));
  EXPECT_TRUE(std::filesystem::exists("models/flowers_json_.info"));
}

}  // namespace
