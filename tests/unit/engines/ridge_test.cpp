/*
 * Tests the ridge engine from its numerical core up to a full training run. The solver is compared
 * with a separate normal-equations solution on column-scaled data, for several penalties and for
 * wide, rank-deficient and non-finite inputs. Text helpers are checked for the coefficient, JSON
 * and parameter-line formats. The RidgeRun fixture drives engines::ridgereg::Run in its models
 * folder to check which files a run writes, when a stored model is kept, and how unusable inputs
 * fail. The fixture carries one seeded Rng across runs, so the fixed bounds in those tests belong
 * to that seed.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "engines/engine_dir.hpp"
#include "engines/engine_files.hpp"
#include "engines/ridge/ridge.hpp"
#include "engines/ridge/ridge_regression.hpp"
#include "store/envelope.hpp"

namespace {

using testfiles::Slurp;
using testfiles::Spit;

using engines::ridgereg::Rows;

using enginetest::Data;
using enginetest::MakeData;

// The same scaled ridge problem solved through the normal equations.
Eigen::VectorXd NormalEquations(const Rows& rows, const std::vector<double>& y, double lambda) {
  engines::ridgereg::Matrix x = engines::ridgereg::ToMatrix(rows);
  // Scales each column by its root mean square; a column holding 3 and 4 over two rows has squared
  // norm 25, mean 12.5 and scale about 3.54.
  Eigen::VectorXd scale = (x.colwise().squaredNorm() / double(x.rows())).cwiseSqrt().transpose();
  Eigen::MatrixXd xs = x;
  // A zero column would give scale 0 and divide by zero here, so callers pass only nonzero columns
  // (see the zero-column test).
  for (Eigen::Index j = 0; j < xs.cols(); ++j) xs.col(j) /= scale(j);
  Eigen::Map<const Eigen::VectorXd> yv(y.data(), Eigen::Index(y.size()));
  Eigen::MatrixXd a = xs.transpose() * xs + lambda * Eigen::MatrixXd::Identity(xs.cols(), xs.cols());
  // Solves (XsᵀXs + λI)c = Xsᵀy with LDLᵀ; dividing c by the scale maps the coefficients back to
  // the unscaled columns.
  Eigen::VectorXd c = a.ldlt().solve(xs.transpose() * yv);
  return c.cwiseQuotient(scale);
}

// Builds an unsolved RidgeRegression with X and Y filled; callers set L2Penalty and then call
// Regress.
engines::ridgereg::RidgeRegression Fit(const Rows& x, const std::vector<double>& y) {
  engines::ridgereg::RidgeRegression f;
  f.X = engines::ridgereg::ToMatrix(x);
  f.Y = Eigen::Map<const Eigen::VectorXd>(y.data(), Eigen::Index(y.size()));
  return f;
}

TEST(RidgeRegression, MatchesNormalEquationsForEveryPenaltyOnOneDecomposition) {
  Data d = MakeData(40, {2, -1, 0.5, 3, 1.5}, 0, 0.1, 7);
  auto fit = Fit(d.x, d.y);
  // One object for all penalties: the cached decomposition must not leak one
  // penalty's result into the next.
  for (double lambda : {0.0, 0.0001, 0.5, 10.106459, 250.0}) {
    fit.L2Penalty = lambda;
    // Regress returns 1 on success; -1 is the failure seen in the non-finite test.
    ASSERT_EQ(fit.Regress(), 1);
    Eigen::VectorXd ref = NormalEquations(d.x, d.y, lambda);
    ASSERT_EQ(fit.Coefficients.size(), ref.size());
    // Relative tolerance: for ref(j) = 3 the allowed gap is 1e-9 × 4 = 4e-9.
    for (Eigen::Index j = 0; j < ref.size(); ++j)
      EXPECT_NEAR(fit.Coefficients(j), ref(j), 1e-9 * (1 + std::fabs(ref(j)))) << "lambda " << lambda << " j " << j;
  }
}

TEST(RidgeRegression, WideMatrixUsesThinDecomposition) {
  // More columns than rows: k = rows, and the penalty makes the problem solvable.
  Data d = MakeData(4, {1, 2, 3, 4, 5, 6}, 0, 0.0, 3);
  auto fit = Fit(d.x, d.y);
  fit.L2Penalty = 0.7;
  ASSERT_EQ(fit.Regress(), 1);
  // D holds four singular values, the row count, not one per each of the six columns.
  EXPECT_EQ(fit.D.size(), 4);
  Eigen::VectorXd ref = NormalEquations(d.x, d.y, 0.7);
  for (Eigen::Index j = 0; j < ref.size(); ++j) EXPECT_NEAR(fit.Coefficients(j), ref(j), 1e-9);
}

TEST(RidgeRegression, ZeroColumnAndZeroSingularValueContributeNothing) {
  // Column 1 is all zeros: its singular value is 0 and, with no penalty, would
  // give 0/0 without the 1e-15 floor; its scale is 0 and must not divide.
  Data d = MakeData(30, {2, 0, -1}, 0, 0.05, 11);
  for (auto& r : d.x) r[1] = 0;
  Rows reduced;
  // The reference drops the zero column, because NormalEquations would divide by its zero scale.
  for (const auto& r : d.x) reduced.push_back({r[0], r[2]});
  auto fit = Fit(d.x, d.y);
  fit.L2Penalty = 0;
  ASSERT_EQ(fit.Regress(), 1);
  // The last entry of D, left by the zero column, falls below kSingularFloor.
  EXPECT_LT(fit.D(fit.D.size() - 1), engines::ridgereg::kSingularFloor);
  Eigen::VectorXd ref = NormalEquations(reduced, d.y, 0);
  EXPECT_NEAR(fit.Coefficients(0), ref(0), 1e-9);
  // Exactly 0.0, not merely near it: the zero column contributes nothing.
  EXPECT_EQ(fit.Coefficients(1), 0.0);
  // The reduced problem shifted the third column to index 1, hence ref(1).
  EXPECT_NEAR(fit.Coefficients(2), ref(1), 1e-9);
}

TEST(RidgeRegression, NonFiniteDataFailsTheFit) {
  Data d = MakeData(10, {1, 2}, 0, 0, 5);
  // A single NaN anywhere in X is enough for Regress to return -1.
  d.x[3][1] = std::nan("");
  auto fit = Fit(d.x, d.y);
  fit.L2Penalty = 1;
  EXPECT_EQ(fit.Regress(), -1);
}

TEST(DrawAround, ARememberedZeroDrawsFromTheFirstTrainingRange) {
  struct Case {
    double v;
    double lo, hi;  // where every draw must land
  } cases[] = {
      {2.0, 1.0, 3.0},     // around the remembered value, -50 % / +50 %
      {0.0, 0.24, 1.8},    // "0.000" in the file: the first-training range
      {-1.0, 0.24, 1.8},   // never around a negative value
      {std::nan(""), 0.24, 1.8},
  };
  // Seeded so the 200 draws per case repeat from run to run.
  core::Rng rng(6);
  for (const auto& c : cases) {
    // For v = 2, fractions of 0.5 below and 0.5 above give [1, 3). A value that is zero, negative
    // or NaN draws instead from the fixed range 0.24 to 1.8 passed here.
    const auto d = engines::enginefiles::DrawAround(c.v, 0.5, 0.5, 0.24, 1.8, 200, rng);
    ASSERT_EQ(d.size(), 200u);
    for (double x : d) {
      EXPECT_GE(x, c.lo) << c.v;
      EXPECT_LT(x, c.hi) << c.v;
    }
  }
}

TEST(RidgeText, ModelJsonAndParameterText) {
  const std::vector<double> c = {0.5, -1.25, 3.75};
  // ParamText writes {{1 [values]} n} with n the coefficient count; only 1e-05 and 2.5e+06 come
  // out in exponent form.
  EXPECT_EQ(engines::ridgereg::ParamText(c), "{{1 [0.5 -1.25 3.75]} 3}");
  const std::vector<double> e = {1e-05, 2.5e+06, 0.0001, 123456};
  EXPECT_EQ(engines::ridgereg::ParamText(e), "{{1 [1e-05 2.5e+06 0.0001 123456]} 4}");
  EXPECT_EQ(*engines::ridgereg::MarshalText(c), R"({"rows":3,"data":[0.5,-1.25,3.75]})");
  // Awkward doubles come back bit for bit.
  const std::vector<double> r = {0.1 + 0.2, 1.0 / 3, -2.5e-300, 6.02e23};
  // The round trip compares with ==, so the text must keep enough digits to restore each double
  // exactly (0.1 + 0.2 is not 0.3).
  EXPECT_EQ(*engines::ridgereg::UnmarshalText(*engines::ridgereg::MarshalText(r)), r);
  // A NaN coefficient makes MarshalText fail rather than write the value.
  EXPECT_FALSE(engines::ridgereg::MarshalText(std::vector<double>{1, std::nan("")}));
}

TEST(RidgeText, UnmarshalTakesDataAndRejectsMalformedText) {
  // rows is not checked against data: 99 with two values still yields the two values.
  EXPECT_EQ(*engines::ridgereg::UnmarshalText(R"({"rows":99,"data":[1,2]})"), (std::vector<double>{1, 2}));
  EXPECT_TRUE(engines::ridgereg::UnmarshalText(R"({"rows":0,"data":[]})")->empty());
  // Rejected inputs: empty or non-JSON text, a bare array, no data field, a non-number element,
  // and a data field that is not an array.
  for (const char* bad : {"", "not json", "[1,2]", R"({"rows":2})", R"({"data":[1,"x"]})", R"({"data":3})"})
    EXPECT_FALSE(engines::ridgereg::UnmarshalText(bad)) << bad;
}

TEST(RidgeParams, ParameterLineParsing) {
  struct Case {
    const char* text;
    bool ok;
    double p, m;
  };
  // A trailing newline is accepted. A missing or empty score, a non-number penalty and a negative
  // penalty are rejected.
  const Case cases[] = {
      {"penalty,0.500,mape,0.900", true, 0.5, 0.9},
      {"penalty,2.000,mape,-3333333334.000", true, 2.0, -3333333334.0},
      {"penalty,0.500,mape,0.900\n", true, 0.5, 0.9},
      {"penalty,0.500,mape", false, 0, 0},
      {"penalty,abc,mape,0.9", false, 0, 0},
      {"penalty,0.5,mape,", false, 0, 0},
      {"penalty,-1.000,mape,0.9", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = engines::enginefiles::ParseParamLine(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->setting, c.p);
      EXPECT_EQ(r->score, c.m);
    }
  }
}

class RidgeRun : public enginetest::EngineDir {
 protected:
  Data train = MakeData(60, {2, -1, 3}, 0, 0.01, 21);
  Data test = MakeData(20, {2, -1, 3}, 0, 0.01, 22);
  // The parameter file sits beside the model file, under the model key with "_.param" appended.
  std::string param() const { return Models() + "/sales_jsonrdg_.param"; }
  std::string model() const { return Models() + "/sales_jsonrdg"; }
  core::Rng rng{5};  // fixed draws, carried from run to run: the bounds below are this seed's
  engines::EngineOutcome Go(int runs) { return RunOn(train.x, train.y, test.x, test.y, runs); }
  engines::EngineOutcome RunOn(const Rows& x, const std::vector<double>& y, const Rows& xt,
                              const std::vector<double>& yt, int runs) {
    enginetest::Training t(x, y, xt, yt, Models(), runs);
    t.in.depvar = "Sales";
    // The fixture Rng is copied in and its advanced state copied back, so successive runs continue
    // one sequence instead of repeating the same draws.
    t.in.rng = rng;
    auto r = engines::ridgereg::Run(t.in);
    rng = t.in.rng;
    return r;
  }
};

TEST_F(RidgeRun, StoreAlphaReadParamsRoundTrip) {
  // storealpha writes both values rounded to three decimals (0.12345 to 0.123, 0.98765 to 0.988),
  // and readparams returns the rounded values.
  ASSERT_TRUE(engines::ridgereg::storealpha("sales_jsonrdg", 0.12345, 0.98765, Models()));
  EXPECT_EQ(Slurp(param()), "penalty,0.123,mape,0.988");
  auto r = engines::ridgereg::readparams("sales_jsonrdg", Models());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 0.123);
  EXPECT_EQ(r->second, 0.988);
}

TEST_F(RidgeRun, FirstTrainingWritesBothFilesAndTheyAgreeWithTheResult) {
  auto r = Go(3);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->pkey, "sales_jsonrdg");
  EXPECT_GT(r->mape, 0.9);
  auto remembered = engines::ridgereg::readparams("sales_jsonrdg", Models());
  ASSERT_TRUE(remembered);
  EXPECT_GE(remembered->first, 0.0);
  // With this seed, the remembered penalty lies in [0, 10.107).
  EXPECT_LT(remembered->first, 10.107);
  // The 0.0005 tolerance covers the three-decimal rounding of the stored score.
  EXPECT_NEAR(remembered->second, r->mape, 0.0005);
  auto coef = engines::ridgereg::readModel(model());
  ASSERT_TRUE(coef);
  // The model file holds the same coefficients that the result reports in ParamText form.
  EXPECT_EQ(engines::ridgereg::ParamText(*coef), r->params);
  // The stored coefficients predict like the model they came from.
  auto p = engines::ridgereg::PredictHyper(enginetest::Ask("sales_jsonrdg", "0.5,0.25,1", 0, Models(), "", "", 0).args);
  ASSERT_TRUE(p);
  // With no minmax and fromhyper 0, the prediction is the plain dot product of the inputs 0.5,
  // 0.25 and 1 with the stored coefficients.
  EXPECT_DOUBLE_EQ(*p, (*coef)[0] * 0.5 + (*coef)[1] * 0.25 + (*coef)[2] * 1);
}

// Coefficients of a direct fit at one penalty, used to write a stored model whose contents are
// known.
std::vector<double> FitAt(const Data& d, double penalty) {
  auto fit = Fit(d.x, d.y);
  fit.L2Penalty = penalty;
  EXPECT_EQ(fit.Regress(), 1);
  return std::vector<double>(fit.Coefficients.data(), fit.Coefficients.data() + fit.Coefficients.size());
}

TEST_F(RidgeRun, AStoredModelThatIsNotBeatenIsReportedWhole) {
  // The stored model is the fit at penalty 0.25; candidate 1 re-tries 0.25 and
  // ties with it, so the stored model stays, re-scored on the test rows.
  const auto c = FitAt(train, 0.25);
  ASSERT_TRUE(engines::ridgereg::writeProgram(c, model(), "sales_jsonrdg"));
  Spit(param(), "penalty,0.250,mape,0.100");
  const std::string sealed = Slurp(model());
  auto r = Go(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->params, engines::ridgereg::ParamText(c));
  const auto s = engines::ridgereg::predict(c, engines::ridgereg::ToMatrix(test.x), test.y, 0.8);
  // The reported mape is the mean of the three scores from predict on the test rows.
  EXPECT_EQ(r->mape, (s.mape + s.mapemean + s.mapestd) / 3);
  EXPECT_EQ(r->mapemean, s.mapemean);
  EXPECT_GT(r->mape, 0.9);
  // Both files stay byte for byte as they were, including the stored score of 0.100.
  EXPECT_EQ(Slurp(param()), "penalty,0.250,mape,0.100");
  EXPECT_EQ(Slurp(model()), sealed);
}

TEST_F(RidgeRun, StaleOrMissingStoredModelsDoNotWin) {
  // Each case leaves a stored model that the run must replace: coefficients far from the data, a
  // stored score above 1 or NaN, no model file, or a model with two coefficients for three inputs.
  struct Case {
    const char* name;
    std::vector<double> model;  // empty: no model file
    const char* param;
  } cases[] = {
      {"stale model", {-5, 1, -5}, "penalty,0.250,mape,0.990"},
      {"score above 1", FitAt(train, 0.25), "penalty,0.250,mape,5.000"},
      {"score not finite", FitAt(train, 0.25), "penalty,0.250,mape,nan"},
      {"no model", {}, "penalty,0.250,mape,0.990"},
      {"model of other inputs", {1, 2}, "penalty,0.250,mape,0.990"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Removed first so a model from the previous case does not carry over; the parameter file is
    // overwritten in every case.
    std::filesystem::remove(model());
    if (!k.model.empty()) {
      ASSERT_TRUE(engines::ridgereg::writeProgram(k.model, model(), "sales_jsonrdg"));
    }
    Spit(param(), k.param);
    auto r = Go(8);
    ASSERT_TRUE(r);
    EXPECT_GT(r->mape, 0.9);
    auto coef = engines::ridgereg::readModel(model());
    ASSERT_TRUE(coef);
    // Whatever won, the model file and the remembered score match what the run reported.
    EXPECT_EQ(engines::ridgereg::ParamText(*coef), r->params);
    auto remembered = engines::ridgereg::readparams("sales_jsonrdg", Models());
    ASSERT_TRUE(remembered);
    EXPECT_NEAR(remembered->second, r->mape, 0.0005);
  }
}

TEST_F(RidgeRun, MalformedParameterFileIsAFirstTraining) {
  // Each malformed line is handled as if no parameters were remembered: the run succeeds and
  // writes both files anew.
  for (const char* bad : {"penalty,0.5", "garbage", "penalty,x,mape,y"}) {
    Spit(param(), bad);
    auto r = Go(1);
    ASSERT_TRUE(r) << bad;
    auto remembered = engines::ridgereg::readparams("sales_jsonrdg", Models());
    ASSERT_TRUE(remembered) << bad;
    EXPECT_NEAR(remembered->second, r->mape, 0.0005);
    EXPECT_TRUE(Exists(model()));
  }
}

TEST_F(RidgeRun, ConstantPredictionsWriteNothing) {
  // Identical test rows make every prediction the same. The run then reports a score at or below
  // -9999999999/3 and writes no files.
  for (auto& row : test.x) row = {0.5, 0.5, 0.5};
  auto r = Go(2);
  ASSERT_TRUE(r);
  EXPECT_LE(r->mape, -9999999999.0 / 3);
  EXPECT_FALSE(Exists(param()));
  EXPECT_FALSE(Exists(model()));
}

TEST_F(RidgeRun, InputsRunCannotUseAreOrderlyErrors) {
  struct Case {
    Rows x;
    std::vector<double> y;
    Rows xt;
    std::vector<double> yt;
    int runs;
    const char* error;
  };
  // Each input fails before any model is written, with mapemean -1 and a message ending in " -
  // rdg"; the last case gives test rows two columns against three.
  const Case cases[] = {
      {train.x, train.y, test.x, test.y, 0, "Error: modelruns must be at least 1 - rdg"},
      {{}, {}, test.x, test.y, 2, "Error: No training rows - rdg"},
      {train.x, train.y, {}, {}, 2, "Error: No test rows - rdg"},
      {train.x, {1, 2, 3}, test.x, test.y, 2, "Error: Fewer targets than training rows - rdg"},
      {train.x, train.y, {{0.1, 0.2}}, {1}, 2, "Error: Test rows do not have the training rows' column count - rdg"},
  };
  for (const auto& c : cases) {
    auto r = RunOn(c.x, c.y, c.xt, c.yt, c.runs);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().mapemean, -1);
  }
  EXPECT_FALSE(Exists(model()));
}

TEST_F(RidgeRun, PredictHyperPaths) {
  // The stored model has coefficients 2 and -1, so every expected value below is 2a − b of the
  // possibly scaled inputs.
  ASSERT_TRUE(engines::ridgereg::writeProgram(std::vector<double>{2, -1}, model(), "sales_jsonrdg"));
  struct Case {
    const char* input;
    const char* minmax;
    const char* transform;
    int fromhyper;
    double want;
  };
  const Case cases[] = {
      {"3,4", "", "", 0, 2.0},
      {"3,x", "", "", 0, 6.0},                 // not a number counts as 0
      {"1", "", "", 0, 2.0},                   // fewer inputs use the leading coefficients
      {"5,10", "0:10,0:20", "", 1, 0.5},       // 2*0.5 - 1*0.5
      {"5,10", "0:10,0:20", "", 0, 0.0},       // scaling only from a request
      {"5,10", "0:10,0:20", "minmax-LOG", 1, 2 * std::log(0.5) - std::log(0.5)},
  };
  // With fromhyper 1, minmax "0:10,0:20" scales 5 and 10 both to 0.5; minmax-LOG then takes the
  // log of each scaled input before the dot product.
  for (const auto& c : cases) {
    auto p = engines::ridgereg::PredictHyper(enginetest::Ask("sales_jsonrdg", c.input, 0, Models(), c.minmax, c.transform, c.fromhyper).args);
    ASSERT_TRUE(p) << c.input;
    EXPECT_NEAR(*p, c.want, 1e-12) << c.input;
  }
  EXPECT_FALSE(engines::ridgereg::PredictHyper(enginetest::Ask("sales_jsonrdg", "1,2,3", 0, Models(), "", "", 0).args));  // surplus input
  EXPECT_FALSE(engines::ridgereg::PredictHyper(enginetest::Ask("sales_jsonrdg", "1,2", 1, Models(), "", "", 0).args));    // no deploy copy
  // An empty path yields no model.
  EXPECT_FALSE(engines::ridgereg::readModel(""));
  // A file that is not a sealed envelope fails to load, so the prediction fails too.
  Spit(model(), "not sealed");
  EXPECT_FALSE(engines::ridgereg::PredictHyper(enginetest::Ask("sales_jsonrdg", "1,2", 0, Models(), "", "", 0).args));
}

}  // namespace
