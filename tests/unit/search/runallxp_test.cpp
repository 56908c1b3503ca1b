/*
 * Covers the regression training pipeline in search. It tests ChooseModel's pick among the kinds'
 * candidates, the per-kind generators from KindInputs, checkifcolsallzero, and whole Runallxp or
 * Train runs on generated CSV files. The fixture moves each test into its own temporary working
 * directory, writes avlo.env there and sets AVLO_SEED so candidate search repeats exactly, and
 * TearDown undoes both. The lock tests hold the per-key mutex from KeyLock to show that Train
 * refuses an over-limit modelruns without waiting, while other runs of the same key wait their
 * turn.
 */
#include "search/training.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/settings.hpp"
#include "engines/registry.hpp"
#include "search/prepare.hpp"
#include "search/train.hpp"

namespace {

namespace fs = std::filesystem;
using search::Candidate;

struct ChoiceCase {
  const char* what;
  std::map<std::string, Candidate> cand;
  double threshold;
  const char* formattype;
  const char* want_display;  // null: failure
  // The whole expected message, used when want_display is null.
  const char* want_error;
};

TEST(ChooseModel, OrderThresholdAndFormatType) {
  const double seven = -9999999;
  // Candidate fields are key, params and the score, which comes back as mape; key defaults to "k".
  auto c = [](double v, const char* key = "k") { return Candidate{key, "p", v}; };
  // A fixed kind order breaks ties, and a later kind must score strictly higher to win. A kind
  // absent from the map scores 0 and so beats linreg's −0.5. A json format type picks linreg even
  // when ridge scores higher. The threshold message prints both numbers with two decimals. In the
  // last case the threshold lies far below every score, so the failure is a no-model message, not
  // the threshold one.
  const ChoiceCase cases[] = {
      {"tie keeps the earlier", {{"lingradient", c(0.9, "g")}, {"ridge", c(0.9, "r")}, {"linreg", c(0.5)}, {"xp", c(0.1)}, {"nn", c(0.2)}},
       0, "", "Linear Gradient", nullptr},
      {"strictly better later kind wins", {{"lingradient", c(0.9)}, {"linreg", c(0.91)}, {"xp", c(0.1)}, {"nn", c(0.1)}, {"ridge", c(0.1)}},
       0, "", "Linear Regression", nullptr},
      {"missing kinds count 0", {{"linreg", c(-0.5)}}, 0, "", "Gradient Program", nullptr},
      {"boosting entry beats a worse program",
       {{"xp", c(-200000)}, {"linreg", c(seven)}, {"lingradient", c(seven)}, {"nn", c(seven)}, {"ridge", c(seven)}},
       0, "", nullptr,
       "Prediction Accuracy below threshold skipping model: Prediction Accuracy of Model=-99999.00, Threshold Accuracy=0.00"},
      {"all five nines", {{"xp", c(-99999)}, {"linreg", c(-99999)}, {"lingradient", c(-99999)}, {"nn", c(-99999)}, {"ridge", c(-99999)}},
       0, "", nullptr, "No Model Found."},
      {"below minimum accuracy", {{"linreg", c(0.85)}}, 0.9, "", nullptr,
       "Prediction Accuracy below threshold skipping model: Prediction Accuracy of Model=0.85, Threshold Accuracy=0.90"},
      {"format type forces linreg", {{"ridge", c(0.95, "r")}, {"linreg", c(0.5, "l")}}, 0, "json", "Linear Regression", nullptr},
      {"seven nines best", {{"xp", c(seven)}, {"linreg", c(seven)}, {"lingradient", c(seven)}, {"nn", c(seven)}, {"ridge", c(seven)}},
       -1e12, "", nullptr, "No Model Found. Try adjusting the modeltuner or wait for more data."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto r = search::ChooseModel(tc.cand, tc.threshold, tc.formattype);
    if (tc.want_display) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->display, tc.want_display);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, tc.want_error);
    }
  }
  // A kind that sent nothing can win with 0 and no key; the run then fails on the key.
  EXPECT_EQ(search::ChooseModel({{"linreg", c(-0.5)}}, 0, "")->pkey, "");
  auto g = search::ChooseModel({{"lingradient", c(0.9, "g")}, {"ridge", c(0.9, "r")}}, 0, "");
  EXPECT_EQ(g->pkey, "g");
  auto f = search::ChooseModel({{"ridge", c(0.95, "r")}, {"linreg", c(0.5, "l")}}, 0, "json");
  EXPECT_EQ(f->pkey, "l");
  // mape carries the chosen candidate's score: linreg's 0.5, though ridge scored higher.
  EXPECT_EQ(f->mape, 0.5);
}

// Every kind's generator is split off the request's in registry order, so one
// seed fixes each kind's draws, and a kind run alone with its split generator
// draws what it draws inside the whole training.
TEST(KindInputs, OneGeneratorPerKindSplitInRegistryOrder) {
  const engines::Rows rows{{1.0}};
  const engines::Cols cols{{1.0}};
  const std::vector<double> y{2.0};
  const engines::EngineInput request{.XTrain = rows, .XTest = rows, .XTrainCols = cols, .XTestCols = cols,
                                     .X = rows, .Y = y, .YTrain = y, .YTest = y, .filename = "f.csv",
                                     .depvar = "y", .modelruns = 7, .totruns = 7, .searchtuner = 0.8,
                                     .modelsfolder = "m", .rng = core::Rng(42)};
  // Every input refers to the request's own rows rather than a copy, as the address check below
  // shows.
  const auto inputs = search::KindInputs(request);
  ASSERT_EQ(inputs.size(), engines::Kinds().size());
  core::Rng parent(42);
  std::vector<std::uint64_t> firsts;
  for (const auto& in : inputs) {
    // Splitting a parent with the same seed in the same order must give each kind's first draw.
    core::Rng want = parent.Split();
    const std::uint64_t draw = in.rng();
    EXPECT_EQ(draw, want());
    firsts.push_back(draw);
    EXPECT_EQ(&in.XTrain, &rows);
    EXPECT_EQ(in.modelruns, 7);
  }
  // Sorting, then adjacent_find, checks that every first draw is distinct.
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(std::adjacent_find(firsts.begin(), firsts.end()), firsts.end()) << "two kinds share a generator";
}

TEST(Checkifcolsallzero, MarksZeroColumnsAndTargets) {
  search::Rows x{{0, 1, 0}, {0, 2, 0}};
  search::Cols cols{{0, 0}, {1, 2}, {0, 0}};
  std::vector<double> y{0, 0};
  // An all-zero column gets 0.0001 in its first value only, both in the row-major x and in the
  // column-major cols. Column 1 is left alone, and an all-zero y gets the same change to its first
  // value.
  search::checkifcolsallzero(x, cols, y);
  EXPECT_EQ(x, (search::Rows{{0.0001, 1, 0.0001}, {0, 2, 0}}));
  EXPECT_EQ(cols, (search::Cols{{0.0001, 0}, {1, 2}, {0.0001, 0}}));
  EXPECT_EQ(y, (std::vector<double>{0.0001, 0}));
}

class RunallxpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The process id and test name keep tests and processes from sharing a directory.
    dir_ = fs::temp_directory_path() / ("avlo_search_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // This changes the process working directory, so relative paths such as models land under dir_
    // until TearDown restores old_.
    fs::current_path(dir_);
    std::ofstream("avlo.env") << "MODELPASSPHRASE=unit-test-pass\n";
    // A fixed seed: the same candidates every run (unseeded, the evolved-program kind's
    // draws made a run's time vary several-fold).
    core::SetEnv("AVLO_SEED", "3", true);
  }
  void TearDown() override {
    ::unsetenv("AVLO_SEED");
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Sales is an exact linear function of the inputs: 100 + 2a − 5b, or 100 + 2a with one input. a
  // cycles through 1 to 11 and b through 2 to 14. For example, row 1 has a = 8 and b = 7, so Sales
  // = 100 + 16 − 35 = 81.
  std::string Csv(const std::string& name, int rows, int inputs = 2) {
    std::string text = inputs == 2 ? "Date,a,b,Sales\n" : "Date,a,Sales\n";
    for (int i = 0; i < rows; ++i) {
      const double a = 1 + (i * 7) % 11, b = 2 + (i * 5) % 13;
      text += "2024-01-" + std::to_string(10 + i) + "," + std::to_string(a) + ",";
      if (inputs == 2) text += std::to_string(b) + ",";
      text += std::to_string(inputs == 2 ? 100 + 2 * a - 5 * b : 100 + 2 * a) + "\n";
    }
    std::ofstream((dir_ / name).string()) << text;
    return (dir_ / name).string();
  }
  fs::path old_, dir_;
};

// On noiseless linear data several kinds can reach accuracy 1 exactly; the fixed
// order on ties decides among them, so the test accepts any exact kind.
TEST_F(RunallxpTest, ExactDataReachesFullAccuracy) {
  search::TrainingRequest p;
  p.modelruns = 2;
  p.filename = Csv("plant.csv", 12);
  // Lower-case "sales" still finds the Sales column.
  p.depvar = "sales";
  auto r = search::Runallxp(p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->algokey, "plant_json");
  EXPECT_EQ(r->modelkey.rfind("plant_json", 0), 0u);
  // Twelve data rows leave 9 for training; the predictions file below holds the other 3.
  EXPECT_EQ(r->rows, 9);
  auto j = nlohmann::json::parse(r->json);
  EXPECT_EQ(j["Algo"], r->modelkey);
  EXPECT_EQ(j["Forecastaccuracy"], 1.0);
  // HasConstantTerm is 1 only when Linear Regression is the winner.
  EXPECT_EQ(j["HasConstantTerm"], j["MachineLearningAlgorithm"] == "Linear Regression" ? 1 : 0);
  EXPECT_EQ(j["Fieldnames"], "Date,a,b");
  // Both paths name the absolute models folder under the working directory.
  EXPECT_EQ(j["DeployedTo"], (dir_ / "models").string());
  EXPECT_EQ(j["Fullpathtomodels"], (dir_ / "models").string());
  const std::string m = (dir_ / "models").string() + "/";
  for (const std::string& f : {r->modelkey, std::string("plant_json_.info"), std::string("plant_json_.ymean"),
                              std::string("plant_json_.ystd"), std::string("plant_json_predictions.csv")})
    EXPECT_TRUE(fs::exists(m + f)) << f;
  EXPECT_EQ(*core::ReadFile(m + "plant_json_.info"), r->json);
  // The predictions file holds the three test rows with their labels.
  auto pred = *core::ReadFile(m + "plant_json_predictions.csv");
  EXPECT_EQ(pred.substr(0, pred.find('\n')), "Date,a,b,Actuals,Predicted");
  // Data row 9 is among the test rows.
  EXPECT_NE(pred.find("2024-01-19,"), std::string::npos);
  // Four newlines: the header plus three rows.
  EXPECT_EQ(std::count(pred.begin(), pred.end(), '\n'), 4);
}

TEST_F(RunallxpTest, TestRowsOutsideTrainingRangeStillExact) {
  // Test rows beyond the training range: scaled with the training bounds they are
  // predicted exactly; scaled by their own bounds they would not be.
  std::string text = "Date,a,Sales\n";
  // Eight rows with a from 1 to 8 and Sales = 10 + 3a.
  for (int i = 0; i < 8; ++i) text += "d" + std::to_string(i) + "," + std::to_string(i + 1) + "," + std::to_string(10 + 3 * (i + 1)) + "\n";
  std::ofstream((dir_ / "ramp.csv").string()) << text;
  search::TrainingRequest p;
  p.modelruns = 2;
  p.filename = (dir_ / "ramp.csv").string();
  p.depvar = "Sales";
  auto r = search::Runallxp(p);
  ASSERT_TRUE(r) << r.error().message;
  auto j = nlohmann::json::parse(r->json);
  EXPECT_EQ(j["Forecastaccuracy"], 1.0);
  // Minmax shows the training inputs span 1 to 6, so the test rows with a = 7 and 8 lie above that
  // range, yet accuracy is still 1.0.
  EXPECT_EQ(j["Minmax"], "1.000:6.000");
}

TEST_F(RunallxpTest, Failures) {
  struct Case {
    const char* file;
    int rows;
    int inputs;
    const char* depvar;
    const char* error_start;
  };
  // Three or six data rows are too few, leaving no test row or only one, while twelve give three.
  // A header with no rows reads as no data, the same as an unknown dependent column.
  const Case cases[] = {
      {"a.csv", 12, 2, "nothere", "No data - check if dependent variable exists."},
      {"b.csv", 3, 2, "Sales", "Not enough data - 3 data rows leave no test rows"},
      {"c.csv", 6, 2, "Sales", "Not enough data - 6 data rows leave one test row"},
      {"d.csv", 0, 2, "Sales", "No data - check if dependent variable exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    search::TrainingRequest p;
    p.modelruns = 2;
    p.filename = Csv(c.file, c.rows, c.inputs);
    p.depvar = c.depvar;
    auto r = search::Train(p);
    ASSERT_FALSE(r);
    // rfind at position 0 tests only the start of the message.
    EXPECT_EQ(r.error().message.rfind(c.error_start, 0), 0u) << r.error().message;
  }
  {
    // A cell that is not a finite number: the reply names it.
    std::ofstream((dir_ / "e.csv").string()) << "Date,a,b,Sales\nd1,1,2,3\nd2,1,nan,3\n";
    search::TrainingRequest p;
    p.modelruns = 2;
    p.filename = (dir_ / "e.csv").string();
    p.depvar = "Sales";
    auto r = search::Train(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CSV line 3, field 3: \"nan\" is not a finite number");
    search::TrainingRequest c;
    c.task = search::Task::Classification;
    c.filename = p.filename;
    c.depvar = "Sales";
    auto rc = search::Train(c);
    ASSERT_FALSE(rc);
    // A classification run on the same file fails with the identical message.
    EXPECT_EQ(rc.error().message, r.error().message);
  }
  search::TrainingRequest p;
  p.modelruns = 2;
  p.filename = (dir_ / "missing.csv").string();
  p.depvar = "Sales";
  auto r = search::Runallxp(p);
  ASSERT_FALSE(r);
  // A file that does not exist gets the same no-data message as a missing column.
  EXPECT_EQ(r.error().message, "No data - check if dependent variable exists.");
}

TEST_F(RunallxpTest, DeployModeOneCopiesModel) {
  search::TrainingRequest p;
  p.modelruns = 2;
  p.filename = Csv("plant.csv", 12);
  p.depvar = "Sales";
  p.deploy = 1;
  auto r = search::Runallxp(p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::exists(dir_ / "models" / "deploy" / r->modelkey));
  EXPECT_EQ(nlohmann::json::parse(r->json)["DeployedTo"], (dir_ / "models" / "deploy").string());
  // The deploy folder the run creates has mode 0755.
  EXPECT_EQ(fs::status(dir_ / "models" / "deploy").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(RunallxpTest, DeployModeOneKeepsAnExistingFoldersPermissions) {
  fs::create_directories(dir_ / "models" / "deploy");
  // An existing deploy folder at 0700 keeps that mode after the copy.
  fs::permissions(dir_ / "models" / "deploy", fs::perms(0700));
  search::TrainingRequest p;
  p.modelruns = 2;
  p.filename = Csv("plant.csv", 12);
  p.depvar = "Sales";
  p.deploy = 1;
  auto r = search::Runallxp(p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::exists(dir_ / "models" / "deploy" / r->modelkey));
  EXPECT_EQ(fs::status(dir_ / "models" / "deploy").permissions() & fs::perms::all, fs::perms(0700));
}

// modelruns above AVLO_MAXMODELRUNS is refused at once, even while another run
// holds the key's lock, for regression and classifier runs alike.
TEST_F(RunallxpTest, ModelrunsAboveTheLimitIsRefusedAtOnce) {
  const std::string file = Csv("plant.csv", 12);
  auto held = search::KeyLock("plant_json");
  // The lock is held for the rest of the test. If Train took it before checking the limit, the
  // calls below would never return.
  std::lock_guard g(*held);
  search::TrainingRequest p;
  p.filename = file;
  p.depvar = "Sales";
  p.modelruns = 2000000000;
  auto r = search::Train(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "modelruns 2000000000 is above the limit of 10000 (AVLO_MAXMODELRUNS)");
  search::TrainingRequest c;
    c.task = search::Task::Classification;
  c.filename = file;
  c.depvar = "Sales";
  // One above the limit already fails, for a classifier as for a regression.
  c.modelruns = 10001;
  auto rc = search::Train(c);
  ASSERT_FALSE(rc);
  EXPECT_EQ(rc.error().message, "modelruns 10001 is above the limit of 10000 (AVLO_MAXMODELRUNS)");
}

// A classifier run waits for a regression run of the same base name.
TEST_F(RunallxpTest, ClassifierRunsTakeTheKeyLock) {
  auto held = search::KeyLock("plant_json");
  std::unique_lock g(*held);
  search::TrainingRequest c;
    c.task = search::Task::Classification;
  c.filename = (dir_ / "plant.csv").string();  // missing: the run fails as soon as it starts
  c.depvar = "Sales";
  auto f = std::async(std::launch::async, [&c] { return search::Train(c); });
  // A timeout after 300 ms shows the classifier run is blocked on the held key lock. Unlocking
  // lets it go on and fail on the missing file.
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  g.unlock();
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No data - check if dependent variable exists.");
}

TEST_F(RunallxpTest, SameKeyRunsAreSerialised) {
  search::TrainingRequest p;
  p.modelruns = 2;
  p.filename = Csv("plant.csv", 12);
  p.depvar = "Sales";
  std::vector<core::Result<search::TrainingOutcome>> out(3);
  {
    std::vector<std::jthread> ts;
    // Each thread writes only its own slot in out. The jthreads join at the closing brace, before
    // out is read.
    for (int i = 0; i < 3; ++i) ts.emplace_back([&, i] { out[static_cast<size_t>(i)] = search::Runallxp(p); });
  }
  for (const auto& r : out) {
    ASSERT_TRUE(r) << r.error().message;
    // Every one of the three runs on the same key must still succeed with full accuracy.
    EXPECT_EQ(nlohmann::json::parse(r->json)["Forecastaccuracy"], 1.0);
  }
}

}  // namespace
