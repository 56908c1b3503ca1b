#include "engines/program/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/numfmt.hpp"
#include "engines/engine_dir.hpp"
#include "store/envelope.hpp"

namespace {

using enginetest::EngineDir;

// A configuration a test controls (the stored form keeps no generator).
xgp::GPConfig Known() {
  xgp::GPConfig c;
  c.LossMetric = metrics::MSE();
  c.ParsimonyCoeff = 0.00001;
  c.PolishBest = true;
  c.Funcs = "add,sub,mul,div";
  c.ConstMin = -5;
  c.ConstMax = 5;
  c.PConst = 0.25;
  c.PFull = 0.5;
  c.PLeaf = 0.3;
  c.MinHeight = 2;
  c.MaxHeight = 5;
  c.NPopulations = 1;
  c.NIndividuals = 40;
  c.NGenerations = 15;
  c.PHoistMutation = 0.1;
  c.PSubtreeMutation = 0.3;
  c.PPointMutation = 0.2;
  c.PointMutationRate = 0.25;
  c.PSubtreeCrossover = 0.4;
  return c;
}

constexpr const char* kKnownJson =
    R"({"LossMetric":null,"EvalMetric":null,"ParsimonyCoeff":0.00001,"PolishBest":true,"Funcs":"add,sub,mul,div",)"
    R"("ConstMin":-5,"ConstMax":5,"PConst":0.25,"PFull":0.5,"PLeaf":0.3,"MinHeight":2,"MaxHeight":5,)"
    R"("NPopulations":1,"NIndividuals":40,"NGenerations":15,"PHoistMutation":0.1,"PSubtreeMutation":0.3,)"
    R"("PPointMutation":0.2,"PointMutationRate":0.25,"PSubtreeCrossover":0.4,"RNG":null})";

xgp::Program ProgramOf(const std::string& tree) {
  auto p = xgp::Program::UnmarshalJSON(R"({"op":)" + tree + R"(,"loss_metric":"mse"})");
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return *p;
}

// x0*2 + x1 in its serial form.
const std::string kTwiceX0PlusX1 =
    R"({"type":"func","value":"add","operands":[{"type":"func","value":"mul","operands":[)"
    R"({"type":"var","value":"0","operands":[]},{"type":"const","value":"2","operands":[]}]},)"
    R"({"type":"var","value":"1","operands":[]}]})";
const std::string kSum3 =
    R"({"type":"func","value":"add","operands":[{"type":"func","value":"add","operands":[)"
    R"({"type":"var","value":"0","operands":[]},{"type":"var","value":"1","operands":[]}]},)"
    R"({"type":"var","value":"2","operands":[]}]})";
const std::string kX0 = R"({"type":"var","value":"0","operands":[]})";

std::string Pass() { return *encryption::ModelPassphrase(); }

// A tree of `levels` nested cos() around x0.
std::string Nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"type":"func","value":"cos","operands":[)";
  s += kX0;
  for (int i = 0; i < levels; ++i) s += "]}";
  return s;
}

class GpEngine : public EngineDir {
 protected:
  void Seal(const std::string& name, const std::string& json) {
    ASSERT_TRUE(encryption::EncryptFile(Models() + "/" + name, json, Pass()));
  }
};

// ---- parameter file ----------------------------------------------------------

TEST_F(GpEngine, ParamFileIsWrittenExactlyAndReadsBack) {
  ASSERT_TRUE(xgp::storeparams(Known(), "sales_jsongp", 0.85674, Models()));
  EXPECT_EQ(Slurp(Models() + "/sales_jsongp_.param"), std::string("mape,0.857\n") + kKnownJson);

  auto back = xgp::readparams("sales_jsongp", Models());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_DOUBLE_EQ(back->score, 0.857);
  ASSERT_TRUE(back->config.LossMetric);
  EXPECT_EQ(back->config.LossMetric->String(), "mse");
  EXPECT_FALSE(back->config.EvalMetric);
  EXPECT_FALSE(back->config.RNG);
  // Everything else survives: the re-encoded form is identical.
  xgp::GPConfig again = back->config;
  again.LossMetric = nullptr;
  EXPECT_EQ(*xgp::ConfigJSON(again), kKnownJson);
}

TEST_F(GpEngine, ParamFileWithANumberJsonCannotHoldIsNotWritten) {
  xgp::GPConfig c = Known();
  c.PConst = std::numeric_limits<double>::quiet_NaN();
  auto r = xgp::storeparams(c, "bad_jsongp", 0.5, Models());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "json: unsupported value: NaN");
  EXPECT_FALSE(Exists(Models() + "/bad_jsongp_.param"));
}

TEST_F(GpEngine, MalformedOrShortParamFiles) {
  const std::string cfg = kKnownJson;
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    bool ok;
    double score;
    const char* error;
  } cases[] = {
      {"missing", "", false, 0, nullptr},
      {"one line", "mape,0.500", false, 0, "Error: Empty model parameters"},
      {"config then newline", "mape,0.500\n" + cfg + "\n", false, 0, "Error: Empty model parameters"},
      {"no comma", "mape 0.500\n" + cfg, false, 0, "Error: No stored score in model parameters"},
      {"score not a number", "mape,abc\n" + cfg, true, 0, nullptr},
      {"score nan", "mape,nan\n" + cfg, true, 0, nullptr},
      {"spaces and extra lines", "  mape,0.250  \nignored\n" + cfg, true, 0.25, nullptr},
      {"20,000 levels deep", "mape,0.500\n" + std::string(20000, '[') + std::string(20000, ']'), false, 0,
       "Error: Model parameters nest deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("k") + std::to_string(&c - cases) + "_jsongp";
    if (!c.text.empty()) Put(Models() + "/" + key + "_.param", c.text);
    auto r = xgp::readparams(key, Models());
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->score, c.score);
      EXPECT_EQ(r->config.NIndividuals, 40u);
    } else if (c.error) {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(GpConfigJson, WrongTypesAndMissingMembersStayZero) {
  const xgp::GPConfig c =
      xgp::ConfigFromJSON(R"({"Funcs":7,"NIndividuals":-3,"NGenerations":2.5,"MaxHeight":4,"PConst":0.5})");
  EXPECT_EQ(c.Funcs, "");
  EXPECT_EQ(c.NIndividuals, 0u);
  EXPECT_EQ(c.NGenerations, 0u);
  EXPECT_EQ(c.MaxHeight, 4u);
  EXPECT_EQ(c.PConst, 0.5);
  ASSERT_TRUE(c.LossMetric);
  const xgp::GPConfig garbage = xgp::ConfigFromJSON("not json");
  EXPECT_EQ(garbage.NIndividuals, 0u);
  EXPECT_TRUE(garbage.LossMetric);
}

// ---- model file ----------------------------------------------------------------

TEST_F(GpEngine, ProgramRoundTripsThroughTheEnvelope) {
  const xgp::Program p = ProgramOf(kTwiceX0PlusX1);
  const std::string path = Models() + "/sales_jsongp";
  ASSERT_TRUE(xgp::writeProgram(p, path, "sales_jsongp"));

  const std::string plain = R"({"flavor":"vanilla","model":{"op":)" + kTwiceX0PlusX1 + R"(,"loss_metric":"mse"}})";
  EXPECT_EQ(Slurp(path).size(), plain.size() + encryption::kOverhead);
  EXPECT_EQ(*encryption::DecryptFile(path, Pass()), plain);

  auto m = xgp::readModel(path);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Flavor, "vanilla");
  ASSERT_TRUE(m->Vanilla);
  EXPECT_EQ(m->String(), p.String());
}

TEST_F(GpEngine, ProgramWithANonFiniteConstantIsNotWritten) {
  const xgp::Program p = ProgramOf(R"({"type":"const","value":"1","operands":[]})");
  xgp::Program inf = p;
  inf.Op = op::SetConsts(p.Op, std::vector<double>{std::numeric_limits<double>::infinity()});
  auto r = xgp::writeProgram(inf, Models() + "/inf_jsongp", "inf_jsongp");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "json: unsupported value: +Inf");
  EXPECT_FALSE(Exists(Models() + "/inf_jsongp"));
}

TEST_F(GpEngine, ReadModelFlavoursAndBrokenFiles) {
  const std::string gb = R"({"n_rounds":1,"learning_rate":0.5,"loss_metric":"mse","programs":[{"op":)" + kX0 +
                         R"(,"loss_metric":"mse"}],"steps":[2],"y_mean":10})";
  struct Case {
    const char* name;
    std::string plain;
    bool sealed;
    bool ok;
    const char* flavor;  // expected flavour of a non-empty model, or null for an empty one
  } cases[] = {
      {"boosting in a gp file", R"({"flavor":"boosting","model":)" + gb + "}", true, true, "boosting"},
      {"other flavour", R"({"flavor":"other","model":{}})", true, true, nullptr},
      {"model that does not parse", R"({"flavor":"vanilla","model":{"op":{"type":"func","value":"nope"}}})", true,
       true, nullptr},
      {"no flavor", R"({"model":{}})", true, false, nullptr},
      {"no model", R"({"flavor":"vanilla"})", true, false, nullptr},
      {"flavor not a string", R"({"flavor":1,"model":{}})", true, false, nullptr},
      {"not json", "{{{", true, false, nullptr},
      {"not sealed", R"({"flavor":"vanilla","model":{}})", false, false, nullptr},
      // Validly sealed but 20,000 levels deep: refused, never walked.
      {"deeply nested", R"({"flavor":"vanilla","model":{"op":)" + Nested(20000) + R"(,"loss_metric":"mse"}})", true,
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "m" + std::to_string(&c - cases) + "_jsongp";
    if (c.sealed)
      Seal(name, c.plain);
    else
      Put(Models() + "/" + name, c.plain);
    auto m = xgp::readModel(Models() + "/" + name);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m->empty(), c.flavor == nullptr);
    if (c.flavor) {
      EXPECT_EQ(m->Flavor, c.flavor);
    }
  }
  EXPECT_FALSE(xgp::readModel(Models() + "/absent_jsongp"));
}

// ---- prediction ------------------------------------------------------------------

TEST_F(GpEngine, PredictsOneRowFromAStoredModel) {
  ASSERT_TRUE(xgp::writeProgram(ProgramOf(kTwiceX0PlusX1), Models() + "/a_jsongp", "a_jsongp"));
  ASSERT_TRUE(xgp::writeProgram(ProgramOf(kSum3), Models() + "/s_jsongp", "s_jsongp"));
  std::filesystem::create_directories(Models() + "/deploy");
  ASSERT_TRUE(xgp::writeProgram(ProgramOf(kX0), Models() + "/deploy/a_jsongp", "a_jsongp"));
  Seal("b_jsongb", R"({"flavor":"boosting","model":{"n_rounds":1,"learning_rate":0.5,"loss_metric":"mse",)"
                   R"("programs":[{"op":)" + kX0 + R"(,"loss_metric":"mse"}],"steps":[2],"y_mean":10}})");

  struct Case {
    const char* name;
    std::string pk;
    std::string input;
    long long deploy;
    std::string minmax, transform;
    int fromhyper;
    double want;
  } cases[] = {
      {"plain", "a_jsongp", "3,4", 0, "", "", 0, 10},
      {"unparsable piece is 0", "s_jsongp", "1,abc,3", 0, "", "", 0, 4},
      {"deploy folder", "a_jsongp", "3,4", 1, "", "", 0, 3},
      {"boosting", "b_jsongb", "3", 0, "", "", 0, 7},
      {"scaled", "a_jsongp", "5,10", 0, "0:10,0:20", "", 1, 1.5},
      {"scaling only from a request", "a_jsongp", "5,10", 0, "0:10,0:20", "", 0, 20},
      {"log of scaled values", "a_jsongp", "10,20", 0, "0:10,0:20", "MinMax-LOG", 1, 0},
      {"transform needs two parts", "a_jsongp", "10,20", 0, "0:10,0:20", "a-b-log", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = xgp::Predict(c.pk, c.input, c.deploy, Models(), c.minmax, c.transform, c.fromhyper);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_DOUBLE_EQ(*r, c.want);
  }
}

TEST_F(GpEngine, PredictFailures) {
  ASSERT_TRUE(xgp::writeProgram(ProgramOf(kTwiceX0PlusX1), Models() + "/a_jsongp", "a_jsongp"));
  Seal("o_jsongp", R"({"flavor":"other","model":{}})");

  // A scaled 0 has no logarithm: no columns are left.
  auto log0 = xgp::Predict("a_jsongp", "0,5", 0, Models(), "0:10,0:20", "minmax-log", 1);
  ASSERT_FALSE(log0);
  EXPECT_EQ(log0.error().message, "Program.go Length of X is < 1");

  auto empty = xgp::Predict("o_jsongp", "1,2", 0, Models(), "", "", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, -1);

  EXPECT_FALSE(xgp::Predict("missing_jsongp", "1,2", 0, Models(), "", "", 0));

  Seal("deep_jsongp", R"({"flavor":"vanilla","model":{"op":)" + Nested(20000) + R"(,"loss_metric":"mse"}})");
  auto deep = xgp::Predict("deep_jsongp", "1,2", 0, Models(), "", "", 0);
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("nests deeper than 256 levels"), std::string::npos) << deep.error().message;
}

TEST_F(GpEngine, PredictSeesARewrittenModel) {
  const std::string path = Models() + "/a_jsongp";
  ASSERT_TRUE(xgp::writeProgram(ProgramOf(kTwiceX0PlusX1), path, "a_jsongp"));
  EXPECT_EQ(*xgp::Predict("a_jsongp", "3,4", 0, Models(), "", "", 0), 10);
  EXPECT_EQ(*xgp::Predict("a_jsongp", "3,4", 0, Models(), "", "", 0), 10);
  ASSERT_TRUE(xgp::writeProgram(ProgramOf(kX0), path, "a_jsongp"));
  EXPECT_EQ(*xgp::Predict("a_jsongp", "3,4", 0, Models(), "", "", 0), 3);
}

// ---- training ------------------------------------------------------------------

struct Data {
  xgp::Cols x, xtest;
  std::vector<double> y, ytest;
};

// y = 1 + x0 + 2*x1 on inputs in [0, 1], no noise.
Data Noiseless(std::size_t rows) {
  std::mt19937_64 g(7);
  std::uniform_real_distribution<double> u(0, 1);
  Data d;
  d.x.assign(2, {});
  d.xtest.assign(2, {});
  for (std::size_t i = 0; i < rows; ++i) {
    const double a = u(g), b = u(g);
    const bool test = i % 4 == 3;
    (test ? d.xtest : d.x)[0].push_back(a);
    (test ? d.xtest : d.x)[1].push_back(b);
    (test ? d.ytest : d.y).push_back(1 + a + 2 * b);
  }
  return d;
}

xgp::RunOutcome RunOn(const Data& d, const std::string& folder, int runs) {
  return xgp::Run(d.x, d.y, d.xtest, d.ytest, "/data/sales.csv", "Sales", runs, runs, 0, 0.8, folder);
}

TEST_F(GpEngine, RunStoresTheBestProgramAndKeepsBetterStoredOnes) {
  const Data d = Noiseless(160);
  // A stored configuration of known size with a score any run beats.
  Put(Models() + "/sales_jsongp_.param", std::string("mape,-1000000.000\n") + kKnownJson);
  const xgp::RunOutcome first = RunOn(d, Models(), 3);
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(first.pkey, "sales_jsongp");
  EXPECT_EQ(first.runsdone, 3);
  ASSERT_EQ(first.runs.size(), 3u);
  EXPECT_GE(first.runs[0].mape, first.runs[1].mape);
  EXPECT_GE(first.runs[1].mape, first.runs[2].mape);
  EXPECT_EQ(first.score, first.runs[0].mape);
  EXPECT_GT(first.score, 0.5);
  EXPECT_LE(first.score, 1.0);

  const std::string model = Models() + "/sales_jsongp";
  auto stored = xgp::readModel(model);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->String(), first.program);
  const std::string param = Slurp(Models() + "/sales_jsongp_.param");
  EXPECT_EQ(param.substr(0, param.find('\n')), "mape," + core::FormatFixed(first.score, 3));

  // Stored score higher than anything a run reaches: nothing is written, the
  // stored score and program come back.
  const std::string config = param.substr(param.find('\n') + 1);
  Put(Models() + "/sales_jsongp_.param", "mape,5.000\n" + config);
  const std::string sealed = Slurp(model);
  const xgp::RunOutcome second = RunOn(d, Models(), 1);
  ASSERT_FALSE(second.error) << *second.error;
  EXPECT_EQ(second.score, 5.0);
  EXPECT_EQ(second.program, first.program);
  EXPECT_EQ(Slurp(model), sealed);
  EXPECT_EQ(Slurp(Models() + "/sales_jsongp_.param"), "mape,5.000\n" + config);
}

TEST_F(GpEngine, RejectedConfigurationsAreNotTrained) {
  const Data d = Noiseless(40);
  struct Case {
    const char* name;
    std::string config;
  } cases[] = {
      {"unknown function", R"({"Funcs":"add,nope","NPopulations":1,"NIndividuals":20,"NGenerations":5,"MaxHeight":3})"},
      {"no individuals", R"({"Funcs":"add","NPopulations":1,"NIndividuals":0,"NGenerations":5,"MaxHeight":3})"},
      {"trees too tall", R"({"Funcs":"add","NPopulations":1,"NIndividuals":20,"NGenerations":5,"MaxHeight":40})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = Models() + "/" + std::to_string(&c - cases);
    std::filesystem::create_directories(folder);
    Put(folder + "/sales_jsongp_.param", "mape,-1000000000000.000\n" + c.config);
    const xgp::RunOutcome r = RunOn(d, folder, 1);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_FALSE(r.runs[0].model);
    EXPECT_DOUBLE_EQ(r.runs[0].mape, (xgp::kNoModel - 2) / 3);
    EXPECT_LE(r.score, xgp::kBad99);
    EXPECT_EQ(r.program, "");
    EXPECT_FALSE(Exists(folder + "/sales_jsongp"));
  }
}

TEST_F(GpEngine, ARunWithoutAnyProgramIsNeverStored) {
  // Every input is NaN in the first row: each program that reads an input
  // fails while the first population is scored, so no run holds a program.
  Data d = Noiseless(40);
  for (auto& col : d.x) col[0] = std::numeric_limits<double>::quiet_NaN();
  // A first line without "," names no score: a first training (with a stored
  // score, the stored model would be kept and no error reported).
  Put(Models() + "/sales_jsongp_.param", std::string("x\n") + kKnownJson);
  const xgp::RunOutcome r = RunOn(d, Models(), 1);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, "Error: No program found - xgp");
  EXPECT_FALSE(Exists(Models() + "/sales_jsongp"));
}

TEST_F(GpEngine, RunRejectsNoRunsAndMismatchedColumns) {
  const Data d = Noiseless(40);
  EXPECT_TRUE(RunOn(d, Models(), 0).error);
  Data bad = d;
  bad.xtest.pop_back();
  EXPECT_TRUE(RunOn(bad, Models(), 1).error);
}

}  // namespace
