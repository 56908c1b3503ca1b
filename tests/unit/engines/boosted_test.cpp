/*
 * Tests the boosted engine: the parameter line that ParamLine writes and ParseParamLine checks,
 * the bounds Draw keeps, and full trainings through Run. The parameter line holds a drawn setting
 * and a score. Trainings happen in a models folder supplied by EngineDir. A training stores a
 * model file and a .param file holding its setting and the score it reports as mape. A later
 * training re-scores the stored model on the new rows rather than trusting the remembered score,
 * and treats a .param file without its model as a first training.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/atomic_file.hpp"
#include "engines/boosted/boosted.hpp"
#include "engines/engine_dir.hpp"

namespace {

using testfiles::Slurp;
using testfiles::Spit;

using engines::boosted::Drawn;

TEST(BoostedParams, LineRoundTripsAndBadLinesAreAFirstTraining) {
  const Drawn d{4, 0.125, 0.75, 2.5};
  // ParseParamLine returns the setting as first and the score as second.
  auto back = engines::boosted::ParseParamLine(engines::boosted::ParamLine(d, 0.875));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first.depth, 4);
  EXPECT_DOUBLE_EQ(back->first.eta, 0.125);
  EXPECT_DOUBLE_EQ(back->first.subsample, 0.75);
  EXPECT_DOUBLE_EQ(back->first.minchildweight, 2.5);
  EXPECT_DOUBLE_EQ(back->second, 0.875);
  // ParseParamLine accepts only the fixed name order with a score in range and values inside
  // Draw's bounds; each line below breaks one rule.
  for (std::string_view bad : {
           "", "depth,4,eta,0.1,subsample,0.8,minchildweight,2,mape",               // a member short
           "depth,4,eta,0.1,subsample,0.8,minchildweight,2,mape,5.000",             // score above 1
           "depth,4,eta,0.1,subsample,0.8,minchildweight,2,mape,inf",               // not finite
           "depth,4,eta,0.1,subsample,0.8,minchildweight,2,mape,nan",
           "depth,40,eta,0.1,subsample,0.8,minchildweight,2,mape,0.5",              // outside the draw bounds
           "depth,4.5,eta,0.1,subsample,0.8,minchildweight,2,mape,0.5",
           "depth,4,eta,0,subsample,0.8,minchildweight,2,mape,0.5",
           "eta,4,depth,0.1,subsample,0.8,minchildweight,2,mape,0.5",               // names swapped
           "penalty,0.100,mape,0.500",                                              // another kind's file
       })
    EXPECT_FALSE(engines::boosted::ParseParamLine(bad)) << bad;
  // For this setting, the settings text holds no comma.
  EXPECT_EQ(engines::boosted::SettingsText(d, 37).find(','), std::string::npos);
}

TEST(BoostedParams, DrawsStayInsideTheBounds) {
  core::Rng state(5);
  // Each member of edge sits on its upper bound, so draws made around it must still stay inside.
  const Drawn edge{8, 0.3, 1.0, 10.0};
  for (int i = 0; i < 2000; ++i) {
    // Without a remembered setting Draw draws freely; with edge it draws around it. Every draw
    // must also pass the ParamLine round trip.
    for (const Drawn& d : {engines::boosted::Draw(std::nullopt, state), engines::boosted::Draw(edge, state)}) {
      ASSERT_GE(d.depth, 2);
      ASSERT_LE(d.depth, 8);
      ASSERT_GE(d.eta, 0.02);
      ASSERT_LE(d.eta, 0.3);
      ASSERT_GE(d.subsample, 0.5);
      ASSERT_LE(d.subsample, 1.0);
      ASSERT_GE(d.minchildweight, 1.0);
      ASSERT_LE(d.minchildweight, 10.0);
      ASSERT_TRUE(engines::boosted::ParseParamLine(engines::boosted::ParamLine(d, 0.5)));
    }
  }
}

class BoostedRun : public enginetest::EngineDir {
 protected:
  // Each call takes the next seed, so trainings within one test draw different candidates.
  engines::EngineOutcome Train(const enginetest::Data& train, const enginetest::Data& test) {
    return engines::boosted::Run(enginetest::Training(train.x, train.y, test.x, test.y, Models(), 3, seed_++).in);
  }
  // Both files are named after the key sales_jsonxgb inside the models folder.
  std::string Param() const { return Models() + "/sales_jsonxgb_.param"; }
  std::string Model() const { return Models() + "/sales_jsonxgb"; }
  std::uint64_t seed_ = 1;
};

TEST_F(BoostedRun, StoresTheModelAndPredictsItsTestRows) {
  // Training and test sets share every argument but the last, so both follow one rule.
  const auto train = enginetest::MakeData(200, {3, -2, 5}, 1, 0.05, 1);
  const auto test = enginetest::MakeData(50, {3, -2, 5}, 1, 0.05, 2);
  const auto r = Train(train, test);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->pkey, "sales_jsonxgb");
  EXPECT_GT(r->mape, 0.8);
  ASSERT_TRUE(std::filesystem::exists(Model()));
  auto remembered = engines::boosted::ParseParamLine(Slurp(Param()));
  ASSERT_TRUE(remembered);
  // The score written to the .param file is the one the run reported.
  EXPECT_NEAR(remembered->second, r->mape, 1e-6);
  // The stored model, loaded by its key from the models folder, must predict the first test row
  // within 1.5 of its target.
  auto p = engines::boosted::PredictEngine({.pk = r->pkey, .row = test.x[0], .usedeploy = 0, .filepathtomodels = Models(),
                                   .minmax = "", .transformtype = "", .fromhyper = 0});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_NEAR(*p, test.y[0], 1.5);
}

TEST_F(BoostedRun, ARememberedScoreCountsOnlyForAStoredModelThatFitsTheData) {
  const auto train = enginetest::MakeData(200, {3, -2, 5}, 1, 0.05, 1);
  const auto test = enginetest::MakeData(50, {3, -2, 5}, 1, 0.05, 2);
  ASSERT_TRUE(Train(train, test));
  const auto line = Slurp(Param());
  auto remembered = engines::boosted::ParseParamLine(line);
  ASSERT_TRUE(remembered);

  // A parameter file claiming a near-perfect score: the stored model is scored
  // again, and a new target makes it lose to the new candidates.
  ASSERT_TRUE(core::WriteFileAtomic(Param(), engines::boosted::ParamLine(remembered->first, 0.999), 0666));
  // The second data set follows other coefficients, so the stored model scores badly on it and a
  // new candidate wins. The model file must change, and the .param file takes the new score
  // instead of the claimed 0.999.
  const auto train2 = enginetest::MakeData(200, {-4, 6, 1}, 3, 0.05, 3);
  const auto test2 = enginetest::MakeData(50, {-4, 6, 1}, 3, 0.05, 4);
  const std::string before = Slurp(Model());
  const auto r = Train(train2, test2);
  ASSERT_TRUE(r);
  EXPECT_LT(r->mape, 0.999);
  EXPECT_NE(Slurp(Model()), before);  // replaced by a model of the new data
  EXPECT_NEAR(engines::boosted::ParseParamLine(Slurp(Param()))->second, r->mape, 1e-6);

  // The parameter file without its model: a first training, which writes both.
  std::filesystem::remove(Model());
  const auto again = Train(train2, test2);
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::filesystem::exists(Model()));
  // The models folder keeps only the .param file here, yet the result is a fresh search that
  // scores well and writes a model.
  EXPECT_GT(again->mape, 0.8);
}

}  // namespace
