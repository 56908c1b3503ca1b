/*
 * Tests the closed-form linear regression engine. Fit is checked against exact and hand-computed
 * coefficients, and the coefficient text forms are checked for their formatting and round trips.
 * readModel is tested on sealed files, Run on whether it writes or keeps the stored model, predict
 * on its scoring parts, and PredictHyper on input scaling and transforms. LinearTest gives each
 * test its own working folder holding "models" and an avlo.env passphrase, and Store seals
 * coefficient text at the plant_jsonlrg path under that passphrase.
 */
#include "engines/engine_dir.hpp"
#include "engines/linear/linear.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "store/envelope.hpp"

namespace {

namespace fs = std::filesystem;
using engines::linearregression::Rows;

// Runs each test in a fresh working directory holding the settings file.
class LinearTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    // The folder is named by pid and test name, so remove_all first clears anything left by an
    // earlier run under the same name.
    dir_ = fs::temp_directory_path() / ("avlo_lin_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "models");
    fs::current_path(dir_);
    // Written after changing directory, so avlo.env lands in the test folder where the engine
    // reads it.
    std::ofstream("avlo.env") << "MODELPASSPHRASE=unit-test-pass\n";
    models_ = (dir_ / "models").string();
  }
  void TearDown() override {
    // The old directory is restored before dir_ is removed, so the process does not sit inside the
    // deleted folder.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Matches the key Run derives from "plant.csv" or "/data/plant.csv".
  std::string ModelPath() const { return models_ + "/plant_jsonlrg"; }
  void Store(const std::string& text) {
    ASSERT_TRUE(store::encryption::EncryptFile(ModelPath(), text, "unit-test-pass"));
  }
  static ino_t Inode(const std::string& p) {
    // If stat fails, st stays zeroed and the result is 0.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
  fs::path old_, dir_;
  std::string models_;
};

// y = 3 + 2a - 5b on a few rows.
void Exact(Rows& x, std::vector<double>& y, std::initializer_list<std::pair<double, double>> pts) {
  for (auto [a, b] : pts) {
    x.push_back({a, b});
    y.push_back(3 + 2 * a - 5 * b);
  }
}

TEST(LinearFit, MatchesClosedForm) {
  Rows x;
  std::vector<double> y;
  // Five non-collinear points give three unique coefficients, which an exact fit recovers.
  Exact(x, y, {{0, 0}, {1, 0}, {0, 1}, {0.5, 0.25}, {0.9, 0.7}});
  auto c = engines::linearregression::Fit(x, y);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 3u);
  EXPECT_NEAR((*c)[0], 3, 1e-12);
  EXPECT_NEAR((*c)[1], 2, 1e-12);
  EXPECT_NEAR((*c)[2], -5, 1e-12);

  // Simple regression against the textbook formulas with noise.
  Rows x1{{1}, {2}, {3}, {4}};
  std::vector<double> y1{2, 4.5, 5.5, 8.5};
  auto s = engines::linearregression::Fit(x1, y1);
  ASSERT_TRUE(s);
  // slope = cov / var = 3.25 / 1.25 ... computed by hand: xm 2.5, ym 5.125
  const double slope = ((1 - 2.5) * (2 - 5.125) + (2 - 2.5) * (4.5 - 5.125) + (3 - 2.5) * (5.5 - 5.125) +
                        (4 - 2.5) * (8.5 - 5.125)) /
                       5.0;
  EXPECT_NEAR((*s)[1], slope, 1e-12);
  EXPECT_NEAR((*s)[0], 5.125 - slope * 2.5, 1e-12);
}

TEST(LinearFit, ConstantInputGetsZeroCoefficient) {
  // The second input is always 0, yet Fit assigns it 0 rather than failing; y = 1 + 2a.
  Rows x{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
  std::vector<double> y{1, 3, 5, 7};
  auto c = engines::linearregression::Fit(x, y);
  ASSERT_TRUE(c);
  EXPECT_NEAR((*c)[0], 1, 1e-12);
  EXPECT_NEAR((*c)[1], 2, 1e-12);
  EXPECT_NEAR((*c)[2], 0, 1e-12);
}

TEST(LinearFit, TooFewObservationsOrRaggedRows) {
  // Two observations cannot fix three coefficients; empty input and ragged rows also fail.
  EXPECT_FALSE(engines::linearregression::Fit({{1, 2}, {3, 4}}, {1, 2}));
  EXPECT_FALSE(engines::linearregression::Fit({}, {}));
  EXPECT_FALSE(engines::linearregression::Fit({{1}, {2, 3}, {4}}, {1, 2, 3}));
}

TEST(LinearTexts, ModelAndParameterForms) {
  const std::vector<double> c{0.52, 1.25, -0.003};
  EXPECT_EQ(engines::linearregression::ModelText(c), "0.52,1.25,-0.003");
  EXPECT_EQ(engines::linearregression::ParamText(c), "0.52000,1.25000,-0.00300");
  // ModelText writes the shortest text that round-trips, with a signed exponent; ParamText uses
  // five decimals.
  EXPECT_EQ(engines::linearregression::ModelText({1e-7, 1e21, 0.1 + 0.2}), "1e-7,1e+21,0.30000000000000004");
  // An entry that is not a number parses as 0.
  EXPECT_EQ(engines::linearregression::ParseModelText("1,x,2.5"), (std::vector<double>{1, 0, 2.5}));
  auto back = engines::linearregression::ParseModelText(engines::linearregression::ModelText({0.1 + 0.2, -1.0 / 3}));
  EXPECT_EQ(back, (std::vector<double>{0.1 + 0.2, -1.0 / 3}));
}

TEST_F(LinearTest, ReadModelErrors) {
  auto none = engines::linearregression::readModel("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "ERROR: you just tried to restore your model from a file with no path! That's a no-no. Try it with a "
            "valid filepath");
  // A missing file fails.
  EXPECT_FALSE(engines::linearregression::readModel(ModelPath()));
  // Sealed under another passphrase: not a model.
  ASSERT_TRUE(store::encryption::EncryptFile(ModelPath(), "1,2,3", "other"));
  EXPECT_FALSE(engines::linearregression::readModel(ModelPath()));
  Store("1,2,3");
  EXPECT_EQ(*engines::linearregression::readModel(ModelPath()), (std::vector<double>{1, 2, 3}));
}

TEST_F(LinearTest, FirstRunWritesThenEqualRunKeepsFile) {
  Rows x, xt;
  std::vector<double> y, yt;
  Exact(x, y, {{0, 0}, {1, 0}, {0, 1}, {0.5, 0.25}, {0.9, 0.7}, {0.2, 0.1}});
  Exact(xt, yt, {{0.3, 0.1}, {0.8, 0.2}});
  auto r = engines::linearregression::Run(enginetest::Training(x, y, xt, yt, models_, 25, 1, "/data/plant.csv").in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pkey, "plant_jsonlrg");
  // The test rows lie exactly on the plane, so the score is 1.
  EXPECT_NEAR(r->mape, 1, 1e-12);
  EXPECT_EQ(r->params, "3.00000,2.00000,-5.00000");
  ASSERT_TRUE(fs::exists(ModelPath()));
  auto stored = engines::linearregression::readModel(ModelPath());
  ASSERT_TRUE(stored);
  EXPECT_NEAR((*stored)[2], -5, 1e-12);

  // Same data again: the three-way mean does not beat the stored point accuracy.
  const auto inode = Inode(ModelPath());
  auto again = engines::linearregression::Run(enginetest::Training(x, y, xt, yt, models_, 25, 1, "/data/plant.csv").in);
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->mape, 1, 1e-12);
  // An unchanged inode shows that the equal-scoring second run left the file alone.
  EXPECT_EQ(Inode(ModelPath()), inode);
}

TEST_F(LinearTest, BetterStoredModelIsKept) {
  Store("3,2,-5");
  Rows x{{0, 0}, {1, 0}, {0, 1}, {0.5, 0.5}, {1, 1}};
  std::vector<double> y{3.5, 4, -2.5, 2, 0.5};  // noisy
  Rows xt;
  std::vector<double> yt;
  Exact(xt, yt, {{0.3, 0.1}, {0.8, 0.2}, {0.1, 0.05}});
  auto r = engines::linearregression::Run(enginetest::Training(x, y, xt, yt, models_, 1, 1, "plant.csv").in);
  ASSERT_TRUE(r);
  // The exact stored model outscores the fit on noisy rows and stays.
  EXPECT_EQ(*engines::linearregression::readModel(ModelPath()), (std::vector<double>{3, 2, -5}));
  // Kept score is the stored point accuracy (1) averaged with the new fit's parts.
  EXPECT_NEAR(r->mape, (1 + r->mapemean + r->mapestd) / 3, 1e-12);
}

TEST_F(LinearTest, ConstantPredictionsWriteNothing) {
  Rows x;
  std::vector<double> y;
  Exact(x, y, {{0, 0}, {1, 0}, {0, 1}, {0.5, 0.25}});
  Rows xt{{0.5, 0.5}, {0.5, 0.5}};
  std::vector<double> yt{2, 3};
  auto r = engines::linearregression::Run(enginetest::Training(x, y, xt, yt, models_, 1, 1, "plant.csv").in);
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(ModelPath()));
  // Both test rows are equal, so predictions are constant; the score is that sentinel averaged
  // with two -1 parts.
  EXPECT_DOUBLE_EQ(r->mape, (-9999999.0 - 1 - 1) / 3);
}

// Predictions that overflow give a NaN score; like every other kind's, it counts
// as no usable model (a NaN would never lose a comparison in the search).
// The kind's console lines carry the short time form (no fraction of a second).
TEST_F(LinearTest, NanScoreIsNoModelAndLinesAreShort) {
  Rows x;
  std::vector<double> y;
  Exact(x, y, {{0, 0}, {1, 0}, {0, 1}, {0.5, 0.25}, {0.9, 0.7}});
  // 2*1e308 overflows to infinity, which leads to the NaN score.
  Rows xt{{1e308, 0}, {-1e308, 0}, {0.5, 0.5}};
  std::vector<double> yt{1, 2, 3};
  testing::internal::CaptureStdout();
  auto r = engines::linearregression::Run(enginetest::Training(x, y, xt, yt, models_, 1, 1, "plant.csv").in);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  // A NaN score is replaced by the sentinel and nothing is written.
  EXPECT_EQ(r->mape, -9999999999.0);
  EXPECT_FALSE(fs::exists(ModelPath()));
  const auto at = out.find("INFO [Run Linearregression- AVLO Performing");
  ASSERT_NE(at, std::string::npos) << out;
  // Steps back from the INFO tag to the last closing bracket before it and its opening bracket,
  // which enclose the time stamp.
  const auto open = out.rfind('[', out.rfind(']', at));
  const std::string stamp = out.substr(open, out.find(']', open) - open + 1);
  // No '.' means the stamp has no fraction of a second.
  EXPECT_EQ(stamp.find('.'), std::string::npos) << stamp;
}

TEST_F(LinearTest, NoTrainingRowsIsAnError) {
  auto r = engines::linearregression::Run(enginetest::Training({}, {}, {{1}}, {1}, models_, 1, 1, "plant.csv").in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Run Linearregression- no training rows to fit");
}

TEST_F(LinearTest, SurplusStoredCoefficientsIgnored) {
  Rows xt{{1, 0}, {0, 0}, {2, 0.5}};
  std::vector<double> yt{5, 3, 4.5};
  // The test rows fit 3 + 2a - 5b exactly, so both parts score 1; the surplus 100s in the stored
  // list are unused.
  engines::linearregression::Fitted f{{3, 2, -5}, 10};
  auto s = engines::linearregression::predict(xt, yt, f, 0.8, {3, 2, -5, 100, 100});
  EXPECT_DOUBLE_EQ(s.mapeold, 1);
  EXPECT_DOUBLE_EQ(s.mapenew, 1);
  auto missing = engines::linearregression::predict(xt, yt, f, 0.8, {});
  // No stored coefficients gives the -9999999 sentinel for the old model.
  EXPECT_EQ(missing.mapeold, -9999999.0);
  engines::linearregression::Fitted few{{3, 2, -5}, 2};  // the routine predicts only after 3 observations
  auto bad = engines::linearregression::predict(xt, yt, few, 0.8, {});
  EXPECT_EQ(bad.mapenew, -1);
  // Two observations, below the three that predict needs, give -1 for both parts.
  EXPECT_EQ(bad.mapeold, -1);
}

TEST_F(LinearTest, PredictHyperScalingAndTransforms) {
  // The stored model is y = 1 + 2a + 4b.
  Store("1,2,4");
  struct Case {
    const char* input;
    const char* minmax;
    const char* transform;
    int fromhyper;
    double want;
  };
  const Case cases[] = {
      {"1,2", "", "", 1, 1 + 2 + 8},
      {"5,5", "0:10,0:10", "", 1, 1 + 1 + 2},
      {"5,5", "0:10,0:10", "", 0, 1 + 10 + 20},      // already scaled
      {"1,x", "", "", 1, 1 + 2},                      // not a number counts 0
      {"3", "", "", 1, 1 + 6},                        // fewer inputs: leading coefficients
      {"5,5", "0:10", "", 1, 1 + 10 + 20},            // mismatched text: unscaled
      {"10,10", "0:10,0:10", "minmax-LOG", 1, 1},    // log(1) = 0
      {"10,10", "0:10,0:10", "log", 1, 1 + 2 + 4},   // one part: no log
      {"10,10", "0:10,0:10", "a-b-log", 1, 1 + 2 + 4},
      {"10,10", "0:10,0:10", "minmax-logs", 1, 1 + 2 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + std::string(" ") + c.minmax + " " + c.transform);
    auto p = engines::linearregression::PredictHyper(enginetest::Ask("plant_jsonlrg", c.input, 0, models_, c.minmax, c.transform, c.fromhyper).args);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_DOUBLE_EQ(*p, c.want);
  }
  // Three inputs exceed the two the model takes.
  EXPECT_FALSE(engines::linearregression::PredictHyper(enginetest::Ask("plant_jsonlrg", "1,2,3", 0, models_, "", "", 1).args));
  EXPECT_FALSE(engines::linearregression::PredictHyper(enginetest::Ask("plant_jsonlrg", "1,2", 1, models_, "", "", 1).args));  // no deploy copy
  EXPECT_FALSE(engines::linearregression::PredictHyper(enginetest::Ask("nothere_jsonlrg", "1,2", 0, models_, "", "", 1).args));
}

TEST_F(LinearTest, PredictHyperSeesRewrittenModel) {
  Store("1,2,4");
  EXPECT_DOUBLE_EQ(*engines::linearregression::PredictHyper(enginetest::Ask("plant_jsonlrg", "1,1", 0, models_, "", "", 1).args), 7);
  // Rewriting a same-size file in the same folder must still be read afresh.
  Store("1,2,5");  // same size, same folder
  EXPECT_DOUBLE_EQ(*engines::linearregression::PredictHyper(enginetest::Ask("plant_jsonlrg", "1,1", 0, models_, "", "", 1).args), 8);
  fs::create_directories(models_ + "/deploy");
  ASSERT_TRUE(store::encryption::EncryptFile(models_ + "/deploy/plant_jsonlrg", "0,1,1", "unit-test-pass"));
  // usedeploy 1 reads models/deploy: 0 + 1 + 1 = 2.
  EXPECT_DOUBLE_EQ(*engines::linearregression::PredictHyper(enginetest::Ask("plant_jsonlrg", "1,1", 1, models_, "", "", 1).args), 2);
  fs::remove(ModelPath());
  EXPECT_FALSE(engines::linearregression::PredictHyper(enginetest::Ask("plant_jsonlrg", "1,1", 0, models_, "", "", 1).args));
}

}  // namespace
