/*
 * Tests predict::Answer with a kind whose prediction is its first input, so each post-processing
 * step can be read off directly. Those steps are rounding to three decimals, the plausibility
 * check against the target's mean and std for regressions, the clamp for classifiers, and passing
 * through errors. It also checks how KindFor resolves model keys, and how ReadInputs parses
 * inputdata and minmax and words its errors. SetLimits changes a shared setting, so the test that
 * turns the check off restores the defaults before it ends.
 */
#include "predict/predict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/limits.hpp"

namespace {

// A kind whose prediction is the first input, or an error for an empty row.
core::Result<double> FirstInput(const engines::PredictArgs& a) {
  if (a.row.empty()) return core::Fail("no inputs");
  return a.row[0];
}

engines::Kind Kind(bool classifier) {
  engines::Kind k;
  k.name = "test";
  k.classifier = classifier;
  k.predict = &FirstInput;
  return k;
}

double Ask(const engines::Kind& k, double input, double ymean = 10, double ystd = 2) {
  const double row[] = {input};
  engines::PredictArgs a;
  a.pk = "m_jsontest";
  a.row = row;
  auto r = predict::Answer(k, a, ymean, ystd);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::nan("");
}

TEST(PredictService, RegressionRoundsThenChecks) {
  const engines::Kind k = Kind(false);
  // y mean 10, y std 2: low 7.6, high 12.4; within 10 % of a bound passes.
  EXPECT_EQ(Ask(k, 9.12345), 9.123);
  EXPECT_EQ(Ask(k, 6.9), 6.9);
  EXPECT_EQ(Ask(k, 13.5), 13.5);
  // 6.8 lies below 7.6 × 0.9 = 6.84 and 30 lies above 12.4 × 1.1 = 13.64, so both are replaced by
  // the mean 10. 6.9 and 13.5 fall inside.
  EXPECT_EQ(Ask(k, 6.8), 10);
  EXPECT_EQ(Ask(k, 30), 10);
  EXPECT_EQ(Ask(k, 5, -999, -999), -999);  // statistics not read
}

TEST(PredictService, PlausibilityCheckOffKeepsTheModelsPrediction) {
  const engines::Kind k = Kind(false);
  core::Limits off;
  off.plausibility_check = false;
  core::SetLimits(off);
  // With the check off, out-of-range predictions pass through, still rounded to three decimals.
  EXPECT_EQ(Ask(k, 30), 30);
  EXPECT_EQ(Ask(k, 6.8), 6.8);
  EXPECT_EQ(Ask(k, -40.12345), -40.123);
  EXPECT_EQ(Ask(k, 5, -999, -999), -999);  // statistics not read: still -999
  EXPECT_EQ(Ask(Kind(true), 1.0006), 0.5);  // the classifier's clamp is not a plausibility check
  // Restores the default limits so later tests see the check on again.
  core::SetLimits(core::Limits{});
  EXPECT_EQ(Ask(k, 30), 10);
}

TEST(PredictService, ClassifierClampsAfterRounding) {
  const engines::Kind k = Kind(true);
  EXPECT_EQ(Ask(k, 0.4567), 0.457);
  // The clamp applies after rounding. 1.0004 rounds to 1.000 and stays, while 1.0006 rounds to
  // 1.001, falls outside 0 to 1 and becomes 0.5, as does −0.2.
  EXPECT_EQ(Ask(k, 1.0004), 1);
  EXPECT_EQ(Ask(k, 1.0006), 0.5);
  EXPECT_EQ(Ask(k, -0.2), 0.5);
}

TEST(PredictService, KindErrorsPassThrough) {
  const engines::Kind k = Kind(false);
  engines::PredictArgs a;
  // With no row given, the kind's own error message comes back unchanged.
  auto r = predict::Answer(k, a, 10, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no inputs");
  // Keys with two _json segments resolve to the first segment's kind on both paths; a key that
  // ends at _json resolves to none.
  EXPECT_EQ(predict::KindFor(predict::Path::Hyperpredict, "x_jsonlgt_jsonlrg")->name, "lgt");
  EXPECT_EQ(predict::KindFor(predict::Path::Optimizer, "x_jsonrdg_jsonlrg")->name, "ridge");
  EXPECT_EQ(predict::KindFor(predict::Path::Optimizer, "x_json"), nullptr);
}

// A request's input row against the model: the values read, or an error that
// names what is wrong.
TEST(PredictService, ReadInputsChecksValuesAndPairs) {
  // ninputs 0 accepts any count of values, though not an empty list. Spaces and tabs around values
  // and pairs are ignored. minmax must have one pair per value, each with exactly one colon and
  // finite numbers on both sides. Error messages count values and pairs from 1.
  const struct {
    const char* inputdata;
    std::size_t ninputs;
    const char* minmax;
    std::vector<double> want;  // empty: an error holding `error`
    const char* error;
  } cases[] = {
      {"1,2.5", 2, "", {1, 2.5}, ""},
      {" 1 ,\t-2e3", 0, "0:10, 1 : 5 ", {1, -2000}, ""},
      {"1,2", 3, "", {}, "inputdata holds 2 values but the model m_jsonlrg takes 3 inputs"},
      {"", 0, "", {}, "inputdata is empty; the model m_jsonlrg needs its input values"},
      {"1,x", 2, "", {}, "inputdata value 2 (\"x\") is not a finite number"},
      {"1,inf", 2, "", {}, "inputdata value 2 (\"inf\") is not a finite number"},
      {"1,2", 2, "0:1", {}, "minmax holds 1 min:max pairs but inputdata holds 2 values"},
      {"1,2", 2, "0:1,2", {}, "minmax pair 2 (\"2\") is not min:max"},
      {"1,2", 2, "0:1:2,3:4", {}, "minmax pair 1 (\"0:1:2\") is not min:max"},
      {"1,2", 2, "0:1,:4", {}, "minmax pair 2 (\":4\") is not min:max"},
      {"1,2", 2, "0:nan,3:4", {}, "minmax pair 1 (\"0:nan\") is not min:max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.inputdata) + " | " + c.minmax);
    auto r = predict::ReadInputs(c.inputdata, c.ninputs, c.minmax, "m_jsonlrg");
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
