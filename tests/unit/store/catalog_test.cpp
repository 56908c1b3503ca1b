/*
 * Checks how catalog records, JSON objects describing a trained model, are parsed into entries. It
 * also checks how a model's inputs and their value ranges are derived from its field names and
 * Minmax text, and how a folder of record files is listed or searched by key. ParseCatalogEntry
 * and CatalogInputs are exercised on strings, while ListCatalog and ReadCatalogEntry run on files
 * written into a temporary folder.
 */
#include "store/catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// The first of the three Fieldnames is dropped, leaving Temperature and Humidity as inputs, and
// each is paired in order with one min:max entry of Minmax.
constexpr const char* kRegression = R"({
 "Algokey": "sales_json",
 "Algo": "sales_jsonlrg",
 "DependentVariable": "Sales",
 "Forecastaccuracy": 0.917,
 "Filename": "sales.csv",
 "Fieldnames": "Date,Temperature,Humidity",
 "TestResultsFile": "/m/sales_json_predictions.csv",
 "Deployed": 0,
 "DeployedTo": "/m",
 "Created": "2024-05-01T10:00:00.5+02:00",
 "Fullpathtomodels": "/m",
 "YMean": 120.5,
 "YStd": 20,
 "Identifier": "",
 "AccuracyThreshold": 0,
 "Minmax": "5.010:31.260,-23.780:89.520",
 "MachineLearningAlgorithm": "Linear Regression",
 "ParameterEstimates": "1,2,3",
 "HasConstantTerm": 1
})";

// Filename, Deployed and the other fields absent here are not required, and "Id,X" yields the
// single input X.
constexpr const char* kClassifier = R"({"Algokey":"labels_json","Algo":"labels_jsonlgt","Forecastaccuracy":0.8,
 "DependentVariable":"Label","Fieldnames":"Id,X","Created":"c","Fullpathtomodels":"/m","Minmax":"0.000:1.000",
 "MachineLearningAlgorithm":"Logistic Regression"})";

TEST(Catalog, ParsesBothRecordShapes) {
  auto e = store::ParseCatalogEntry(kRegression);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->algokey, "sales_json");
  EXPECT_EQ(e->algo, "sales_jsonlrg");
  EXPECT_EQ(e->kind, "Linear Regression");
  EXPECT_EQ(e->dependent, "Sales");
  EXPECT_EQ(e->created, "2024-05-01T10:00:00.5+02:00");
  EXPECT_EQ(e->folder, "/m");
  EXPECT_DOUBLE_EQ(e->accuracy, 0.917);
  EXPECT_FALSE(e->classifier);
  ASSERT_EQ(e->inputs.size(), 2u);
  EXPECT_EQ(e->inputs[0].name, "Temperature");
  EXPECT_DOUBLE_EQ(*e->inputs[0].min, 5.01);
  EXPECT_DOUBLE_EQ(*e->inputs[1].min, -23.78);
  EXPECT_DOUBLE_EQ(*e->inputs[1].max, 89.52);

  auto c = store::ParseCatalogEntry(kClassifier);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->classifier);
  EXPECT_EQ(c->kind, "Logistic Regression");
  ASSERT_EQ(c->inputs.size(), 1u);
  EXPECT_EQ(c->inputs[0].name, "X");

  // Rejected inputs are empty text, a JSON array, a record lacking Algo or Algokey, and an Algokey
  // that is not a string.
  for (const char* bad : {"", "[]", "{\"Algokey\":\"a\"}", "{\"Algo\":\"a_jsonlrg\"}", "{\"Algokey\":1,\"Algo\":\"x\"}"})
    EXPECT_FALSE(store::ParseCatalogEntry(bad)) << bad;
}

TEST(Catalog, InputRangesOnlyWhenThereIsOnePerInput) {
  auto ok = store::CatalogInputs("D,a,b", "1.000:2.000,3.000:4.000");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_DOUBLE_EQ(*ok[1].max, 4);
  // With no pairs, too few or too many, the inputs are kept but none gets a range.
  for (const char* minmax : {"", "1.000:2.000", "1.000:2.000,3.000:4.000,5.000:6.000"}) {
    auto in = store::CatalogInputs("D,a,b", minmax);
    ASSERT_EQ(in.size(), 2u) << minmax;
    EXPECT_FALSE(in[0].min) << minmax;
    EXPECT_FALSE(in[1].max) << minmax;
  }
  // A pair that is not two numbers leaves that input without a range.
  auto odd = store::CatalogInputs("D,a,b", "x:2.000,3.000:4.000:5");
  // Each half of a pair is parsed on its own: "x:2.000" loses its min but keeps max 2, while the
  // three-part pair loses its min.
  EXPECT_FALSE(odd[0].min);
  EXPECT_DOUBLE_EQ(*odd[0].max, 2);
  EXPECT_FALSE(odd[1].min);
  // Fieldnames with no name after the first give no inputs.
  EXPECT_TRUE(store::CatalogInputs("", "").empty());
  EXPECT_TRUE(store::CatalogInputs("D", "").empty());
}

TEST(Catalog, ListsTheRecordsOfAFolderWithoutChangingIt) {
  const testfiles::TempDir tmp("catalog");
  const fs::path& dir = tmp.path();
  fs::create_directories(dir / "deploy");
  auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; };
  write("sales_json_.info", kRegression);
  write("labels_json_.infow", kClassifier);  // only the fallback: listed, not renamed
  write("broken_json_.info", "{not json");
  write("sales_jsonlrg", "sealed model bytes");
  write("sales_json_predictions.csv", "D,A,Actuals,Predicted\n");
  // A record whose Algokey differs from its file name is listed under the file's name.
  write("renamed_json_.info", kRegression);

  // Only three entries come back, sorted by key; the unparsable record, the model file and the
  // predictions file are skipped.
  auto all = store::ListCatalog(dir.string());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].algokey, "labels_json");
  EXPECT_EQ(all[1].algokey, "renamed_json");
  EXPECT_EQ(all[2].algokey, "sales_json");
  EXPECT_TRUE(fs::exists(dir / "labels_json_.infow"));
  EXPECT_FALSE(fs::exists(dir / "labels_json_.info"));

  // With both files the fallback is the newer record.
  write("sales_json_.infow", kClassifier);
  auto e = store::ReadCatalogEntry(dir.string(), "sales_json");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->classifier);

  // Refused keys are the empty key, keys that climb out of the folder, a key with no file, and a
  // key whose file is not valid JSON.
  for (const char* key : {"", "..", "../x", "nothere_json", "broken_json"})
    EXPECT_FALSE(store::ReadCatalogEntry(dir.string(), key)) << key;
  // A folder that does not exist lists as empty rather than failing.
  EXPECT_TRUE(store::ListCatalog((dir / "missing").string()).empty());
}

}  // namespace
