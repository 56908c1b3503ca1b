/*
 * Exercises the engine for evolved expression-tree programs (engines::xgp) through its two files,
 * prediction and training, all inside the fixture's Models() folder. The parameter file
 * "<key>_.param" holds a "metric,score" line followed by the configuration JSON, and the model
 * file "<key>" is a sealed envelope around {"flavor":...,"model":...}. Predict opens the model
 * named by the key in a request, optionally scales and log-transforms the row, and evaluates it.
 * Run trains on column data and then writes or keeps both files. It keeps the stored pair when the
 * stored configuration passes CheckStoredConfig, and trains from a fresh configuration when it
 * does not. Training tests capture stdout so that the per-run score lines can be compared with the
 * stored result.
 */
#include "engines/program/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "core/limits.hpp"
#include "core/numfmt.hpp"
#include "engines/engine_dir.hpp"
#include "gp/program_fixtures.hpp"
#include "store/envelope.hpp"

namespace {

using testfiles::Slurp;
using testfiles::Spit;

using enginetest::EngineDir;

using gptest::Known;
using gptest::kKnownJson;
using gptest::kSum3;
using gptest::kTwiceX0PlusX1;
using gptest::kX0;
using gptest::ProgramOf;

// The passphrase every sealed model file here is written and read with; the test assumes it is
// available.
std::string Pass() { return *store::encryption::ModelPassphrase(); }

// A tree of `levels` nested cos() around x0.
std::string Nested(int levels) {
  // Nested(2) gives
  // {"type":"func","value":"cos","operands":[{"type":"func","value":"cos","operands":[x0]}]}. The
  // tests use 20000 levels to exceed the 256-level limit.
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"type":"func","value":"cos","operands":[)";
  s += kX0;
  for (int i = 0; i < levels; ++i) s += "]}";
  return s;
}

class GpEngine : public EngineDir {
 protected:
  // Writes json sealed with the model passphrase, the envelope readModel expects. Plain text
  // written with Spit is refused.
  void Seal(const std::string& name, const std::string& json) {
    ASSERT_TRUE(store::encryption::EncryptFile(Models() + "/" + name, json, Pass()));
  }
};

// ---- parameter file ----------------------------------------------------------

TEST_F(GpEngine, ParamFileIsWrittenExactlyAndReadsBack) {
  // The score 0.85674 is stored rounded to three places. The file is that line plus the
  // configuration JSON, with no trailing newline.
  ASSERT_TRUE(engines::xgp::storeparams(Known(), "sales_jsongp", 0.85674, Models()));
  EXPECT_EQ(Slurp(Models() + "/sales_jsongp_.param"), std::string("mape,0.857\n") + kKnownJson);

  auto back = engines::xgp::readparams("sales_jsongp", Models());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_DOUBLE_EQ(back->score, 0.857);
  // The loss metric comes back as mse, while no eval metric or generator is set.
  ASSERT_TRUE(back->config.LossMetric);
  EXPECT_EQ(back->config.LossMetric->String(), "mse");
  EXPECT_FALSE(back->config.EvalMetric);
  EXPECT_FALSE(back->config.RNG);
  // Everything else survives: the re-encoded form is identical.
  gp::xgp::GPConfig again = back->config;
  // With LossMetric cleared, re-encoding reproduces kKnownJson byte for byte, so every other
  // member read back unchanged.
  again.LossMetric = nullptr;
  EXPECT_EQ(*engines::xgp::ConfigJSON(again), kKnownJson);
}

TEST_F(GpEngine, ParamFileWithANumberJsonCannotHoldIsNotWritten) {
  gp::xgp::GPConfig c = Known();
  // JSON cannot hold NaN, so storeparams fails with the encoder's message and leaves no file
  // behind.
  c.PConst = std::numeric_limits<double>::quiet_NaN();
  auto r = engines::xgp::storeparams(c, "bad_jsongp", 0.5, Models());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "json: unsupported value: NaN");
  EXPECT_FALSE(Exists(Models() + "/bad_jsongp_.param"));
}

// Cases covered: the configuration is taken from the last line, so a trailing newline leaves it
// empty. Surrounding spaces on the score line are trimmed, and a score that is not a number, or is
// nan, reads as 0. A first line without a comma has no score.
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
    // The case index in the key gives each case its own file, so the "missing" case never finds
    // one.
    const std::string key = std::string("k") + std::to_string(&c - cases) + "_jsongp";
    if (!c.text.empty()) Spit(Models() + "/" + key + "_.param", c.text);
    auto r = engines::xgp::readparams(key, Models());
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->score, c.score);
      // 40 individuals is the value kKnownJson carries, which shows the configuration line was
      // parsed.
      EXPECT_EQ(r->config.NIndividuals, 40u);
    } else if (c.error) {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Members of the wrong type, or numbers that do not fit an unsigned count (negative or
// fractional), decode as zero or empty rather than failing. Members of the right type are kept.
TEST(GpConfigJson, WrongTypesAndMissingMembersStayZero) {
  const gp::xgp::GPConfig c =
      engines::xgp::ConfigFromJSON(R"({"Funcs":7,"NIndividuals":-3,"NGenerations":2.5,"MaxHeight":4,"PConst":0.5})");
  EXPECT_EQ(c.Funcs, "");
  EXPECT_EQ(c.NIndividuals, 0u);
  EXPECT_EQ(c.NGenerations, 0u);
  EXPECT_EQ(c.MaxHeight, 4u);
  EXPECT_EQ(c.PConst, 0.5);
  ASSERT_TRUE(c.LossMetric);
  // Text that is not JSON still yields a configuration, all zero counts but with a loss metric
  // set, as in the call above.
  const gp::xgp::GPConfig garbage = engines::xgp::ConfigFromJSON("not json");
  EXPECT_EQ(garbage.NIndividuals, 0u);
  EXPECT_TRUE(garbage.LossMetric);
}

// ---- model file ----------------------------------------------------------------

TEST_F(GpEngine, ProgramRoundTripsThroughTheEnvelope) {
  const gp::xgp::Program p = ProgramOf(kTwiceX0PlusX1);
  const std::string path = Models() + "/sales_jsongp";
  ASSERT_TRUE(engines::xgp::writeProgram(p, path, "sales_jsongp"));

  const std::string plain = R"({"flavor":"vanilla","model":{"op":)" + kTwiceX0PlusX1 + R"(,"loss_metric":"mse"}})";
  // The sealed file is the plain text plus exactly kOverhead bytes of envelope.
  EXPECT_EQ(Slurp(path).size(), plain.size() + store::encryption::kOverhead);
  EXPECT_EQ(*store::encryption::DecryptFile(path, Pass()), plain);

  // readModel opens the envelope and parses it back into a program that prints the same as the one
  // written.
  auto m = engines::xgp::readModel(path);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Flavor, "vanilla");
  ASSERT_TRUE(m->Vanilla);
  EXPECT_EQ(m->String(), p.String());
}

TEST_F(GpEngine, ProgramWithANonFiniteConstantIsNotWritten) {
  const gp::xgp::Program p = ProgramOf(R"({"type":"const","value":"1","operands":[]})");
  gp::xgp::Program inf = p;
  // The one constant becomes +infinity, which JSON cannot hold, so nothing may be written.
  inf.Op = gp::op::SetConsts(p.Op, std::vector<double>{std::numeric_limits<double>::infinity()});
  auto r = engines::xgp::writeProgram(inf, Models() + "/inf_jsongp", "inf_jsongp");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "json: unsupported value: +Inf");
  EXPECT_FALSE(Exists(Models() + "/inf_jsongp"));
}

TEST_F(GpEngine, ReadModelFlavoursAndBrokenFiles) {
  // A boosting model of one round over the program x0, with learning rate 0.5, step 2 and mean 10,
  // sealed in a file of this engine.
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
  // An unknown flavour or an unparsable program reads as an empty model. A missing or mistyped
  // member, text that is not JSON, an unsealed file or excessive nesting makes readModel fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "m" + std::to_string(&c - cases) + "_jsongp";
    if (c.sealed)
      Seal(name, c.plain);
    else
      Spit(Models() + "/" + name, c.plain);
    auto m = engines::xgp::readModel(Models() + "/" + name);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!c.ok) continue;
    // An empty model is expected exactly where the table gives no flavour.
    EXPECT_EQ(m->empty(), c.flavor == nullptr);
    if (c.flavor) {
      EXPECT_EQ(m->Flavor, c.flavor);
    }
  }
  // A file that does not exist fails as well.
  EXPECT_FALSE(engines::xgp::readModel(Models() + "/absent_jsongp"));
}

// ---- prediction ------------------------------------------------------------------

TEST_F(GpEngine, PredictsOneRowFromAStoredModel) {
  ASSERT_TRUE(engines::xgp::writeProgram(ProgramOf(kTwiceX0PlusX1), Models() + "/a_jsongp", "a_jsongp"));
  ASSERT_TRUE(engines::xgp::writeProgram(ProgramOf(kSum3), Models() + "/s_jsongp", "s_jsongp"));
  std::filesystem::create_directories(Models() + "/deploy");
  // Requests with a deploy value of 1 read from the deploy subfolder, where a_jsongp holds x0
  // alone.
  ASSERT_TRUE(engines::xgp::writeProgram(ProgramOf(kX0), Models() + "/deploy/a_jsongp", "a_jsongp"));
  Seal("b_jsongb", R"({"flavor":"boosting","model":{"n_rounds":1,"learning_rate":0.5,"loss_metric":"mse",)"
                   R"("programs":[{"op":)" + kX0 + R"(,"loss_metric":"mse"}],"steps":[2],"y_mean":10}})");

  // The expected values follow from the programs. "3,4" on 2*x0+x1 gives 10. "1,abc,3" on the
  // three-input sum reads abc as 0 and gives 4. In the scaled case, 5 and 10 over 0:10 and 0:20
  // become 0.5 and 0.5, giving 1.5. With fromhyper 0 no scaling is applied, giving 20. The log
  // case turns 1 and 1 into 0 and 0. "a-b-log" has three dash parts, so only the scaling applies:
  // 2*1 + 1 = 3.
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
    auto r = engines::xgp::Predict(enginetest::Ask(c.pk, c.input, c.deploy, Models(), c.minmax, c.transform, c.fromhyper).args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_DOUBLE_EQ(*r, c.want);
  }
}

TEST_F(GpEngine, PredictFailures) {
  ASSERT_TRUE(engines::xgp::writeProgram(ProgramOf(kTwiceX0PlusX1), Models() + "/a_jsongp", "a_jsongp"));
  Seal("o_jsongp", R"({"flavor":"other","model":{}})");

  // A scaled 0 has no logarithm: no columns are left.
  auto log0 = engines::xgp::Predict(enginetest::Ask("a_jsongp", "0,5", 0, Models(), "0:10,0:20", "minmax-log", 1).args);
  ASSERT_FALSE(log0);
  EXPECT_EQ(log0.error().message, "Program.go Length of X is < 1");

  // A model of unknown flavour reads as empty, and predicting from it answers -1 instead of
  // failing.
  auto empty = engines::xgp::Predict(enginetest::Ask("o_jsongp", "1,2", 0, Models(), "", "", 0).args);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, -1);

  EXPECT_FALSE(engines::xgp::Predict(enginetest::Ask("missing_jsongp", "1,2", 0, Models(), "", "", 0).args));

  Seal("deep_jsongp", R"({"flavor":"vanilla","model":{"op":)" + Nested(20000) + R"(,"loss_metric":"mse"}})");
  auto deep = engines::xgp::Predict(enginetest::Ask("deep_jsongp", "1,2", 0, Models(), "", "", 0).args);
  ASSERT_FALSE(deep);
  // The depth limit is reported through Predict as well, inside a longer message.
  EXPECT_NE(deep.error().message.find("nests deeper than 256 levels"), std::string::npos) << deep.error().message;
}

TEST_F(GpEngine, PredictSeesARewrittenModel) {
  const std::string path = Models() + "/a_jsongp";
  ASSERT_TRUE(engines::xgp::writeProgram(ProgramOf(kTwiceX0PlusX1), path, "a_jsongp"));
  EXPECT_EQ(*engines::xgp::Predict(enginetest::Ask("a_jsongp", "3,4", 0, Models(), "", "", 0).args), 10);
  EXPECT_EQ(*engines::xgp::Predict(enginetest::Ask("a_jsongp", "3,4", 0, Models(), "", "", 0).args), 10);
  // The same key now holds x0, and the next prediction must answer 3, so a model opened earlier is
  // not reused after the file changes.
  ASSERT_TRUE(engines::xgp::writeProgram(ProgramOf(kX0), path, "a_jsongp"));
  EXPECT_EQ(*engines::xgp::Predict(enginetest::Ask("a_jsongp", "3,4", 0, Models(), "", "", 0).args), 3);
}

// ---- training ------------------------------------------------------------------

struct Data {
  engines::xgp::Cols x, xtest;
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
    // Every fourth row goes to the test set, so 160 rows split into 120 training rows and 40 test
    // rows.
    const bool test = i % 4 == 3;
    (test ? d.xtest : d.x)[0].push_back(a);
    (test ? d.xtest : d.x)[1].push_back(b);
    (test ? d.ytest : d.y).push_back(1 + a + 2 * b);
  }
  return d;
}

// One training on the columns of d, with what it printed.
struct Ran {
  engines::EngineOutcome r;
  std::string console;
  // The three-way score of every run, in order ("Run MAPE - ..., mapeavg=<score>").
  std::vector<std::string> Scores() const {
    std::vector<std::string> out;
    // Each "Run MAPE - " line yields the text between "mapeavg=" and the next ']'. For example
    // "...mapeavg=0.912]" yields "0.912".
    for (auto at = console.find("Run MAPE - "); at != std::string::npos; at = console.find("Run MAPE - ", at + 1)) {
      const auto avg = console.find("mapeavg=", at) + 8;
      out.push_back(console.substr(avg, console.find(']', avg) - avg));
    }
    return out;
  }
  // True when Run printed that it refused the stored configuration.
  bool Rejected() const { return console.find("Run XGP configuration rejected") != std::string::npos; }
};
Ran RunOn(const Data& d, const std::string& folder, int runs, std::uint64_t seed = 3) {
  // Holds the training and test columns, the output folder, the run count and the seed as one
  // training request.
  enginetest::Training t(enginetest::Turned(d.x), d.y, enginetest::Turned(d.xtest), d.ytest, folder, runs, seed);
  // A dependent variable of "Sales" makes Run use the key sales_jsongp, as the first training test
  // checks.
  t.in.depvar = "Sales";
  testing::internal::CaptureStdout();
  Ran ran{engines::xgp::Run(t.in), ""};
  ran.console = testing::internal::GetCapturedStdout();
  return ran;
}

TEST_F(GpEngine, RunStoresTheBestProgramAndKeepsBetterStoredOnes) {
  const Data d = Noiseless(160);
  // A remembered score without a model file is no stored model: a first training.
  Spit(Models() + "/sales_jsongp_.param", std::string("mape,0.999\n") + kKnownJson);
  // The parameter file names a score, but no model file sits beside it, so this counts as a first
  // training.
  const Ran ran = RunOn(d, Models(), 3);
  ASSERT_TRUE(ran.r) << ran.r.error().message;
  const engines::xgp::EngineResult& first = *ran.r;
  EXPECT_EQ(first.pkey, "sales_jsongp");
  const auto scores = ran.Scores();
  ASSERT_EQ(scores.size(), 3u);
  double best = std::stod(scores[0]);
  for (const auto& s : scores) best = std::max(best, std::stod(s));
  // Higher is better here, so the result equals the largest run score once both are printed to
  // three places.
  EXPECT_EQ(core::FormatFixed(first.mape, 3), core::FormatFixed(best, 3));
  EXPECT_GT(first.mape, 0.5);
  EXPECT_LE(first.mape, 1.0);

  const std::string model = Models() + "/sales_jsongp";
  auto stored = engines::xgp::readModel(model);
  ASSERT_TRUE(stored) << stored.error().message;
  std::string text = stored->String();
  // The stored program printed with newlines turned into commas is the params text the result
  // reports.
  std::replace(text.begin(), text.end(), '\n', ',');
  EXPECT_EQ(text, first.params);
  const std::string param = Slurp(Models() + "/sales_jsongp_.param");
  EXPECT_EQ(param.substr(0, param.find('\n')), "mape," + core::FormatFixed(first.mape, 3));
  // CheckStoredConfig returns nothing for a configuration it accepts, so the freshly stored one
  // passes.
  EXPECT_FALSE(engines::xgp::CheckStoredConfig(engines::xgp::ConfigFromJSON(param.substr(param.find('\n') + 1))));

  // A stored configuration no run can train (too many individuals over its
  // populations) keeps the stored model: it is re-scored on the test rows and
  // everything reported is its own, whatever score the parameter file remembers.
  const std::string untrainable =
      R"({"Funcs":"add,mul","NPopulations":3,"NIndividuals":40000,"NGenerations":2,"MinHeight":1,"MaxHeight":3})";
  Spit(Models() + "/sales_jsongp_.param", "mape,0.100\n" + std::string(untrainable));
  const std::string sealed = Slurp(model);
  const Ran again = RunOn(d, Models(), 1);
  ASSERT_TRUE(again.r) << again.r.error().message;
  const engines::xgp::EngineResult& second = *again.r;
  // The kept model is still scored once, giving one score line beside the rejection line.
  EXPECT_EQ(again.Scores().size(), 1u);
  EXPECT_TRUE(again.Rejected());
  EXPECT_EQ(second.mape, first.mape);
  EXPECT_EQ(second.params, first.params);
  // Both files stay byte for byte as they were, the parameter file still claiming 0.100.
  EXPECT_EQ(Slurp(model), sealed);
  EXPECT_EQ(Slurp(Models() + "/sales_jsongp_.param"), "mape,0.100\n" + std::string(untrainable));
}

TEST_F(GpEngine, AStaleStoredModelIsReScoredAndBeaten) {
  // The stored program predicts x0 alone; its parameter file claims 0.999.
  const Data d = Noiseless(160);
  Seal("sales_jsongp", R"({"flavor":"vanilla","model":{"op":)" + kX0 + R"(,"loss_metric":"mse"}})");
  Spit(Models() + "/sales_jsongp_.param", std::string("mape,0.999\n") + kKnownJson);
  const Ran ran = RunOn(d, Models(), 2);
  const engines::EngineOutcome& r = ran.r;
  ASSERT_TRUE(r) << r.error().message;
  // The outcome is the best score the runs reached (a perfect program scores
  // 1), not the stored claim.
  double best = -1;
  // best starts below every possible score, so the assertion fails if no score line was printed.
  for (const std::string& s : ran.Scores()) best = std::max(best, std::stod(s));
  ASSERT_GE(best, 0);
  EXPECT_EQ(core::FormatFixed(r->mape, 3), core::FormatFixed(best, 3));
  // The stored claim of 0.999 must not leak into the result.
  EXPECT_NE(core::FormatFixed(r->mape, 3), "0.999");
  auto stored = engines::xgp::readModel(Models() + "/sales_jsongp");
  ASSERT_TRUE(stored);
  // The stored model was replaced by a better program than x0.
  EXPECT_NE(stored->String(), "x0");
  const std::string param = Slurp(Models() + "/sales_jsongp_.param");
  EXPECT_EQ(param.substr(0, param.find('\n')), "mape," + core::FormatFixed(r->mape, 3));
}

TEST_F(GpEngine, MalformedStoredConfigurationsAreRefusedAsAWhole) {
  const std::string base = R"("Funcs":"add,sub","NPopulations":1,"PConst":0.2,"PFull":0.5,"PLeaf":0.3,)";
  struct Case {
    const char* name;
    std::string config;
    bool refused;
  } cases[] = {
      {"sound", "{" + base + R"("NIndividuals":20,"NGenerations":5,"MinHeight":1,"MaxHeight":3})", false},
      {"members decoding as zeros", R"({"Funcs":"add"})", true},
      {"no individuals", "{" + base + R"("NIndividuals":0,"NGenerations":5,"MinHeight":1,"MaxHeight":3})", true},
      {"MinHeight above MaxHeight", "{" + base + R"("NIndividuals":20,"NGenerations":5,"MinHeight":4,"MaxHeight":3})",
       true},
      {"trees too tall", "{" + base + R"("NIndividuals":20,"NGenerations":5,"MinHeight":1,"MaxHeight":13})", true},
      {"too many evaluations", "{" + base + R"("NIndividuals":1001,"NGenerations":1000,"MinHeight":1,"MaxHeight":3})",
       true},
      {"probability above 1", R"({"Funcs":"add","NPopulations":1,"PConst":1.5,"NIndividuals":20,"NGenerations":5,)"
                              R"("MinHeight":1,"MaxHeight":3})",
       true},
      {"negative probability", R"({"Funcs":"add","NPopulations":1,"PLeaf":-0.1,"NIndividuals":20,"NGenerations":5,)"
                               R"("MinHeight":1,"MaxHeight":3})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A value from CheckStoredConfig means refusal. Note that 1001 × 1000 evaluations is refused
    // while 1000 × 1000 in the perturbation test passes.
    EXPECT_EQ(engines::xgp::CheckStoredConfig(engines::xgp::ConfigFromJSON(c.config)).has_value(), c.refused);
  }
  // A refused configuration with a model beside it is a first training: a fresh
  // configuration is drawn and trained, and both files are replaced.
  const Data d = Noiseless(40);
  Seal("sales_jsongp", R"({"flavor":"vanilla","model":{"op":)" + kX0 + R"(,"loss_metric":"mse"}})");
  // cases[4] has MaxHeight 13 and is refused, so despite the model and score beside it, a fresh
  // configuration is trained.
  Spit(Models() + "/sales_jsongp_.param", "mape,0.999\n" + cases[4].config);
  const Ran ran = RunOn(d, Models(), 1);
  ASSERT_TRUE(ran.r) << ran.r.error().message;
  EXPECT_EQ(ran.Scores().size(), 1u);
  EXPECT_FALSE(ran.Rejected());
  EXPECT_FALSE(ran.r->params.empty());  // the new program was written
  const std::string param = Slurp(Models() + "/sales_jsongp_.param");
  EXPECT_FALSE(engines::xgp::CheckStoredConfig(engines::xgp::ConfigFromJSON(param.substr(param.find('\n') + 1))));
}

TEST_F(GpEngine, PerturbationStaysWithinTheBounds) {
  gp::xgp::GPConfig edge = Known();
  edge.PConst = 1;
  edge.PFull = 0.95;
  edge.PLeaf = 0;
  edge.NIndividuals = 1000;
  edge.NGenerations = 1000;
  // Every probability and count sits at an edge that is still accepted, so perturbation has no
  // slack in those directions.
  ASSERT_FALSE(engines::xgp::CheckStoredConfig(edge));
  core::Rng rng(4);
  for (int i = 0; i < 50; ++i) {
    const gp::xgp::GPConfig c = engines::xgp::Perturbed(edge, rng);
    ASSERT_FALSE(engines::xgp::CheckStoredConfig(c)) << *engines::xgp::CheckStoredConfig(c);
    // Starting from 1000, each perturbed population stays at 800 or more, and its evaluation count
    // stays within kMaxEvaluations.
    EXPECT_GE(c.NIndividuals, 800u);
    EXPECT_LE(c.NIndividuals * c.NGenerations, engines::xgp::kMaxEvaluations);
  }
}

TEST_F(GpEngine, ARunWithoutAnyProgramIsNeverStored) {
  // Every input is NaN in the first row: each program that reads an input
  // fails while the first population is scored, so no run holds a program.
  Data d = Noiseless(40);
  // The NaN goes into the first training row of each input column.
  for (auto& col : d.x) col[0] = std::numeric_limits<double>::quiet_NaN();
  // A first line without "," names no score: a first training (with a stored
  // score, the stored model would be kept and no error reported).
  Spit(Models() + "/sales_jsongp_.param", std::string("x\n") + kKnownJson);
  // With no program from any run, Run fails and writes no model file.
  const engines::EngineOutcome r = RunOn(d, Models(), 1).r;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Error: No program found - xgp");
  EXPECT_FALSE(Exists(Models() + "/sales_jsongp"));
}

TEST_F(GpEngine, RunRejectsNoRunsAndMismatchedColumns) {
  const Data d = Noiseless(40);
  // A request for zero runs fails.
  EXPECT_FALSE(RunOn(d, Models(), 0).r);
  Data bad = d;
  // Test data with one column fewer than the training data fails.
  bad.xtest.pop_back();
  EXPECT_FALSE(RunOn(bad, Models(), 1).r);
}

// Regression: the run's generator once reached the estimator's polishing source,
// so every candidate ran a covariance-matrix evolution strategy over its best
// program's constants (about ten times the cost of the evolution). Polishing is
// an opt-in now; a seed still fixes the evolved program.
TEST_F(GpEngine, PolishingRunsOnlyWhenAskedAndTheSeedFixesTheProgram) {
  const Data d = Noiseless(80);
  // The limits are process-wide, so they are saved here and restored once all three runs are done.
  const core::Limits saved = core::limits();
  struct Case {
    bool polish;
    std::string folder;
  };
  std::map<std::string, std::string> programs;
  for (const Case& c : {Case{false, "off1"}, Case{false, "off2"}, Case{true, "on"}}) {
    core::Limits l = saved;
    l.polish = c.polish;
    core::SetLimits(l);
    const std::string folder = Models() + "/" + c.folder;
    // A fresh empty folder per case makes each run a first training, and mkdir returning 0 proves
    // the folder did not exist.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // The optimisation counter is cumulative, so only the difference across this run counts.
    const std::uint64_t before = gp::xgp::ConstantOptimisations();
    const Ran ran = RunOn(d, folder, 2, 11);
    const std::uint64_t optimisations = gp::xgp::ConstantOptimisations() - before;
    ASSERT_TRUE(ran.r) << ran.r.error().message;
    if (c.polish) {
      EXPECT_GT(optimisations, 0u) << c.folder;
    } else {
      EXPECT_EQ(optimisations, 0u) << c.folder;
    }
    auto stored = engines::xgp::readModel(folder + "/sales_jsongp");
    ASSERT_TRUE(stored) << stored.error().message;
    programs[c.folder] = stored->String();
    // The stored configuration never holds a generator.
    EXPECT_NE(Slurp(folder + "/sales_jsongp_.param").find("\"RNG\":null"), std::string::npos);
  }
  // Restores the limits for the tests that follow.
  core::SetLimits(saved);
  // Both unpolished runs used seed 11, so they must store the same program.
  EXPECT_EQ(programs["off1"], programs["off2"]);
}

}  // namespace
