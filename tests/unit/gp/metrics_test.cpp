/*
 * Tests for metric parsing and scoring. ParseMetric turns a name and a class into a metric object,
 * and each metric's flags, scores, NaN results, length checks and gradients are compared with
 * hand-worked values. A leading neg_ gives a wrapper that negates the score, flips BiggerIsBetter
 * and is never differentiable. The class argument drives the class-wise precision, recall and F1,
 * while the macro, micro and weighted forms combine all classes present.
 */
#include "gp/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using Vec = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The expected flags for one metric name, checked on the metric and on its neg_ form.
struct NameCase {
  std::string name;
  bool classification;
  bool bigger;
  bool proba;
  bool differentiable;
};

TEST(MetricsParse, EveryNameResolvesWithItsFlags) {
  const std::vector<NameCase> cases = {
      {"logloss", true, false, true, true},        {"accuracy", true, true, false, false},
      {"precision", true, true, false, false},     {"macro_precision", true, true, false, false},
      {"micro_precision", true, true, false, false}, {"weighted_precision", true, true, false, false},
      {"recall", true, true, false, false},        {"macro_recall", true, true, false, false},
      {"micro_recall", true, true, false, false},  {"weighted_recall", true, true, false, false},
      {"f1", true, true, false, false},            {"macro_f1", true, true, false, false},
      {"micro_f1", true, true, false, false},      {"weighted_f1", true, true, false, false},
      {"mae", false, false, false, true},          {"mse", false, false, false, true},
      {"rmse", false, false, false, false},        {"r2", false, true, false, false},
      {"pearson", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = gp::metrics::ParseMetric(c.name, 1);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ((*m)->String(), c.name);
    EXPECT_EQ((*m)->Classification(), c.classification);
    EXPECT_EQ((*m)->BiggerIsBetter(), c.bigger);
    EXPECT_EQ((*m)->NeedsProbabilities(), c.proba);
    EXPECT_EQ(gp::metrics::IsDifferentiable(**m), c.differentiable);

    auto neg = gp::metrics::ParseMetric("neg_" + c.name, 1);
    ASSERT_TRUE(neg);
    EXPECT_EQ((*neg)->String(), "neg_" + c.name);
    // The negated form reverses only the direction; its other flags are kept.
    EXPECT_EQ((*neg)->BiggerIsBetter(), !c.bigger);
    EXPECT_EQ((*neg)->Classification(), c.classification);
    EXPECT_EQ((*neg)->NeedsProbabilities(), c.proba);
    EXPECT_FALSE(gp::metrics::IsDifferentiable(**neg));
  }
}

TEST(MetricsParse, NegativeNegatesTheScore) {
  auto m = gp::metrics::ParseMetric("neg_r2", 1);
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)->BiggerIsBetter());
  const Vec y = {1, 2, 3};
  // r2 of a perfect prediction is 1, so the negated form gives -1.
  EXPECT_DOUBLE_EQ(*(*m)->Apply(y, y), -1.0);
}

TEST(MetricsParse, UnknownNamesFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MSE", "Unknown metric name: 'MSE'"},
      {"", "Unknown metric name: ''"},
      {"mse ", "Unknown metric name: 'mse '"},
      // The whole leading run of n, e, g and '_' goes, not only "neg_".
      {"neg_gnome", "Unknown metric name: 'ome'"},
  };
  for (const auto& [name, text] : cases) {
    auto m = gp::metrics::ParseMetric(name, 1);
    ASSERT_FALSE(m) << name;
    EXPECT_EQ(m.error().message, text);
  }
  // "neg_neg_mse" strips both prefixes but wraps only once.
  auto twice = gp::metrics::ParseMetric("neg_neg_mse", 1);
  ASSERT_TRUE(twice);
  EXPECT_EQ((*twice)->String(), "neg_mse");
}

TEST(MetricsParse, ClassGoesToClassWiseMetrics) {
  const Vec yTrue = {0, 0, 1, 1};
  const Vec yPred = {0, 1, 1, 1};
  auto p1 = gp::metrics::ParseMetric("precision", 1);
  auto p0 = gp::metrics::ParseMetric("precision", 0);
  // Class 1 is predicted in three rows, two of them correctly, giving 2/3. Class 0 is predicted
  // once and correctly, giving 1.
  EXPECT_DOUBLE_EQ(*(*p1)->Apply(yTrue, yPred), 2.0 / 3);
  EXPECT_DOUBLE_EQ(*(*p0)->Apply(yTrue, yPred), 1.0);
}

struct ScoreCase {
  std::string name;
  double cls;
  Vec yTrue;
  Vec yPred;
  Vec weights;
  double want;
};

TEST(MetricsApply, ScoresMatchHandComputedValues) {
  const Vec t3 = {1, 2, 3};
  const Vec p3 = {1, 2, 5};
  // Labels: true 0,0,1,1,2 ; predicted 0,1,1,1,0.
  const Vec lt = {0, 0, 1, 1, 2};
  const Vec lp = {0, 1, 1, 1, 0};
  // Per class: c0 TP1 FP1 FN1 ; c1 TP2 FP1 FN0 ; c2 TP0 FP0 FN1.
  const double p0 = 0.5, p1 = 2.0 / 3, p2 = 0;
  const double r0 = 0.5, r1 = 1, r2 = 0;
  const double f0 = 0.5, f1c = 0.8;
  const std::vector<ScoreCase> cases = {
      {"mse", 1, t3, p3, {}, 4.0 / 3},
      {"rmse", 1, t3, p3, {}, std::sqrt(4.0 / 3)},
      {"mae", 1, t3, p3, {}, 2.0 / 3},
      {"r2", 1, t3, p3, {}, 1 - 4.0 / 2},
      {"r2", 1, t3, t3, {}, 1},
      {"pearson", 1, t3, {3, 2, 1}, {}, 1},
      {"pearson", 1, {1, 2, 3, 4}, {1, 3, 2, 4}, {}, 0.8},
      {"logloss", 1, {1, 0}, {0.8, 0.4}, {}, -(std::log(0.8) + std::log(0.6)) / 2},
      {"logloss", 1, {1}, {0}, {}, -std::log(0.00001)},
      {"logloss", 1, {0}, {1}, {}, -std::log(1 - 0.99999)},
      {"accuracy", 1, lt, lp, {}, 3.0 / 5},
      {"precision", 1, lt, lp, {}, p1},
      {"precision", 2, lt, lp, {}, 0},  // never predicted
      {"precision", 7, lt, lp, {}, 0},  // not a class at all
      {"recall", 0, lt, lp, {}, r0},
      {"recall", 1, lt, lp, {}, r1},
      {"f1", 0, lt, lp, {}, f0},
      {"f1", 1, lt, lp, {}, f1c},
      {"f1", 2, lt, lp, {}, 0},
      {"macro_precision", 1, lt, lp, {}, (p0 + p1 + p2) / 3},
      {"macro_recall", 1, lt, lp, {}, (r0 + r1 + r2) / 3},
      {"micro_precision", 1, lt, lp, {}, 3.0 / 5},
      {"micro_recall", 1, lt, lp, {}, 3.0 / 5},
      {"micro_f1", 1, lt, lp, {}, 3.0 / 5},
      {"weighted_precision", 1, lt, lp, {}, (p0 * 2 + p1 * 2 + p2 * 1) / 5},
      {"weighted_recall", 1, lt, lp, {}, (r0 * 2 + r1 * 2 + r2 * 1) / 5},
      {"weighted_f1", 1, lt, lp, {}, (f0 * 2 + f1c * 2) / 5},
      {"macro_f1", 1, lt, lp, {},
       2 * ((p0 + p1 + p2) / 3) * ((r0 + r1 + r2) / 3) / ((p0 + p1 + p2) / 3 + (r0 + r1 + r2) / 3)},
      {"micro_precision", 1, {0, 1, 1}, {0, 1, 1}, {}, 1},
      {"micro_recall", 1, {0, 1, 1}, {0, 1, 1}, {}, 1},
      // Weighted forms.
      {"mse", 1, t3, p3, {1, 1, 2}, 8.0 / 4},
      {"mae", 1, t3, p3, {0, 0, 1}, 2},
      {"accuracy", 1, {1, 1}, {1, 0}, {3, 1}, 0.75},
      {"r2", 1, {0, 2}, {0, 0}, {1, 3}, 1 - 12.0 / 3},  // weighted mean 1.5
      {"logloss", 1, {1, 0}, {0.8, 0.4}, {1, 3}, -(std::log(0.8) + 3 * std::log(0.6)) / 4},
      {"precision", 1, {0, 1, 1}, {1, 1, 0}, {4, 1, 1}, 1.0 / 5},
      {"recall", 1, {0, 1, 1}, {1, 1, 0}, {4, 1, 1}, 1.0 / 2},
      {"pearson", 1, {1, 2, 3, 4}, {1, 3, 2, 4}, {1, 1, 1, 1}, 0.8},
      {"pearson", 1, {1, 2, 3, 100}, {1, 2, 3, -50}, {1, 1, 1, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " class " + std::to_string(c.cls));
    auto m = gp::metrics::ParseMetric(c.name, c.cls);
    ASSERT_TRUE(m);
    auto s = (*m)->Apply(c.yTrue, c.yPred, c.weights);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_NEAR(*s, c.want, 1e-12);
  }
}

TEST(MetricsApply, NanScores) {
  // Empty inputs are 0/0.
  for (const char* name : {"mse", "mae", "rmse", "r2", "logloss", "accuracy", "micro_precision", "macro_recall"}) {
    auto m = gp::metrics::ParseMetric(name, 1);
    auto s = (*m)->Apply(Vec{}, Vec{});
    ASSERT_TRUE(s) << name;
    EXPECT_TRUE(std::isnan(*s)) << name;
  }
  // A NaN precision inside F1 propagates: class 5 is neither true nor predicted.
  EXPECT_TRUE(std::isnan(*gp::metrics::F1(5)->Apply(Vec{0, 1}, Vec{0, 1})));
  // A constant prediction has no correlation.
  EXPECT_TRUE(std::isnan(*gp::metrics::AbsolutePearson()->Apply(Vec{1, 2, 3}, Vec{2, 2, 2})));
  // NaN labels form one class of their own (ordered last) instead of breaking
  // the matrix: class 1 recall 1, NaN class recall 1/2.
  auto rec = gp::metrics::MacroRecall()->Apply(Vec{kNaN, kNaN, 1}, Vec{kNaN, 1, 1});
  ASSERT_TRUE(rec);
  EXPECT_DOUBLE_EQ(*rec, (1.0 + 0.5) / 2);
}

TEST(MetricsApply, MismatchedLengthsFailForEveryMetric) {
  for (const char* name : {"logloss", "accuracy", "precision", "macro_precision", "micro_precision",
                           "weighted_precision", "recall", "macro_recall", "micro_recall", "weighted_recall", "f1",
                           "macro_f1", "micro_f1", "weighted_f1", "mae", "mse", "rmse", "r2", "pearson", "neg_mse"}) {
    SCOPED_TRACE(name);
    auto m = gp::metrics::ParseMetric(name, 1);
    ASSERT_TRUE(m);
    auto a = (*m)->Apply(Vec{1, 2, 3}, Vec{1, 2, 3, 4});
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, "Mismatched lengths: len(yTrue) != len(yPred) (3 != 4)");
    auto b = (*m)->Apply(Vec{1, 2, 3}, Vec{1, 2, 3}, Vec{1, 1});
    ASSERT_FALSE(b);
    // A weight vector of the wrong length gets the same message text, with the weights' length in
    // second place.
    EXPECT_EQ(b.error().message, "Mismatched lengths: len(yTrue) != len(yPred) (3 != 2)");
  }
}

TEST(MetricsGradients, DifferentiableMetricsGiveRowDerivatives) {
  const Vec y = {1, 2, 3};
  const Vec p = {2, 2, 1};
  auto mse = std::dynamic_pointer_cast<const gp::metrics::DiffMetric>(gp::metrics::MSE());
  auto mae = std::dynamic_pointer_cast<const gp::metrics::DiffMetric>(gp::metrics::MAE());
  ASSERT_TRUE(mse && mae);
  // The mse gradient is 2 * (pred - true): 2, 0 and 2 * (-2) = -4.
  EXPECT_EQ(*mse->Gradients(y, p), (Vec{2, 0, -4}));
  // The mae gradient is the sign of pred - true.
  EXPECT_EQ(*mae->Gradients(y, p), (Vec{1, 0, -1}));
  // Weights scale each row's gradient: -4 * 0.5 = -2.
  EXPECT_EQ(*mse->Gradients(y, p, Vec{1, 1, 0.5}), (Vec{2, 0, -2}));
  EXPECT_FALSE(mse->Gradients(y, Vec{1}));
}

}  // namespace
