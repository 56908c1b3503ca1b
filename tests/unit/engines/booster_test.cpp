/*
 * Tests the gradient-boosted tree learner directly. Booster::Train fits a Dense view of row-major
 * float inputs to float targets, with early stopping when validation rows are given. Predict
 * scores row-major double inputs, and ToJson and FromJson move a model through text, here also
 * through store::encryption Seal and Open. Data sets come from a seeded nonlinear formula of five
 * uniform inputs, and R2 measures the fit on held-out rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "engines/boosted/booster.hpp"
#include "store/envelope.hpp"

namespace {

using engines::boosted::Booster;
using engines::boosted::Dense;
using engines::boosted::TreeSettings;

// Friedman's first formula on inputs in [0, 1], rows laid out one after another.
struct Set {
  std::vector<float> x;
  // The same inputs as doubles, rounded through float first, so Predict sees exactly the values
  // training saw.
  std::vector<double> xd;
  std::vector<float> y;
  std::size_t rows = 0;
  std::size_t cols = 5;
  // Builds the training view from x with its row and column counts.
  Dense dense() const { return {x, rows, cols}; }
};

// Seeded, so each seed gives the same rows on every run.
Set Friedman(std::size_t rows, unsigned seed) {
  Set s;
  s.rows = rows;
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  for (std::size_t i = 0; i < rows; ++i) {
    double v[5];
    for (double& e : v) e = u(g);
    for (double e : v) {
      s.x.push_back(static_cast<float>(e));
      s.xd.push_back(static_cast<float>(e));
    }
    s.y.push_back(static_cast<float>(10 * std::sin(std::numbers::pi * v[0] * v[1]) + 20 * (v[2] - 0.5) * (v[2] - 0.5) +
                                     10 * v[3] + 5 * v[4]));
  }
  return s;
}

// One minus the squared residual sum over the squared spread of y around its mean; pred must be at
// least as long as y.
double R2(const std::vector<double>& pred, const std::vector<float>& y) {
  double mean = 0;
  for (float v : y) mean += v;
  mean /= double(y.size());
  double ss = 0, st = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    ss += (pred[i] - y[i]) * (pred[i] - y[i]);
    st += (y[i] - mean) * (y[i] - mean);
  }
  return 1 - ss / st;
}

TEST(Booster, LearnsANonlinearSetAndStopsEarly) {
  const Set train = Friedman(600, 1), valid = Friedman(150, 2), test = Friedman(300, 3);
  TreeSettings s;
  s.max_depth = 4;
  s.eta = 0.1;
  s.max_rounds = 2000;
  s.early_stop = 15;
  // The last two arguments are a seed and a value that, per FixedSeedGivesTheSameModel, leaves the
  // model unchanged.
  auto b = Booster::Train(train.dense(), train.y, valid.dense(), valid.y, s, 7, 1);
  ASSERT_TRUE(b) << b.error().message;
  // With early_stop 15, training ends once the held-out loss has not improved for that many
  // rounds; more than 20 rounds shows learning before the stop.
  EXPECT_GT(b->Rounds(), 20);
  EXPECT_LT(b->Rounds(), 2000);  // the held-out loss stopped improving long before
  std::vector<double> pred;
  ASSERT_TRUE(b->Predict(test.xd, test.cols, pred));
  ASSERT_EQ(pred.size(), test.rows);
  EXPECT_GT(R2(pred, test.y), 0.85);
}

TEST(Booster, SealedJsonModelPredictsIdentically) {
  const Set train = Friedman(300, 4), test = Friedman(50, 5);
  TreeSettings s;
  s.max_rounds = 40;
  s.subsample = 0.8;
  // No validation rows means no early stop, so all 40 rounds are built, and FromJson must restore
  // that count.
  auto b = Booster::Train(train.dense(), train.y, {}, {}, s, 11, 2);
  ASSERT_TRUE(b) << b.error().message;
  auto json = b->ToJson();
  ASSERT_TRUE(json);
  auto sealed = store::encryption::Seal(*json, "a passphrase");
  ASSERT_TRUE(sealed);
  // The JSON is sealed with a passphrase and opened before FromJson, and predictions must then
  // match bit for bit.
  auto back = Booster::FromJson(store::encryption::Open(*sealed, "a passphrase"));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Features(), 5u);
  EXPECT_EQ(back->Rounds(), 40);
  std::vector<double> p1, p2;
  ASSERT_TRUE(b->Predict(test.xd, test.cols, p1));
  ASSERT_TRUE(back->Predict(test.xd, test.cols, p2));
  EXPECT_EQ(p1, p2);
}

TEST(Booster, FixedSeedGivesTheSameModel) {
  const Set train = Friedman(300, 6);
  TreeSettings s;
  s.max_rounds = 30;
  s.subsample = 0.6;
  auto a = Booster::Train(train.dense(), train.y, {}, {}, s, 3, 2);
  auto b = Booster::Train(train.dense(), train.y, {}, {}, s, 3, 1);
  // c differs from a only in its seed, and subsampling at 0.6 makes its trees differ. a and b
  // differ only in the last argument and must serialize identically.
  auto c = Booster::Train(train.dense(), train.y, {}, {}, s, 4, 2);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a->ToJson(), *b->ToJson());
  EXPECT_NE(*a->ToJson(), *c->ToJson());  // subsampling draws from the seed
}

TEST(Booster, ClassifierAnswersProbabilities) {
  // Class 1 inside a ring: no straight boundary separates it.
  Set s;
  s.cols = 2;
  std::mt19937 g(9);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 800; ++i) {
    const double a = u(g), b = u(g);
    const double r = std::hypot(a - 0.5, b - 0.5);
    s.x.insert(s.x.end(), {float(a), float(b)});
    s.xd.insert(s.xd.end(), {a, b});
    // Label 1 for points whose distance from the centre lies between 0.2 and 0.4.
    s.y.push_back(r > 0.2 && r < 0.4 ? 1.f : 0.f);
    ++s.rows;
  }
  TreeSettings t;
  t.logistic = true;
  t.max_rounds = 100;
  // With logistic set, Predict returns probabilities in [0, 1], and 0.5 is the class cut used
  // below.
  auto b = Booster::Train(s.dense(), s.y, {}, {}, t, 1, 1);
  ASSERT_TRUE(b) << b.error().message;
  std::vector<double> p;
  ASSERT_TRUE(b->Predict(s.xd, 2, p));
  int right = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    ASSERT_GE(p[i], 0.0);
    ASSERT_LE(p[i], 1.0);
    right += (p[i] >= 0.5) == (s.y[i] == 1.f);
  }
  // More than 760 right out of 800 means over 95 percent accuracy on the training points.
  EXPECT_GT(right, 760);
}

TEST(Booster, RefusesBadModelsAndShapes) {
  // Empty text, text that is not JSON, JSON without a model's parts and cut-off JSON all fail.
  for (std::string_view text : {"", "not json", "{}", "{\"learner\":1}", "[1,2,3]", "{\"version\":[1,7,4]"})
    EXPECT_FALSE(Booster::FromJson(text)) << text;
  const Set train = Friedman(100, 8);
  TreeSettings s;
  s.max_rounds = 5;
  auto b = Booster::Train(train.dense(), train.y, {}, {}, s, 1, 1);
  ASSERT_TRUE(b);
  std::vector<double> out{1, 2};
  // Predict checks the column count against the model's inputs and that the input length is a
  // multiple of it: 7 values in rows of 5 leave a partial row.
  EXPECT_FALSE(b->Predict(std::vector<double>(4, 0.5), 4, out));  // four inputs to a five-input model
  EXPECT_FALSE(b->Predict(std::vector<double>(7, 0.5), 5, out));  // half a row
  // Empty input gives no rows and clears out, which held two values.
  EXPECT_TRUE(b->Predict({}, 5, out));
  EXPECT_TRUE(out.empty());
  const std::vector<float> fewer(99, 1.f);
  // 99 targets for 100 rows refuse the training.
  EXPECT_FALSE(Booster::Train(train.dense(), fewer, {}, {}, s, 1, 1));
}

}  // namespace
