// Batch predictions of every kind against the same rows predicted one by one:
// the same answers, the same failure at the same row, the same console text.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engines/engine_dir.hpp"
#include "engines/engine_files.hpp"
#include "engines/gradient/lineargradient.hpp"
#include "engines/linear/linear.hpp"
#include "engines/neural/neuralavlo.hpp"
#include "engines/program/program.hpp"
#include "engines/registry.hpp"
#include "engines/ridge/ridge.hpp"
#include "gp/program_fixtures.hpp"

namespace {

using enginetest::EngineDir;

// Console text without the time of each line (two runs print different times).
std::string Untimed(const std::string& text) {
  // With multiline set, ^ matches after every newline, so each line loses a leading bracketed
  // prefix and the space after it. For example "[10:00:01] opened a\n[10:00:02] done" becomes
  // "opened a\ndone".
  static const std::regex kTime(R"(^\[[^\]\n]*\] )", std::regex::multiline);
  return std::regex_replace(text, kTime, "");
}

// The outcome of one way of predicting: values in row order, ok cleared and error set at the first
// failure, and console holding what was printed with its times removed.
struct Answers {
  std::vector<double> values;
  bool ok = true;
  std::string error, console;
};

// rows is row-major with cols values per row, and each window of cols values is predicted on its
// own.
Answers OneByOne(const engines::Kind& kind, const engines::PredictArgs& args, const std::vector<double>& rows,
                 std::size_t cols) {
  Answers a;
  // The capture spans the whole loop, so console collects what every single-row call prints, in
  // call order.
  testing::internal::CaptureStdout();
  // A copy of args, so only the row changes between calls and the caller's arguments stay
  // untouched.
  engines::PredictArgs one = args;
  for (std::size_t i = 0; i < rows.size(); i += cols) {
    one.row = std::span<const double>(rows).subspan(i, cols);
    auto p = kind.predict(one);
    if (!p) {
      a.ok = false;
      a.error = p.error().message;
      // Stopping here leaves values holding exactly the rows answered before the failing one,
      // which is the prefix the batch path is compared against.
      break;
    }
    a.values.push_back(*p);
  }
  a.console = Untimed(testing::internal::GetCapturedStdout());
  return a;
}

// One predict_batch call over all rows. It writes into a.values directly, so on failure values
// keeps whatever the batch had answered by then.
Answers Batch(const engines::Kind& kind, const engines::PredictArgs& args, const std::vector<double>& rows,
              std::size_t cols) {
  Answers a;
  testing::internal::CaptureStdout();
  auto r = kind.predict_batch(args, rows, cols, a.values);
  // Stdout is read back before the result is checked, so the capture is ended on both the success
  // and the failure path.
  a.console = Untimed(testing::internal::GetCapturedStdout());
  if (!r) {
    a.ok = false;
    a.error = r.error().message;
  }
  return a;
}

// A seeded network with a hidden layer of 3 and an output of 1, sigmoid activations, biases,
// regression mode and weights from NewNormal. The same inputs and seed rebuild the same network,
// so every case writes an identical model.
engines::deep::Neural Network(int inputs, std::uint64_t seed) {
  core::Rng rng(seed);
  engines::deep::Config c;
  c.Inputs = inputs;
  c.Layout = {3, 1};
  c.Activation = engines::deep::ActivationType::Sigmoid;
  c.mode = engines::deep::Mode::Regression;
  c.Bias = true;
  c.Weight = engines::deep::NewNormal(1, 0, rng);
  auto n = engines::deep::Neural::NewNeural(std::move(c), rng);
  EXPECT_TRUE(n.has_value());
  return std::move(*n);
}

// EngineDir supplies the Models() folder where the cases write their model files.
class PredictBatch : public EngineDir {};

TEST_F(PredictBatch, EveryKindAnswersAsRowByRow) {
  using gptest::ConstJson;
  using gptest::FuncJson;
  using gptest::VarJson;
  // x0 * 1e300 * 1e300 - the same: NaN for every row whose x0 is not 0.
  const std::string huge = FuncJson("mul", FuncJson("mul", VarJson(0), ConstJson("1e300")), ConstJson("1e300"));
  // With x0 = 3, 3e300 * 1e300 overflows to infinity, and infinity minus infinity is NaN. With x0
  // = 0 both products are 0, so the difference is 0.
  const std::string nan_unless_x0_is_0 = FuncJson("sub", huge, huge);

  struct Case {
    const char* name;
    const char* key;  // the model file; empty: none is written
    std::function<bool(const std::string& path)> write;
    const char* minmax;
    std::vector<double> rows;  // two inputs per row
    std::size_t answered;      // rows answered one by one before the first failure (all: no failure)
  };
  // Six rows of two inputs: (1,2), (3.5,0.25), (9,4), (0,0), (7.125,1.5), (10,5).
  const std::vector<double> rows = {1, 2, 3.5, 0.25, 9, 4, 0, 0, 7.125, 1.5, 10, 5};
  // Rows (0,1), (0,2), (3,0), (0,4), (5,5). The third is the first whose x0 is not 0, so gp_nan
  // answers two rows and then fails.
  const std::vector<double> zero_third = {0, 1, 0, 2, 3, 0, 0, 4, 5, 5};
  // More rows than one console write takes: the blocks must come out in order.
  std::vector<double> many;
  // 2600 values make 1300 rows, each value (i*37 mod 101)/10, which lies in [0, 10].
  for (int i = 0; i < 2600; ++i) many.push_back(static_cast<double>((i * 37) % 101) / 10);
  // Each writer puts a model at path p under the key name "k" and reports whether the write
  // succeeded.
  auto lrg = [](const std::string& p) { return engines::linearregression::writeProgram("3,2,-5", p, "k").has_value(); };
  auto rdg = [](const std::string& p) { return engines::ridgereg::writeProgram(std::vector<double>{2, -1.5}, p, "k").has_value(); };
  auto lgr = [](const std::string& p) {
    return engines::lineargradient::writeProgram(engines::avlolinear::predictSlice({1, 2, -3}, {0.5, 0.25}, {2, 4}, nullptr), p, "k")
        .has_value();
  };
  auto lgr_flat = [](const std::string& p) {
    // Differs from lgr only in its last list. The case using it names this a column range of 0,
    // and its table entry expects the first row to fail.
    return engines::lineargradient::writeProgram(engines::avlolinear::predictSlice({1, 2, -3}, {0.5, 0.25}, {2, 0}, nullptr), p, "k")
        .has_value();
  };
  auto nn = [](const std::string& p) { return engines::neuralavlo::writeProgram(Network(2, 5), p, "k").has_value(); };
  // A network built for three inputs, fed rows of two, is still expected to answer all six rows.
  auto nn3 = [](const std::string& p) { return engines::neuralavlo::writeProgram(Network(3, 5), p, "k").has_value(); };
  auto gp = [](const std::string& p) {
    return engines::xgp::writeProgram(gptest::ProgramOf(gptest::kTwiceX0PlusX1), p, "k").has_value();
  };
  auto gp_nan = [&](const std::string& p) {
    return engines::xgp::writeProgram(gptest::ProgramOf(nan_unless_x0_is_0), p, "k").has_value();
  };
  // An answered count of 6 means every row of rows, 1300 means every row of many, and 0 means the
  // first row already fails.
  const Case cases[] = {
      {"linear", "a_jsonlrg", lrg, "0:10,0:5", rows, 6},
      {"linear unscaled", "a_jsonlrg", lrg, "", rows, 6},
      {"linear, a min-max text that does not fit", "a_jsonlrg", lrg, "0:10", rows, 6},
      {"linear, no model file", "", lrg, "0:10,0:5", rows, 0},
      {"ridge", "a_jsonrdg", rdg, "0:10,0:5", rows, 6},
      {"gradient", "a_jsonlgr", lgr, "0:10,0:5", rows, 6},
      {"gradient, a column range of 0", "a_jsonlgr", lgr_flat, "0:10,0:5", rows, 0},
      {"neural", "a_jsonnn", nn, "0:10,0:5", rows, 6},
      {"neural, a network of three inputs", "a_jsonnn", nn3, "0:10,0:5", rows, 6},
      {"neural, three blocks of rows", "a_jsonnn", nn, "0:10,0:5", many, 1300},
      {"program", "a_jsongp", gp, "0:10,0:5", rows, 6},
      {"program, a NaN from the third row on", "a_jsongp", gp_nan, "", zero_third, 2},
      {"neural, no model file", "", nn, "", rows, 0},
  };
  const std::string folder = Models();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // When no file is written, the key is a name never stored: "none_jsonnn" for the neural case
    // and "none_jsonlrg" otherwise. The kind is then looked up from that name.
    const std::string key = *c.key ? c.key : (std::string(c.name).find("neural") != std::string::npos ? "none_jsonnn"
                                                                                                    : "none_jsonlrg");
    if (*c.key) {
      ASSERT_TRUE(c.write(Models() + "/" + key));
    }
    const engines::Kind* kind = engines::ForOptimizer(key);
    ASSERT_NE(kind, nullptr);
    ASSERT_NE(kind->predict_batch, nullptr);
    const engines::PredictArgs args{key, {}, 0, folder, c.minmax, "", 1};
    // The first opening of a model prints lines of its own: both runs below
    // find it opened.
    OneByOne(*kind, args, c.rows, 2);
    const Answers want = OneByOne(*kind, args, c.rows, 2);
    const Answers got = Batch(*kind, args, c.rows, 2);
    // The answered count from the table pins where the first failure falls. On mismatch the
    // message shows that error and the console.
    ASSERT_EQ(want.values.size(), c.answered) << want.error << want.console;
    // With two inputs per row, rows.size() / 2 is the row count, so ok must hold exactly when
    // every row was answered.
    EXPECT_EQ(want.ok, c.answered == c.rows.size() / 2);
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.error, want.error);
    // On failure this requires the batch to keep precisely the answers it gave before the failing
    // row.
    EXPECT_EQ(got.values, want.values);
    // The untimed text must match line for line. For many this means the batch's blocks of output
    // come out in row order.
    EXPECT_EQ(got.console, want.console);
  }
}

// A batch answer by hand, and a failure that answers no row.
TEST_F(PredictBatch, AnswersAndAFailureWithNoRows) {
  // With coefficients "3,2,-5" the answers below are 3 + 2*x0 - 5*x1.
  ASSERT_TRUE(engines::linearregression::writeProgram("3,2,-5", Models() + "/a_jsonlrg", "k"));
  const std::vector<double> rows = {1, 2, 3, 4};
  const std::string folder = Models();
  const engines::PredictArgs args{"a_jsonlrg", {}, 0, folder, "", "", 1};
  const Answers got = Batch(*engines::ForOptimizer("a_jsonlrg"), args, rows, 2);
  ASSERT_TRUE(got.ok) << got.error << got.console;
  // Row (1,2) gives 3 + 2 - 10 = -5 and row (3,4) gives 3 + 6 - 20 = -11. With an empty min-max
  // text the inputs are used as given.
  EXPECT_EQ(got.values, (std::vector<double>{3 + 2 - 10, 3 + 6 - 20}));
  EXPECT_EQ(got.console.find("ERROR"), std::string::npos) << got.console;

  // No file was written for this key, so the batch fails before any row is answered, yet it still
  // prints something.
  const engines::PredictArgs missing{"none_jsonlrg", {}, 0, folder, "", "", 1};
  const Answers none = Batch(*engines::ForOptimizer("none_jsonlrg"), missing, rows, 2);
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.values.empty());
  EXPECT_NE(none.console, "");
}

}  // namespace
