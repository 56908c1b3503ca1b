#include "store/catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/avlodb.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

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

  for (const char* bad : {"", "[]", "{\"Algokey\":\"a\"}", "{\"Algo\":\"a_jsonlrg\"}", "{\"Algokey\":1,\"Algo\":\"x\"}"})
    EXPECT_FALSE(store::ParseCatalogEntry(bad)) << bad;
}

TEST(Catalog, InputRangesOnlyWhenThereIsOnePerInput) {
  auto ok = store::CatalogInputs("D,a,b", "1.000:2.000,3.000:4.000");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_DOUBLE_EQ(*ok[1].max, 4);
  for (const char* minmax : {"", "1.000:2.000", "1.000:2.000,3.000:4.000,5.000:6.000"}) {
    auto in = store::CatalogInputs("D,a,b", minmax);
    ASSERT_EQ(in.size(), 2u) << minmax;
    EXPECT_FALSE(in[0].min) << minmax;
    EXPECT_FALSE(in[1].max) << minmax;
  }
  // A pair that is not two numbers leaves that input without a range.
  auto odd = store::CatalogInputs("D,a,b", "x:2.000,3.000:4.000:5");
  EXPECT_FALSE(odd[0].min);
  EXPECT_DOUBLE_EQ(*odd[0].max, 2);
  EXPECT_FALSE(odd[1].min);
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

  for (const char* key : {"", "..", "../x", "nothere_json", "broken_json"})
    EXPECT_FALSE(store::ReadCatalogEntry(dir.string(), key)) << key;
  EXPECT_TRUE(store::ListCatalog((dir / "missing").string()).empty());
}

// A stream training writes its files into the folder it names and its record into
// the key database: the listing of the models folder finds it there, after the
// folder's own records; a key the models folder has keeps that entry.
TEST(Catalog, ListsRecordsTheKeyDatabaseNamesInOtherFolders) {
  const testfiles::TempDir tmp("catalog_db");
  const fs::path& dir = tmp.path();
  const fs::path models = dir / "models", stream = dir / "streammodels", db = dir / "avlo.db";
  fs::create_directories(models);
  fs::create_directories(stream);
  auto write = [&](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
  auto record = [&](const std::string& key, const fs::path& folder) {
    std::string r = kRegression;
    const std::string old_key = "\"Algokey\": \"sales_json\"", old_file = "/m/sales_json_predictions.csv";
    r.replace(r.find(old_key), old_key.size(), "\"Algokey\": \"" + key + "\"");
    r.replace(r.find(old_file), old_file.size(), (folder / (key + "_predictions.csv")).string());
    ASSERT_TRUE(store::avlodb::PutRecord(db.string(), key, r));
    write(folder / (key + "_.info"), r);
  };
  record("sales_json", models);
  record("plant_json", stream);
  record("both_json", stream);
  write(models / "both_json_.info", kClassifier);
  record("gone_json", dir / "nofolder");  // a folder that is not there: left out
  record("../up", stream);                // a key no file may be named by

  // Without the database only the models folder's own records.
  EXPECT_EQ(store::ListCatalog(models.string(), (dir / "none.db").string()).size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "none.db"));
  auto all = store::ListCatalog(models.string(), db.string());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].algokey, "both_json");
  EXPECT_TRUE(all[0].classifier);  // the models folder's entry
  EXPECT_EQ(all[0].found_in, models.string());
  EXPECT_EQ(all[1].algokey, "plant_json");
  EXPECT_EQ(all[1].found_in, stream.string());
  EXPECT_EQ(all[2].algokey, "sales_json");

  auto found = store::FindCatalogEntry(models.string(), db.string(), "plant_json");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->found_in, stream.string());
  EXPECT_FALSE(store::FindCatalogEntry(models.string(), db.string(), "gone_json"));
  EXPECT_FALSE(store::FindCatalogEntry(models.string(), db.string(), "../up"));
}

}  // namespace
