/*
 * Tests for the gradient boosting ensemble. A prediction starts from YMean and subtracts the
 * learning rate times each program's output scaled by its step. Each program reads only the
 * columns listed in its used columns, and for logloss the total passes through a sigmoid and is
 * thresholded into labels. The ensemble is written to JSON and read back, and reading rejects
 * unknown or non-differentiable losses and malformed documents. Ensemble and Prog build members
 * from metric names through ParseMetric.
 */
#include "gp/meta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Vec = std::vector<double>;

gp::meta::GradientBoosting Ensemble(const std::string& loss, double yMean, double rate) {
  gp::meta::GradientBoosting gb;
  // The metric is cast to DiffMetric, so a non-differentiable loss leaves Loss null. The parse
  // result is dereferenced unchecked, so only valid names may be passed.
  gb.Loss = std::dynamic_pointer_cast<const gp::metrics::DiffMetric>(*gp::metrics::ParseMetric(loss, 1));
  gb.YMean = yMean;
  gb.LearningRate = rate;
  return gb;
}

gp::meta::Program Prog(gp::op::Operator tree, const std::string& loss = "mse") {
  return gp::meta::Program{std::move(tree), *gp::metrics::ParseMetric(loss, 1)};
}

TEST(MetaPredict, StartValueMinusScaledPrograms) {
  const std::vector<gp::op::Column> X = {{1, 2, 3}, {10, 20, 30}};
  auto gb = Ensemble("mse", 10, 0.1);
  // No programs: the start value everywhere.
  EXPECT_EQ(*gb.Predict(X, false), (Vec{10, 10, 10}));

  gb.Programs.push_back(Prog(gp::op::Var(0)));
  gb.Steps.push_back(2);
  auto one = gb.Predict(X, false);
  ASSERT_TRUE(one) << one.error().message;
  // One program with step 2 and rate 0.1 gives 10 - 0.2 * x0: for x0 = 1 that is 9.8.
  for (std::size_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ((*one)[j], 10 - 0.2 * X[0][j]);

  gb.Programs.push_back(Prog(gp::op::Mul(gp::op::Var(1), gp::op::Const(0.5))));
  gb.Steps.push_back(-1);
  auto two = gb.Predict(X, false);
  ASSERT_TRUE(two);
  // A step of -1 adds the second program's output: at row 0, 10 - 0.2 + 0.1 * 0.5 * 10 = 10.3.
  for (std::size_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ((*two)[j], 10 - 0.2 * X[0][j] + 0.1 * 0.5 * X[1][j]);

  // Used columns pick and reorder the input of each program.
  gb.UsedCols = {{1}, {0, 1}};
  auto picked = gb.Predict(X, false);
  ASSERT_TRUE(picked);
  // The first program now sees column 1 as its x0: 10 - 0.2 * 10 + 0.05 * 10 = 8.5.
  EXPECT_DOUBLE_EQ((*picked)[0], 10 - 0.2 * 10 + 0.1 * 0.5 * 10);
  gb.UsedCols = {{0}, {5}};
  // Column 5 does not exist, so prediction fails.
  EXPECT_FALSE(gb.Predict(X, false));
}

TEST(MetaPredict, ClassificationThroughTheSigmoid) {
  const std::vector<gp::op::Column> X = {{-1, 0, 3}};
  auto gb = Ensemble("logloss", 0, 1);
  gb.Programs.push_back(Prog(gp::op::Var(0)));  // a regression member: raw outputs
  // With YMean 0, rate 1 and step -1, the score equals x0 and the probability is sigmoid(x0).
  gb.Steps.push_back(-1);                   // score = x0
  auto p = gb.Predict(X, true);
  ASSERT_TRUE(p);
  // sigmoid(-1) = 1 / (1 + e).
  EXPECT_NEAR((*p)[0], 1 / (1 + std::exp(1.0)), 1e-15);
  EXPECT_DOUBLE_EQ((*p)[1], 0.5);
  auto labels = gb.Predict(X, false);
  EXPECT_EQ(*labels, (Vec{0, 0, 1}));  // 0.5 is not above 0.5
}

TEST(MetaPredict, ProgramRules) {
  const std::vector<gp::op::Column> X = {{-0.2, 0.4}};
  auto cls = Prog(gp::op::Var(0), "logloss");
  // A lone logloss program thresholds the sigmoid of its output, so -0.2 gives class 0 and 0.4
  // gives class 1.
  EXPECT_EQ(*cls.Predict(X, false), (Vec{0, 1}));
  auto p = cls.Predict(X, true);
  // sigmoid(-0.2) is about 0.450166.
  EXPECT_NEAR((*p)[0], 0.450166, 1e-6);

  EXPECT_EQ(Prog(gp::op::Add(gp::op::Var(0), gp::op::Var(1))).Predict(std::vector<gp::op::Column>{{1, 3}, {2, 4}}, false).value(),
            (Vec{3, 7}));
}

TEST(MetaPredict, Errors) {
  auto gb = Ensemble("mse", 1, 1);
  const std::vector<gp::op::Column> none;
  // No columns fails even without programs.
  auto empty = gb.Predict(none, false);
  ASSERT_FALSE(empty);
  // The check on the number of columns runs before any program is evaluated.
  EXPECT_EQ(empty.error().message, "Program.go Length of X is < 1");

  gb.Programs.push_back(Prog(gp::op::Div(gp::op::Var(0), gp::op::Var(0))));
  gb.Steps.push_back(1);
  // x0 / x0 is 1 for the first row and NaN for the second, and any NaN fails the whole prediction.
  const std::vector<gp::op::Column> X = {{1, std::nan("")}};
  auto nan = gb.Predict(X, false);
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message, "yPred contains NaNs");

  gb.Steps.clear();
  auto steps = gb.Predict(std::vector<gp::op::Column>{{1}}, false);
  ASSERT_FALSE(steps);
  EXPECT_EQ(steps.error().message, "The ensemble has 1 programs but only 0 steps");

  const std::vector<gp::op::Column> ragged = {{1, 2}, {1}};
  // Columns of different lengths are rejected.
  EXPECT_FALSE(Ensemble("mse", 0, 1).Predict(ragged, false));
}

TEST(MetaJson, WritesTheStoredForm) {
  auto gb = Ensemble("mse", 2.5, 0.1);
  gb.NRounds = 3;
  gb.NEarlyStoppingRounds = 1;
  gb.Programs.push_back(Prog(gp::op::Mul(gp::op::Var(0), gp::op::Const(2))));
  gb.Steps = {1.5};
  gb.UsedCols = {{0}};
  gb.ValScores = {0.5};
  gb.TrainScores = {0.25, 0.125};
  // Sampling fields are written as 0 when unset, and programs are stored as nested op trees
  // holding their own loss names.
  EXPECT_EQ(gb.MarshalJSON(),
            "{\"n_rounds\":3,\"n_early_stopping_round\":1,\"learning_rate\":0.1,\"loss_metric\":\"mse\","
            "\"row_sampling\":0,\"col_sampling\":0,\"programs\":[{\"op\":{\"type\":\"func\",\"value\":\"mul\","
            "\"operands\":[{\"type\":\"var\",\"value\":\"0\",\"operands\":[]},{\"type\":\"const\",\"value\":\"2\","
            "\"operands\":[]}]},\"loss_metric\":\"mse\"}],\"steps\":[1.5],\"used_columns\":null,"
            "\"val_scores\":[0.5],\"train_scores\":[0.25,0.125],\"y_mean\":2.5}");

  auto back = gp::meta::UnmarshalJSON(gb.MarshalJSON());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->NRounds, 3u);
  EXPECT_EQ(back->NEarlyStoppingRounds, 1u);
  EXPECT_EQ(back->Steps, Vec{1.5});
  EXPECT_EQ(back->TrainScores, (Vec{0.25, 0.125}));
  EXPECT_TRUE(back->UsedCols.empty());
  EXPECT_EQ(back->Loss->String(), "mse");
  ASSERT_EQ(back->Programs.size(), 1u);
  EXPECT_EQ(back->Programs[0].Op->String(), "x0*2");
  const std::vector<gp::op::Column> X = {{1, 2}};
  // Step 1.5 at rate 0.1 scales x0 * 2 by 0.15: 2.5 - 0.3 = 2.2 for x0 = 1.
  EXPECT_EQ(*back->Predict(X, false), (Vec{2.5 - 0.15 * 2, 2.5 - 0.15 * 4}));
}

TEST(MetaJson, ReadingErrors) {
  // Only mse, mae and logloss are accepted as losses. A missing name reads as empty, and a
  // program's own loss name is parsed as well.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"loss_metric":"r2"})",
       "The 'r2' metric can't be used for gradient boosting because it is not differentiable"},
      {R"({"loss_metric":"neg_mse"})",
       "The 'neg_mse' metric can't be used for gradient boosting because it is not differentiable"},
      {R"({"loss_metric":"accuracy"})",
       "The 'accuracy' metric can't be used for gradient boosting because it is not differentiable"},
      {R"({"loss_metric":"huber"})", "Unknown metric name: 'huber'"},
      {R"({})", "Unknown metric name: ''"},
      {R"({"loss_metric":"mse","programs":[{"op":{"type":"var","value":"0","operands":[]},"loss_metric":"mse"}],
          "steps":[]})",
       "The ensemble has 1 programs but only 0 steps"},
      {R"({"loss_metric":"mse","programs":[{"op":{"type":"var","value":"0","operands":[]},"loss_metric":"MSE"}],
          "steps":[1]})",
       "Unknown metric name: 'MSE'"},
  };
  for (const auto& [json, text] : cases) {
    auto gb = gp::meta::UnmarshalJSON(json);
    ASSERT_FALSE(gb) << json;
    EXPECT_EQ(gb.error().message, text);
  }
  // Broken syntax, a non-object document, wrongly typed fields and an operator with no operands
  // all fail to load.
  for (const char* bad : {"{", "[1]", R"({"loss_metric":"mse","steps":"x"})", R"({"loss_metric":"mse","programs":3})",
                          R"({"loss_metric":"mse","programs":[{"op":{"type":"func","value":"add","operands":[]}}]})"}) {
    EXPECT_FALSE(gp::meta::UnmarshalJSON(bad)) << bad;
  }
  // Each differentiable loss loads; a logloss ensemble of zero score is 0.5 / class 0.
  for (const char* loss : {"mse", "mae", "logloss"}) {
    auto gb = gp::meta::UnmarshalJSON(std::string(R"({"loss_metric":")") + loss + R"(","y_mean":0})");
    ASSERT_TRUE(gb) << loss;
  }
  auto cls = gp::meta::UnmarshalJSON(R"({"loss_metric":"logloss","y_mean":0})");
  const std::vector<gp::op::Column> X = {{7}};
  // With no programs the score is 0, sigmoid gives 0.5, and 0.5 is not above the threshold, so the
  // label is 0.
  EXPECT_EQ(*cls->Predict(X, true), Vec{0.5});
  EXPECT_EQ(*cls->Predict(X, false), Vec{0});
}

}  // namespace
