/*
 * Tests the gradient-descent linear engine at two levels. The avlolinear helpers (Normalize,
 * LinearGradient, ComputeCost, Learn and the text and JSON forms) are checked against hand-worked
 * numbers or an Eigen least-squares solve. lineargradient::Run is driven through the GradientRun
 * fixture, whose Go builds a Training from fixture data, captures stdout to read the rate each
 * fitted candidate prints, and copies the rng back so the next Go continues the same stream of
 * draws. Stored-model tests first seal a model and write a parameter file, then call Go and check
 * which model, score and file contents survive.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <filesystem>
#include <random>

#include "core/numfmt.hpp"
#include "engines/engine_dir.hpp"
#include "engines/gradient/avlolinear.hpp"
#include "engines/gradient/lineargradient.hpp"
#include "store/envelope.hpp"

namespace {

using testfiles::Slurp;
using testfiles::Spit;

using engines::avlolinear::Rows;

using enginetest::Data;
using enginetest::MakeData;

TEST(Normalize, MeansRangesAndStandardisedRows) {
  const Rows rows = {{1, 10}, {3, 30}, {5, 20}};
  auto n = engines::avlolinear::Normalize(rows);
  ASSERT_TRUE(n);
  // M is each column's mean: (1+3+5)/3 = 3 and (10+30+20)/3 = 20; S is max minus min: 5-1 = 4 and
  // 30-10 = 20.
  EXPECT_EQ(n->M, (std::vector<double>{3, 20}));
  EXPECT_EQ(n->S, (std::vector<double>{4, 20}));
  // X is row-major and standardised as (v-M)/S; for example, row 0 gives (1-3)/4 = -0.5 and
  // (10-20)/20 = -0.5, and row 1 gives 0 and (30-20)/20 = 0.5.
  EXPECT_EQ(n->X.data, (std::vector<double>{-0.5, -0.5, 0, 0.5, 0.5, 0}));
  // The maximum starts at 0: all-negative columns measure their range from 0.
  auto neg = engines::avlolinear::Normalize({{-4}, {-2}});
  ASSERT_TRUE(neg);
  // The mean is -3, the minimum is -4 and the maximum stays at 0, so S = 0-(-4) = 4.
  EXPECT_EQ(neg->S[0], 4.0);
  // The second column is constant, so its range is 0 and Normalize returns an error instead of
  // dividing by zero.
  auto flat = engines::avlolinear::Normalize({{1, 7}, {2, 7}});
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message, "Min max should not be 0");
}

TEST(LinearGradient, ConvergesToTheLeastSquaresSolution) {
  // 200 rows with four coefficients, offset 4, noise 0.3 and seed 17; the first design column of
  // ones stands for theta_0.
  Data d = MakeData(200, {3, -2, 1.5, 0.5}, 4, 0.3, 17);
  auto n = engines::avlolinear::Normalize(d.x);
  ASSERT_TRUE(n);
  // Reference: ordinary least squares with a constant term on the same rows.
  Eigen::MatrixXd a(200, 5);
  for (int i = 0; i < 200; ++i) {
    a(i, 0) = 1;
    for (int j = 0; j < 4; ++j) a(i, j + 1) = n->X.data[std::size_t(i * 4 + j)];
  }
  Eigen::Map<const Eigen::VectorXd> y(d.y.data(), 200);
  Eigen::VectorXd ref = a.colPivHouseholderQr().solve(y);
  // Rate 1.2 over 4000 iterations from zeros is expected to reach the QR solution within 1e-8.
  auto theta = engines::avlolinear::LinearGradient(n->X, d.y, std::vector<double>(5, 0.0), 1.2, 4000, false);
  ASSERT_TRUE(theta);
  for (int t = 0; t < 5; ++t) EXPECT_NEAR((*theta)[std::size_t(t)], ref(t), 1e-8) << t;
  // At the optimum the cost equals the least-squares residual cost.
  auto cost = engines::avlolinear::ComputeCost(n->X, d.y, *theta);
  ASSERT_TRUE(cost);
  // ComputeCost is the squared residual sum over 2m, so here it is divided by 2*200 = 400.
  EXPECT_NEAR(*cost, (a * ref - y).squaredNorm() / 400, 1e-10);
}

TEST(LinearGradient, SameArithmeticAsThePlainRowLoop) {
  Data d = MakeData(37, {1, -2, 0.5}, 2, 0.2, 9);
  auto n = engines::avlolinear::Normalize(d.x);
  ASSERT_TRUE(n);
  // Row by row: h = theta_0 + sum of terms in input order, then the updates.
  std::vector<double> ref(4, 0.0);
  // Each iteration subtracts alpha/m = 0.9/37 times the summed gradient, so theta_0 and theta_1..3
  // update together.
  for (int it = 0; it < 60; ++it) {
    std::vector<double> g(4, 0.0);
    for (std::size_t i = 0; i < d.y.size(); ++i) {
      auto row = n->X.Row(i);
      double h = ref[0];
      for (std::size_t j = 0; j < 3; ++j) h += ref[j + 1] * row[j];
      g[0] += h - d.y[i];
      for (std::size_t j = 0; j < 3; ++j) g[j + 1] += row[j] * (h - d.y[i]);
    }
    for (std::size_t t = 0; t < 4; ++t) ref[t] -= (0.9 / double(d.y.size())) * g[t];
  }
  auto theta = engines::avlolinear::LinearGradient(n->X, d.y, std::vector<double>(4, 0.0), 0.9, 60, false);
  ASSERT_TRUE(theta);
  // Exact equality, not EXPECT_NEAR: LinearGradient must add the terms in the same order as this
  // loop, or rounding differs.
  EXPECT_EQ(*theta, ref);
}

TEST(LinearGradient, OneStepAndErrors) {
  // Two rows, one column: a hand-computed first step from zeros.
  engines::avlolinear::Matrix x{{-0.5, 0.5}, 2, 1};
  const std::vector<double> y = {1, 3};
  auto t = engines::avlolinear::LinearGradient(x, y, {0, 0}, 0.5, 1, false);
  ASSERT_TRUE(t);
  // g0 = -4, g1 = 0.5 - 1.5 = -1; theta -= 0.5/2 * g.
  EXPECT_EQ(*t, (std::vector<double>{1.0, 0.25}));
  EXPECT_DOUBLE_EQ(*engines::avlolinear::ComputeCost(x, y, std::vector<double>{1.0, 0.25}),
                   (std::pow(1 - 0.125 - 1, 2) + std::pow(1 + 0.125 - 3, 2)) / 4);
  auto none = engines::avlolinear::LinearGradient(engines::avlolinear::Matrix{}, y, {0}, 0.5, 1, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Lineargradient: Error no data ");
  // Three targets against two rows is a size mismatch and fails as well.
  EXPECT_FALSE(engines::avlolinear::LinearGradient(x, std::vector<double>{1, 2, 3}, {0, 0}, 0.5, 1, false));
}

TEST(Learn, PredictorStandardisesCopiesOfTheTestRows) {
  Data d = MakeData(50, {1, 2}, 1, 0.0, 5);
  const Rows xtest = {{0.1, 0.9}, {0.7, 0.2}};
  engines::avlolinear::LearnConfiguration c;
  // Borrowed lends xtest to the predictor, and the address check below shows that the rows
  // themselves are not copied.
  auto p = engines::avlolinear::Learn(c, d.x, d.y, engines::avlolinear::Borrowed(xtest));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->PredictLength(), 2u);
  auto got = p->Predict(1);
  for (std::size_t r = 0; r < 2; ++r) {
    double h = p->Theta[0];
    // Predict(1) standardises each test row with the training M and S before applying Theta.
    for (std::size_t k = 0; k < 2; ++k) h += p->Theta[k + 1] * (xtest[r][k] - p->M[k]) / p->S[k];
    EXPECT_DOUBLE_EQ(got[r], h);
    // Data that is exactly linear is reproduced.
    EXPECT_NEAR(got[r], 1 + xtest[r][0] + 2 * xtest[r][1], 1e-6);
  }
  EXPECT_EQ(p->PredictRows(), xtest);
  EXPECT_EQ(&p->PredictRows(), &xtest);  // shared, not copied
  auto raw = p->Predict(0);
  // Predict(0) applies Theta to the raw, unstandardised values.
  EXPECT_DOUBLE_EQ(raw[0], p->Theta[0] + p->Theta[1] * 0.1 + p->Theta[2] * 0.9);
  // A constant column fails the descent.
  Rows flat = d.x;
  for (auto& r : flat) r[1] = 0.5;
  auto f = engines::avlolinear::Learn(c, flat, d.y, engines::avlolinear::Borrowed(xtest));
  ASSERT_FALSE(f);
  // A constant column fails Normalize, and Learn reports it with LinearGradient's message.
  EXPECT_EQ(f.error().message, "Lineargradient: Error no data ");
}

TEST(GradientText, ModelJsonParameterTextAndConfiguration) {
  engines::avlolinear::predictSlice p({0.5, 1.25}, {0.4}, {0.9}, std::make_shared<const Rows>(Rows{{0.1}, {0.7}}));
  // ParamText prints Theta, M, S and the predict rows, while MarshalModel below leaves the rows
  // out.
  EXPECT_EQ(engines::avlolinear::ParamText(p), "{[0.5 1.25] [0.4] [0.9] [[0.1] [0.7]]}");
  EXPECT_EQ(*engines::avlolinear::MarshalModel(p),
            "{\n \"Theta\": [\n  0.5,\n  1.25\n ],\n \"M\": [\n  0.4\n ],\n \"S\": [\n  0.9\n ]\n}");
  // Values such as 0.1+0.2, -1e-300 and 6.02e23 must come back bit for bit from the JSON.
  engines::avlolinear::predictSlice odd({0.1 + 0.2, -1e-300}, {1.0 / 3}, {6.02e23}, nullptr);
  auto back = engines::avlolinear::UnmarshalModel(*engines::avlolinear::MarshalModel(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Theta, odd.Theta);
  EXPECT_EQ(back->M, odd.M);
  EXPECT_EQ(back->S, odd.S);
  // NaN cannot be written as JSON, so marshalling fails.
  EXPECT_FALSE(engines::avlolinear::MarshalModel(engines::avlolinear::predictSlice({std::nan("")}, {}, {}, {})));
  // Empty or non-JSON text, a missing M, a non-number element and empty arrays are all rejected.
  for (const char* bad : {"", "nope", R"({"Theta":[1],"S":[1]})", R"({"Theta":["a"],"M":[],"S":[]})",
                          R"({"Theta":[],"M":[],"S":[]})"})
    EXPECT_FALSE(engines::avlolinear::UnmarshalModel(bad)) << bad;
  engines::avlolinear::LearnConfiguration c;
  c.Depvar = "Sales";
  c.Modelruns = 25;
  EXPECT_EQ(engines::avlolinear::FormatConfiguration(c), "{  1.2 800 false Sales 25 1}");
}

class GradientRun : public enginetest::EngineDir {
 protected:
  // Training and test rows come from the same coefficients under different seeds, so a fit on one
  // scores well on the other.
  Data train = MakeData(60, {2, -1, 3}, 5, 0.05, 31);
  Data test = MakeData(20, {2, -1, 3}, 5, 0.05, 32);
  // Both names derive from the default Training filename "/data/sales.csv".
  std::string param() const { return Models() + "/sales_jsonlgr_.param"; }
  std::string model() const { return Models() + "/sales_jsonlgr"; }
  core::Rng rng{5};  // fixed draws, carried from run to run
  std::vector<double> alphas;  // learning rates of the last run's fitted candidates, in order
  engines::EngineOutcome Go(int runs, const Data* x = nullptr, const Data* xtest = nullptr) {
    const Data& a = x ? *x : train;
    const Data& b = xtest ? *xtest : test;
    enginetest::Training t(a.x, a.y, b.x, b.y, Models(), runs);
    t.in.depvar = "Sales";
    // Copying the rng in and out makes consecutive Go calls continue one stream, so later calls
    // draw different rates.
    t.in.rng = rng;
    testing::internal::CaptureStdout();
    auto r = engines::lineargradient::Run(t.in);
    alphas = Alphas(testing::internal::GetCapturedStdout());
    rng = t.in.rng;
    return r;
  }
  // The rates as the run prints them for each fitted candidate: "(alpha=1.20000)".
  static std::vector<double> Alphas(const std::string& console) {
    std::vector<double> out;
    for (auto at = console.find("(alpha="); at != std::string::npos; at = console.find("(alpha=", at + 1))
      out.push_back(std::stod(console.substr(at + 7)));
    return out;
  }
  // Refits exactly what Run fits at the given rate, to serve as the expected model; the result is
  // dereferenced without a check.
  engines::avlolinear::predictSlice LearnWith(double alpha) {
    engines::avlolinear::LearnConfiguration c;
    c.Alpha = alpha;
    return *engines::avlolinear::Learn(c, train.x, train.y, engines::avlolinear::Borrowed(test.x));
  }
};

TEST_F(GradientRun, FirstTrainingWithOneRunUsesRate12AndStoresIt) {
  auto r = Go(1);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(alphas.size(), 1u);
  // With no stored state the first candidate always uses 1.2.
  EXPECT_EQ(alphas[0], 1.2);
  EXPECT_EQ(r->pkey, "sales_jsonlgr");
  EXPECT_GT(r->mape, 0.9);
  // The parameter file holds the rate and score, each with three decimals.
  EXPECT_EQ(Slurp(param()), "alpha,1.200,mape," + core::FormatFixed(r->mape, 3));
  const auto expect = LearnWith(1.2);
  EXPECT_EQ(r->params, engines::avlolinear::ParamText(expect));
  auto pass = store::encryption::ModelPassphrase();
  ASSERT_TRUE(pass);
  // The model file is sealed with the passphrase from avlo.env and decrypts to the JSON of the
  // same fit.
  auto plain = store::encryption::DecryptFile(model(), *pass);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, *engines::avlolinear::MarshalModel(expect));
  // The stored model predicts a test row like the predictor did.
  std::string in = core::FormatDefault(test.x[0][0]) + "," + core::FormatDefault(test.x[0][1]) + "," +
                   core::FormatDefault(test.x[0][2]);
  auto p = engines::avlolinear::PredictHyper(enginetest::Ask("sales_jsonlgr", in, 0, Models(), "", "", 0).args);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(*p, expect.Predict(1)[0]);
  // Surplus inputs are ignored; missing ones are an error.
  auto more = engines::avlolinear::PredictHyper(enginetest::Ask("sales_jsonlgr", in + ",9,9", 0, Models(), "", "", 0).args);
  ASSERT_TRUE(more);
  EXPECT_DOUBLE_EQ(*more, *p);
  // Two inputs for a three-column model fail.
  EXPECT_FALSE(engines::avlolinear::PredictHyper(enginetest::Ask("sales_jsonlgr", "0.1,0.2", 0, Models(), "", "", 0).args));
  // usedeploy 1 fails because this folder has no deploy copy.
  EXPECT_FALSE(engines::avlolinear::PredictHyper(enginetest::Ask("sales_jsonlgr", in, 1, Models(), "", "", 0).args));
}

TEST_F(GradientRun, AStoredModelThatIsNotBeatenIsReportedWhole) {
  // The stored model is the fit at rate 0.7; candidate 1 re-tries 0.7 and ties
  // with it, so the stored model stays. Its score is measured anew on the test
  // rows, whatever the parameter file remembers.
  const auto stored = LearnWith(0.7);
  ASSERT_TRUE(engines::lineargradient::writeProgram(stored, model(), "sales_jsonlgr"));
  Spit(param(), "alpha,0.700,mape,0.100");
  const std::string sealed = Slurp(model());
  auto r = Go(1);
  ASSERT_TRUE(r);
  ASSERT_EQ(alphas, std::vector<double>{0.7});
  EXPECT_EQ(r->params, engines::avlolinear::ParamText(stored));
  // The remembered 0.100 is ignored in favour of a fresh score above 0.9.
  EXPECT_GT(r->mape, 0.9);
  EXPECT_EQ(Slurp(param()), "alpha,0.700,mape,0.100");
  // The sealed bytes are unchanged, so the kept model is not written again.
  EXPECT_EQ(Slurp(model()), sealed);
}

TEST_F(GradientRun, StaleOrMissingStoredModelsDoNotWin) {
  // A model fitted on other data (the target negated) behind a parameter file
  // that claims 0.990 is re-scored and beaten; an impossible remembered score
  // (5.000) or a parameter file without its model is a first training.
  Data other = train;
  for (double& v : other.y) v = -v;
  engines::avlolinear::LearnConfiguration c;
  c.Alpha = 0.7;
  const auto stale = *engines::avlolinear::Learn(c, other.x, other.y, engines::avlolinear::Borrowed(test.x));
  struct Case {
    const char* name;
    bool with_model;
    const char* param;
    double first_alpha;
  } cases[] = {
      {"stale model", true, "alpha,0.700,mape,0.990", 0.7},
      {"score above 1", true, "alpha,0.700,mape,5.000", 1.2},
      {"no model", false, "alpha,0.700,mape,0.990", 1.2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts without a model, and the previous case's parameter file is overwritten
    // below.
    std::filesystem::remove(model());
    if (k.with_model) {
      ASSERT_TRUE(engines::lineargradient::writeProgram(stale, model(), "sales_jsonlgr"));
    }
    Spit(param(), k.param);
    auto r = Go(3);
    ASSERT_TRUE(r);
    ASSERT_EQ(alphas.size(), 3u);
    // Only the stale case, whose remembered score is at most 1 and whose model exists, re-tries
    // the remembered 0.7 first.
    EXPECT_EQ(alphas[0], k.first_alpha);
    EXPECT_GT(r->mape, 0.9);
    const std::string line = Slurp(param());
    EXPECT_EQ(line.substr(0, 6), "alpha,");
    EXPECT_EQ(line.substr(line.find(",mape,")), ",mape," + core::FormatFixed(r->mape, 3));
    auto pass = store::encryption::ModelPassphrase();
    auto plain = store::encryption::DecryptFile(model(), *pass);
    ASSERT_TRUE(plain);
    // In every case the new model replaces the stale one.
    EXPECT_NE(*plain, *engines::avlolinear::MarshalModel(stale));
  }
}

TEST_F(GradientRun, RememberedRateThatReadsZeroDoesNotPinTheDraws) {
  // "0.000" is what a rate below 0.0005 leaves in the file.
  const auto stored = LearnWith(0.0004);
  ASSERT_TRUE(engines::lineargradient::writeProgram(stored, model(), "sales_jsonlgr"));
  Spit(param(), "alpha,0.000,mape,0.100");
  auto r = Go(4);
  ASSERT_TRUE(r);
  ASSERT_EQ(alphas.size(), 4u);
  // The first candidate re-tries the remembered rate as written, 0.0.
  EXPECT_EQ(alphas[0], 0.0);
  // The later candidates are still drawn in the usual range and are not narrowed around zero.
  for (std::size_t i = 1; i < alphas.size(); ++i) {
    EXPECT_GE(alphas[i], 0.24);
    EXPECT_LE(alphas[i], 1.8);  // printed with five decimals
  }
}

TEST_F(GradientRun, MalformedParameterFileIsAFirstTraining) {
  // A missing field, a non-number rate and an empty file each restart at 1.2 and rewrite the file.
  for (const char* bad : {"alpha,0.7", "alpha,zz,mape,1", ""}) {
    Spit(param(), bad);
    auto r = Go(1);
    ASSERT_TRUE(r) << bad;
    ASSERT_EQ(alphas.size(), 1u);
    EXPECT_EQ(alphas[0], 1.2) << bad;
    EXPECT_EQ(Slurp(param()).substr(0, 16), "alpha,1.200,mape") << bad;
  }
}

TEST_F(GradientRun, ConstantColumnOrEmptyDataGivesNoCandidateAndNoError) {
  Data flat = train;
  // A constant column makes Normalize fail in every candidate, so none is printed.
  for (auto& r : flat.x) r[2] = 0.25;
  auto r = Go(3, &flat);
  ASSERT_TRUE(r);
  EXPECT_TRUE(alphas.empty());
  EXPECT_EQ(r->pkey, "");
  EXPECT_EQ(r->params, "");
  // No winner is reported as an empty key and -1 scores, not as an error.
  EXPECT_EQ(r->mape, -1);
  EXPECT_EQ(r->mapestd, -1);
  const Data none;
  // An empty test set also yields no winner, and no model file is written.
  auto e = Go(3, &train, &none);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->pkey, "");
  EXPECT_FALSE(Exists(model()));
  auto zero = Go(0);
  // Zero runs is an error whose mapemean is -1.
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().mapemean, -1);
}

TEST_F(GradientRun, ConstantPredictionsWriteNothing) {
  // Identical test rows give constant predictions.
  for (auto& row : test.x) row = {0.5, 0.5, 0.5};
  auto r = Go(2);
  ASSERT_TRUE(r);
  // The score is at or below a third of the -9999999999 sentinel, and no file is written.
  EXPECT_LE(r->mape, -9999999999.0 / 3);
  EXPECT_FALSE(Exists(param()));
  EXPECT_FALSE(Exists(model()));
}

}  // namespace
