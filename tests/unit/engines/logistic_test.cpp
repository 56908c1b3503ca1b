/*
 * Tests the logistic regression engine at three levels: the library model (row scaling, gradient,
 * learning, prediction), the classifier helpers (confusion counts, trying a setting, parsing the
 * parameter file), and the run layer. The run layer trains candidates, writes an encrypted model
 * and a parameter file under models/, and answers predictions from a stored model. The LogisticRun
 * fixture carries one Rng across Run calls, so each training continues the same fixed sequence of
 * draws. Its later checks depend on earlier calls: the first training writes the files that the
 * following trainings re-score or overwrite.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "engines/engine_dir.hpp"
#include "engines/logistic/goml.hpp"
#include "engines/logistic/logisticregression.hpp"
#include "store/envelope.hpp"

namespace {

using enginetest::Separable;
using engines::goml::Rows;
using engines::goml::linear::Logistic;

// Normalize divides each row by its Euclidean length, so (3,4) with length 5 becomes (0.6,0.8) and
// (-2,0) becomes (-1,0). The all-zero row and the row whose squared length is infinite are both
// left as zeros.
TEST(LogisticBase, NormalizeScalesRowsToUnitLength) {
  Rows rows = {{3, 4}, {0, 0}, {-2, 0}, {1e308, 1e308}};
  engines::goml::base::Normalize(rows);
  EXPECT_DOUBLE_EQ(rows[0][0], 0.6);
  EXPECT_DOUBLE_EQ(rows[0][1], 0.8);
  EXPECT_EQ(rows[1], (std::vector<double>{0, 0}));  // 0/0 becomes 0
  EXPECT_EQ(rows[2], (std::vector<double>{-1, 0}));
  EXPECT_EQ(rows[3], (std::vector<double>{0, 0}));  // the length overflows: 0, not NaN
}

// Dj is the gradient of the penalised log-likelihood
//   sum_i [y ln h + (1 - y) ln(1 - h)] - regularization / 2 * sum_{j>=1} theta_j^2
// so it must match central differences of that function.
TEST(LogisticLibrary, GradientMatchesFiniteDifferences) {
  Rows x = {{0.2, 0.9}, {0.7, 0.1}, {0.5, 0.5}, {0.9, 0.8}};
  std::vector<double> y = {1, 0, 1, 0};
  const double lambda = 0.7;
  // Alpha is 0.1 and lambda is the third argument. The last vector is the starting theta,
  // intercept first, as the objective below reads t[0] without an x factor.
  Logistic m(engines::goml::linear::kBatchGA, 0.1, lambda, 1, x, y, {0.3, -0.4, 0.8});
  // This is the penalised log-likelihood from the comment above; the penalty sums only t[1] and
  // t[2], so the intercept is never shrunk.
  auto objective = [&](const std::vector<double>& t) {
    double sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      double h = 1 / (1 + std::exp(-(t[0] + t[1] * x[i][0] + t[2] * x[i][1])));
      sum += y[i] * std::log(h) + (1 - y[i]) * std::log(1 - h);
    }
    return sum - lambda / 2 * (t[1] * t[1] + t[2] * t[2]);
  };
  for (std::size_t j = 0; j < 3; ++j) {
    // Central difference with step 1e-6 on one parameter at a time; the other two stay at the
    // model's current values.
    auto up = m.Parameters, down = m.Parameters;
    up[j] += 1e-6;
    down[j] -= 1e-6;
    EXPECT_NEAR(m.Dj(j), (objective(up) - objective(down)) / 2e-6, 1e-6) << j;
    double rows_sum = 0;
    for (std::size_t i = 0; i < x.size(); ++i) rows_sum += m.Dij(i, j);
    // Each of the 4 rows carries -lambda*theta_j, and Dj carries it once, so 3 copies are added
    // back. For j = 1: 0.7 * -0.4 * 3 = -0.84. The intercept (j = 0) has no penalty to correct.
    double penalty = j ? lambda * m.Parameters[j] * (static_cast<double>(x.size()) - 1) : 0;
    EXPECT_NEAR(rows_sum + penalty, m.Dj(j), 1e-12);  // Dij carries the penalty once per row
  }
}

// One batch ascent iteration moves every parameter by alpha times the gradient taken at the
// starting theta, so the update is simultaneous rather than one coordinate after another.
TEST(LogisticLibrary, BatchAscentIsOneStepOfTheGradient) {
  Rows x = {{0.2, 0.9}, {0.7, 0.1}};
  std::vector<double> y = {1, 0};
  Logistic start(engines::goml::linear::kBatchGA, 0.5, 2, 1, x, y, {0.1, 0.2, -0.3});
  std::vector<double> expect(3);
  // The expected values are computed before Learn because Learn overwrites Parameters in place.
  for (std::size_t j = 0; j < 3; ++j) expect[j] = start.Parameters[j] + 0.5 * start.Dj(j);
  ASSERT_TRUE(start.Learn());
  for (std::size_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(start.Parameters[j], expect[j]);
}

TEST(LogisticLibrary, LearnErrors) {
  struct Case {
    const char* name;
    Rows x;
    std::vector<double> y;
    std::string method;
    double alpha;
    std::string error;
  };
  // Each case must make Learn fail with exactly this message. The two divergence cases use 1e300
  // for both the inputs and alpha, so theta leaves the finite range under either method and both
  // give the same text.
  const Case cases[] = {
      {"no rows", {}, {1}, std::string(engines::goml::linear::kBatchGA), 0.1,
       "ERROR: Attempting to learn with no training examples!\n"},
      {"empty rows", {{}}, {1}, std::string(engines::goml::linear::kBatchGA), 0.1,
       "ERROR: Attempting to learn with no training examples!\n"},
      {"no labels", {{1, 2}}, {}, std::string(engines::goml::linear::kBatchGA), 0.1,
       "ERROR: Attempting to learn with no expected results! This isn't an unsupervised model!! You'll need to "
       "include data before you learn :)\n"},
      {"unknown method", {{1, 2}}, {1}, "Newton", 0.1,
       "Chose a training method not implemented for Logistic regression"},
      {"diverges", {{1e300, 1e300}}, {1}, std::string(engines::goml::linear::kBatchGA), 1e300,
       "Sorry! Learning diverged. Some value of the parameter vector theta is \xC2\xB1Inf or NaN"},
      {"diverges stochastic", {{1e300, 1e300}}, {1}, std::string(engines::goml::linear::kStochasticGA), 1e300,
       "Sorry! Learning diverged. Some value of the parameter vector theta is \xC2\xB1Inf or NaN"},
  };
  for (const Case& c : cases) {
    std::string printed;
    // Theta gets one entry per input plus the intercept; with no rows it has length 1.
    std::size_t inputs = c.x.empty() ? 0 : c.x[0].size();
    Logistic m(c.method, c.alpha, 0, 0, c.x, c.y, std::vector<double>(inputs + 1, 0.0),
               [&](std::string_view s) { printed += s; });
    auto r = m.Learn();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
    // Only containment is checked, so other printed text around the message does not matter.
    EXPECT_NE(printed.find(c.error), std::string::npos) << c.name;
  }
  // Rows of different lengths and too few labels are refused, not read past.
  Logistic ragged(engines::goml::linear::kBatchGA, 0.1, 0, 0, {{1, 2}, {1}}, {1, 0}, {0, 0, 0}, [](std::string_view) {});
  EXPECT_FALSE(ragged.Learn());
  Logistic short_labels(engines::goml::linear::kBatchGA, 0.1, 0, 0, {{1, 2}, {1, 3}}, {1}, {0, 0, 0}, [](std::string_view) {});
  EXPECT_FALSE(short_labels.Learn());
}

TEST(LogisticLibrary, PredictChecksTheLength) {
  // Built from theta alone. With input (1,1): z = 0.5 + 2 - 1 = 1.5.
  Logistic m(std::vector<double>{0.5, 2, -1});
  auto p = m.Predict(std::vector<double>{1, 1});
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ((*p)[0], 1 / (1 + std::exp(-1.5)));
  // With true, the input is first scaled to unit length, (3,4) to (0.6,0.8), so z = 0.5 + 1.2 -
  // 0.8 = 0.9.
  auto scaled = m.Predict(std::vector<double>{3, 4}, true);  // (0.6, 0.8)
  EXPECT_DOUBLE_EQ((*scaled)[0], 1 / (1 + std::exp(-(0.5 + 1.2 - 0.8))));
  // The input must be exactly one shorter than theta. Here it has 1 value against 3 parameters, so
  // the call fails.
  auto bad = m.Predict(std::vector<double>{1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "Error: Parameter vector should be 1 longer than input vector!\n\tLength of x given: 1\n\tLength of "
            "parameters: 3\n");
}

// Both gradient methods must classify all 61 held-out rows correctly. Batch uses rate 0.05 and
// stochastic uses rate 0.5, each with 500 iterations and lambda 0.01.
TEST(LogisticClassifier, SeparatesSeparableData) {
  Rows xtrain, xtest;
  std::vector<double> ytrain, ytest;
  Separable(xtrain, ytrain, 200, 0);
  Separable(xtest, ytest, 61, 0.001);
  for (auto method : {engines::goml::linear::kBatchGA, engines::goml::linear::kStochasticGA}) {
    Logistic m(method, method == engines::goml::linear::kBatchGA ? 0.05 : 0.5, 0.01, 500, xtrain, ytrain, {0, 0, 0},
               [](std::string_view) {});
    ASSERT_TRUE(m.Learn());
    auto cm = engines::logisticregression::ConfusionAt(m, xtest, ytest, 0.5);
    ASSERT_TRUE(cm);
    EXPECT_EQ(cm->accuracy, 1.0) << method;
    // No test row may land off the diagonal of the confusion matrix.
    EXPECT_EQ(cm->truePositive + cm->trueNegative, static_cast<int>(xtest.size()));
  }
  // tryValues, given the batch settings used above, must also reach full accuracy on the held-out
  // rows.
  auto tried = engines::logisticregression::tryValues(0.05, 0.01, 500, 0.5, xtrain, xtest, ytrain, ytest);
  ASSERT_TRUE(tried);
  EXPECT_EQ(tried->matrix.accuracy, 1.0);
}

TEST(LogisticClassifier, ConfusionCountsOnAFixedCase) {
  // theta = (0, 1): probability = sigmoid(x).
  Logistic m(std::vector<double>{0, 1});
  Rows x = {{3}, {-3}, {0.2}, {-0.2}, {2}, {-2}, {0}, {5}};
  std::vector<double> y = {1, 1, 1, 0, 0, 0, 2, 1.9};
  // p:  .95  .05  .55  .45  .88  .12  .5  .99   at threshold 0.5
  auto cm = engines::logisticregression::ConfusionAt(m, x, y, 0.5);
  ASSERT_TRUE(cm);
  EXPECT_EQ(cm->positive, 3);  // 1.9 is not a positive label ...
  EXPECT_EQ(cm->negative, 3);
  EXPECT_EQ(cm->truePositive, 3);  // ... but truncates to 1 when counted
  EXPECT_EQ(cm->falseNegative, 1);
  EXPECT_EQ(cm->falsePositive, 1);
  EXPECT_EQ(cm->trueNegative, 2);
  // These values fit recall = 3 true positives / 3 positives, precision = 3/4, and accuracy = (3 +
  // 2) / (3 + 3).
  EXPECT_DOUBLE_EQ(cm->recall, 1.0);
  EXPECT_DOUBLE_EQ(cm->precision, 0.75);
  EXPECT_DOUBLE_EQ(cm->accuracy, 5.0 / 6.0);
  // Two inputs against a model with one weight is refused.
  EXPECT_FALSE(engines::logisticregression::ConfusionAt(m, {{1, 2}}, {1}, 0.5));
}

// Stronger regularisation must give a smaller weight norm. The intercept, Parameters[0], is left
// out of the norm because it is not penalised.
TEST(LogisticClassifier, RegularisationShrinksTheWeights) {
  Rows x;
  std::vector<double> y;
  Separable(x, y, 100, 0);
  // Each call trains from zero with the same data, rate 0.01 and 250 iterations; only lambda
  // varies.
  auto norm = [&](double lambda) {
    Logistic m(engines::goml::linear::kBatchGA, 0.01, lambda, 250, x, y, {0, 0, 0}, [](std::string_view) {});
    EXPECT_TRUE(m.Learn());
    return std::hypot(m.Parameters[1], m.Parameters[2]);
  };
  EXPECT_LT(norm(10), norm(1));
  EXPECT_LT(norm(1), norm(0));
}

// A parameter file holds "mape,<accuracy>" on the first line and exactly three settings on the
// second. Files that are empty, have no accuracy, have a non-numeric accuracy, have two settings,
// or have no settings line are refused.
TEST(LogisticParams, ParameterFileForms) {
  auto ok = engines::logisticregression::ParseParams("mape,0.917\n0.0030,6.5000,0.4000");
  ASSERT_TRUE(ok);
  EXPECT_DOUBLE_EQ(ok->accuracy, 0.917);
  EXPECT_EQ(ok->settings, (std::vector<double>{0.003, 6.5, 0.4}));
  for (const char* bad : {"", "mape", "mape,x\n1,2,3", "mape,0.5\n1,2", "mape,0.5"})
    EXPECT_FALSE(engines::logisticregression::ParseParams(bad)) << bad;
}

class LogisticRun : public enginetest::EngineDir {
 protected:
  void WriteModel(const std::string& name, const std::string& plain) {
    // Models are stored encrypted with the test passphrase, so a plain JSON text has to go through
    // EncryptFile to be readable by Predict.
    ASSERT_TRUE(store::encryption::EncryptFile("models/" + name, plain, "unit-test-pass"));
  }
  // One training of file into models/; every training draws from the same fixed generator.
  core::Result<engines::logisticregression::RunResult> Run(Rows& xtrain, const std::vector<double>& ytrain, Rows& xtest,
                                                  const std::vector<double>& ytest, int modelruns,
                                                  const std::string& file) {
    // The fixture's rng is copied into the input. Run advances in.rng, and copying it back lets
    // the next training continue the sequence instead of repeating it.
    engines::ClassifierInput in{.XTrain = xtrain,
                                .YTrain = ytrain,
                                .XTest = xtest,
                                .YTest = ytest,
                                .filename = file,
                                .modelruns = modelruns,
                                .modelsfolder = "models",
                                .rng = rng};
    auto r = engines::logisticregression::Run(in);
    rng = in.rng;
    return r;
  }
  core::Rng rng{9};  // fixed draws
};

TEST_F(LogisticRun, PredictFromAStoredModel) {
  WriteModel("m_jsonlgt", "[0.5,2,-1]");
  // Predictions are rounded to three decimals: sigmoid(1.5) = 0.8175 becomes 0.818.
  auto p = engines::logisticregression::Predict(enginetest::Ask("m_jsonlgt", "1,1", 0, "models", "", "", 0).args);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(*p, 0.818);  // sigmoid(1.5) = 0.8175... rounded
  // A shorter input uses the leading weights; as many inputs as weights fail.
  EXPECT_DOUBLE_EQ(engines::logisticregression::Predict(enginetest::Ask("m_jsonlgt", "1", 0, "models", "", "", 0).args).value(), 0.924);
  auto longer = engines::logisticregression::Predict(enginetest::Ask("m_jsonlgt", "1,1,1", 0, "models", "", "", 0).args);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message, "Error: Predict Logisticregression  - Parameter length is less than input data");
  // From a request: min-max scaling, then unit length for two or more inputs.
  auto hyper = engines::logisticregression::Predict(enginetest::Ask("m_jsonlgt", "5,10", 0, "models", "0.000:10.000,0.000:10.000", "", 1).args);
  ASSERT_TRUE(hyper);  // (0.5, 1) -> (0.447, 0.894)
  double z = 0.5 + 2 * (0.5 / std::sqrt(1.25)) - 1 * (1 / std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(*hyper, std::round(1000 / (1 + std::exp(-z))) / 1000);
  // With the last flag set, a single input is refused.
  EXPECT_FALSE(engines::logisticregression::Predict(enginetest::Ask("m_jsonlgt", "5", 0, "models", "", "", 1).args));

  // A JSON null theta, an object instead of an array, and a missing model file are all errors.
  WriteModel("nil_jsonlgt", "null");
  auto nil = engines::logisticregression::Predict(enginetest::Ask("nil_jsonlgt", "1", 0, "models", "", "", 0).args);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message, "Error: Predict Logisticregression  - Parameter is nil");
  WriteModel("bad_jsonlgt", "{\"theta\":1}");
  EXPECT_FALSE(engines::logisticregression::Predict(enginetest::Ask("bad_jsonlgt", "1", 0, "models", "", "", 0).args));
  EXPECT_FALSE(engines::logisticregression::Predict(enginetest::Ask("none_jsonlgt", "1", 0, "models", "", "", 0).args));
}

// The model key is the file's stem plus "_jsonlgt". The training rows are scaled in place, which
// is why the test passes copies.
TEST_F(LogisticRun, RunStoresTheBestModelAndKeepsABetterStoredOne) {
  Rows xtrain, xtest;
  std::vector<double> ytrain, ytest;
  Separable(xtrain, ytrain, 120, 0);
  Separable(xtest, ytest, 41, 0.001);
  Rows xt = xtrain, xs = xtest;
  // Candidate k fits with k - 1 iterations and a learning rate drawn at
  // random; with few candidates all of them can stay too close to theta = 0 to
  // separate anything. Twenty-five, as a training asks by default, always do.
  auto r = Run(xt, ytrain, xs, ytest, 25, "/data/iris.csv");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->pkey, "iris_jsonlgt");
  EXPECT_GT(r->accuracy, 0.9);
  EXPECT_NEAR(std::hypot(xt[0][0], xt[0][1]), 1.0, 1e-12);  // two columns: unit length in place
  // The parameter file sits beside the model with a "_.param" suffix and remembers the accuracy
  // rounded to three decimals.
  auto param = core::ReadFile("models/iris_jsonlgt_.param");
  ASSERT_TRUE(param);
  auto remembered = engines::logisticregression::ParseParams(*param);
  ASSERT_TRUE(remembered);
  EXPECT_DOUBLE_EQ(remembered->accuracy, std::round(r->accuracy * 1000) / 1000);
  auto stored = engines::logisticregression::restoreFromFile("models/iris_jsonlgt");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, r->theta);

  // A later training re-scores the stored model on the test rows: whatever the
  // parameter file remembers, the result never scores below the stored model,
  // and what is reported is the model in the file.
  ASSERT_TRUE(core::WriteFileAtomic("models/iris_jsonlgt_.param", "mape,0.100\n0.0030,6.0000,0.5000", 0666));
  auto before = core::ReadFile("models/iris_jsonlgt").value();
  xt = xtrain, xs = xtest;
  auto again = Run(xt, ytrain, xs, ytest, 2, "/data/iris.csv");
  ASSERT_TRUE(again);
  EXPECT_GE(again->accuracy, r->accuracy);
  EXPECT_LE(again->accuracy, 1.0);
  EXPECT_EQ(engines::logisticregression::restoreFromFile("models/iris_jsonlgt").value(), again->theta);
  // On a tie the stored model wins and the model file stays byte for byte the same.
  if (again->accuracy == r->accuracy) {
    EXPECT_EQ(core::ReadFile("models/iris_jsonlgt").value(), before);
    EXPECT_EQ(again->theta, r->theta);
  }

  // An impossible remembered accuracy (2.000) is a first training: both files
  // are written again.
  ASSERT_TRUE(core::WriteFileAtomic("models/iris_jsonlgt_.param", "mape,2.000\n0.0030,6.0000,0.5000", 0666));
  xt = xtrain, xs = xtest;
  auto fresh = Run(xt, ytrain, xs, ytest, 1, "/data/iris.csv");
  ASSERT_TRUE(fresh);
  auto rewritten = engines::logisticregression::ParseParams(core::ReadFile("models/iris_jsonlgt_.param").value());
  ASSERT_TRUE(rewritten);
  EXPECT_DOUBLE_EQ(rewritten->accuracy, std::round(fresh->accuracy * 1000) / 1000);
  EXPECT_EQ(engines::logisticregression::restoreFromFile("models/iris_jsonlgt").value(), fresh->theta);
}

// With one column, scaling to unit length would turn every positive value into 1, so the rows must
// stay as given.
TEST_F(LogisticRun, OneColumnIsNotScaledToUnitLength) {
  Rows xt = {{0.1}, {0.2}, {0.8}, {0.9}}, xs = {{0.15}, {0.85}};
  std::vector<double> yt = {0, 0, 1, 1}, ys = {0, 1};
  auto r = Run(xt, yt, xs, ys, 1, "one.csv");
  ASSERT_TRUE(r);
  EXPECT_EQ(xt[0][0], 0.1);
  EXPECT_EQ(xs[1][0], 0.85);
}

}  // namespace
