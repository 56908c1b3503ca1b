/*
 * Tests the genetic-programming layer built on the operator trees. It covers random configurations
 * and their perturbation, tree initialisation, node creation, mutation and crossover, Program
 * prediction, fitness with parsimony, the fitness memo and the serial form. It also covers the
 * breeding model, the estimator's construction and fit errors, CMA-ES constant polishing, and an
 * end-to-end fit of a known formula. SmallConfig gives a small seeded configuration, and
 * ContextFor builds a Context by hand so operators and programs can run without a fit. Tests then
 * assign X and Y on that context directly before evaluating.
 */
#include "gp/xgp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "gp/program_fixtures.hpp"

namespace {

using namespace gp::op;

// A deterministic configuration for small searches: the known one, smaller.
gp::xgp::GPConfig SmallConfig() {
  // Starts from the fixtures' known configuration and narrows it to three functions, 30
  // individuals and 5 generations.
  gp::xgp::GPConfig c = gptest::Known();
  c.Funcs = "add,sub,mul";
  c.PConst = 0.3;
  c.NIndividuals = 30;
  c.NGenerations = 5;
  c.PPointMutation = 0.3;
  c.PointMutationRate = 0.2;
  c.PSubtreeCrossover = 0.3;
  c.RNG.emplace(42);
  c.Executor = std::make_shared<gp::eaopt::InlineExecutor>(2);
  return c;
}

std::shared_ptr<gp::xgp::Context> ContextFor(const gp::xgp::GPConfig& config, std::size_t ncols) {
  auto ctx = std::make_shared<gp::xgp::Context>();
  ctx->Config = config;
  ctx->LossMetric = config.LossMetric;
  ctx->EvalMetric = gp::metrics::MSE();
  // The parse result is dereferenced without a check, so config.Funcs must hold only known names.
  ctx->Functions = *ParseFuncs(config.Funcs, ",");
  // fm groups functions by arity. NewOp and the mutation operators draw replacements from these
  // groups, as the test that clears fm[2] shows.
  for (const auto& f : ctx->Functions) ctx->fm[f->Arity()].push_back(f);
  // Creates ncols one-row zero columns; their count decides which column indices NewOp draws, e.g.
  // 4 columns give x0..x3.
  ctx->X.assign(ncols, Column{0});
  return ctx;
}

// Collects the distinct depths of leaves, so a single value means every leaf sits at the same
// depth.
std::set<unsigned> LeafDepths(const Operator& t) {
  std::set<unsigned> depths;
  walk(t, [&](const Operator& n, unsigned depth, std::size_t) {
    if (n->is_leaf()) depths.insert(depth);
    return false;
  });
  return depths;
}

TEST(XgpConfig, FreshDefaultsStayInTheirRanges) {
  core::Rng rng(17);
  for (int i = 0; i < 25; ++i) {
    // An empty old configuration with mode 0 draws a fresh configuration. The fixed fields are
    // checked first, and the drawn ones against ranges below.
    const gp::xgp::GPConfig c = gp::xgp::NewDefaultGPConfig({}, 0, rng);
    ASSERT_TRUE(c.LossMetric);
    EXPECT_EQ(c.LossMetric->String(), "mse");
    EXPECT_FALSE(c.EvalMetric);
    EXPECT_TRUE(c.PolishBest);
    EXPECT_EQ(c.Funcs, "add,sub,mul,div");
    EXPECT_EQ(c.MinHeight, 2u);
    EXPECT_EQ(c.MaxHeight, 5u);
    EXPECT_EQ(c.NPopulations, 1u);
    EXPECT_FALSE(c.RNG.has_value());
    EXPECT_EQ(c.ParsimonyCoeff, 0.00001);
    EXPECT_GE(c.ConstMin, -7);
    EXPECT_LE(c.ConstMin, -2);
    // ConstMin and ConstMax must be whole numbers.
    EXPECT_EQ(c.ConstMin, std::floor(c.ConstMin));
    EXPECT_GE(c.ConstMax, 2);
    EXPECT_LE(c.ConstMax, 7);
    EXPECT_EQ(c.ConstMax, std::floor(c.ConstMax));
    EXPECT_GE(c.NIndividuals, 10u);
    EXPECT_LE(c.NIndividuals, 100u);
    EXPECT_GE(c.NGenerations, 3u);
    EXPECT_LE(c.NGenerations, 100u);
    struct Range {
      double v, lo, hi;
    };
    const Range ranges[] = {
        {c.PConst, 0.025, 0.75},          {c.PFull, 0.025, 0.75},           {c.PLeaf, 0.015, 0.545},
        {c.PHoistMutation, 0.05, 0.615},  {c.PPointMutation, 0.05, 0.615},  {c.PSubtreeMutation, 0.05, 0.615},
        {c.PointMutationRate, 0.015, 0.55}, {c.PSubtreeCrossover, 0.025, 0.75},
    };
    // Each probability must lie in the half-open range [lo, hi).
    for (const Range& r : ranges) {
      EXPECT_GE(r.v, r.lo);
      EXPECT_LT(r.v, r.hi);
    }
  }
}

TEST(XgpConfig, PerturbationStaysWithinTwentyPercentAndResetsTheTemplate) {
  gp::xgp::GPConfig old = SmallConfig();
  old.ParsimonyCoeff = 0.001;
  old.ConstMin = -5;
  old.ConstMax = 4;
  old.NIndividuals = 50;
  old.NGenerations = 7;  // bounds 5.6 -> 5 and 8.4 -> 8
  old.Funcs = "add,sin";
  old.MinHeight = 1;
  old.MaxHeight = 9;
  old.NPopulations = 3;
  old.PolishBest = false;
  core::Rng rng(18);
  for (int i = 0; i < 25; ++i) {
    // Mode 1 perturbs the numeric settings of old by at most 20 percent and takes everything else
    // from the template.
    const gp::xgp::GPConfig c = gp::xgp::NewDefaultGPConfig(old, 1, rng);
    // An old value of 50 allows 40 to 60.
    EXPECT_GE(c.NIndividuals, 40u);
    EXPECT_LE(c.NIndividuals, 60u);
    EXPECT_GE(c.NGenerations, 5u);
    EXPECT_LE(c.NGenerations, 8u);
    // An old value of -5 allows -6 to -4.
    EXPECT_GE(c.ConstMin, -6);
    EXPECT_LE(c.ConstMin, -4);
    const std::pair<double, double> scaled[] = {
        {c.ParsimonyCoeff, old.ParsimonyCoeff}, {c.ConstMax, old.ConstMax},
        {c.PConst, old.PConst},                 {c.PFull, old.PFull},
        {c.PLeaf, old.PLeaf},                   {c.PHoistMutation, old.PHoistMutation},
        {c.PPointMutation, old.PPointMutation}, {c.PSubtreeMutation, old.PSubtreeMutation},
        {c.PointMutationRate, old.PointMutationRate}, {c.PSubtreeCrossover, old.PSubtreeCrossover},
    };
    for (const auto& [v, base] : scaled) {
      // The 1e-12 slack absorbs rounding in the scaled bounds, e.g. 0.8 * 0.3.
      EXPECT_GE(v, 0.8 * base - 1e-12);
      EXPECT_LE(v, 1.2 * base + 1e-12);
    }
    // Everything else comes from the template, not from the old configuration.
    EXPECT_EQ(c.Funcs, "add,sub,mul,div");
    EXPECT_EQ(c.MinHeight, 2u);
    EXPECT_EQ(c.MaxHeight, 5u);
    EXPECT_EQ(c.NPopulations, 1u);
    EXPECT_TRUE(c.PolishBest);
    EXPECT_FALSE(c.RNG.has_value());
  }
}

TEST(XgpConfig, TextForm) {
  gp::xgp::GPConfig c = SmallConfig();
  c.EvalMetric = gp::metrics::R2();
  c.PConst = 0.5;
  // Doubles print in shortest form, so 0.00001 appears as 1e-05.
  EXPECT_EQ(c.String(),
            "Loss metric: mse\n"
            "Evaluation metric: r2\n"
            "Parsimony coefficient: 1e-05\n"
            "Polish best program: true\n"
            "Functions: add,sub,mul\n"
            "Constant minimum: -5\n"
            "Constant maximum: 5\n"
            "Constant probability: 0.5\n"
            "Full initialization probability: 0.5\n"
            "Terminal probability: 0.3\n"
            "Minimum height: 2\n"
            "Maximum height: 5\n"
            "Number of populations: 1\n"
            "Number of individuals per population: 30\n"
            "Number of generations: 5\n"
            "Hoist mutation probability: 0.1\n"
            "Subtree mutation probability: 0.3\n"
            "Point mutation probability: 0.3\n"
            "Point mutation rate: 0.2\n"
            "Subtree crossover probability: 0.3");
  // The estimator shows its effective metrics: MSE when none is given.
  gp::xgp::GPConfig plain = SmallConfig();
  auto gp = gp::xgp::NewGP(plain);
  ASSERT_TRUE(gp.has_value()) << gp.error().message;
  EXPECT_NE(gp->String().find("Evaluation metric: mse\n"), std::string::npos);
}

TEST(XgpInit, LeafDepthsFollowTheHeights) {
  auto cfg = SmallConfig();
  auto ctx = ContextFor(cfg, 3);
  // NewOp builds one node: a leaf when the flag is set, otherwise a function from the context.
  auto newOp = [&](bool leaf, gp::eaopt::Rng& r) { return gp::xgp::NewOp(*ctx, leaf, r); };
  gp::eaopt::Rng rng(5);
  const gp::xgp::GrowInit grow{0.5};
  const gp::xgp::FullInit full;
  std::set<unsigned> seen_grow;
  std::set<unsigned> seen_full;
  for (int i = 0; i < 200; ++i) {
    // Grow with leaf probability 0.5 between heights 2 and 5 places leaves only at depth 2 or
    // depth 5, never in between.
    const auto g = LeafDepths(grow.Apply(2, 5, newOp, rng));
    for (unsigned d : g) EXPECT_TRUE(d == 2 || d == 5) << d;
    seen_grow.insert(g.begin(), g.end());

    // Full with heights 0 and 3 places every leaf at depth 3.
    EXPECT_EQ(LeafDepths(full.Apply(0, 3, newOp, rng)), std::set<unsigned>{3});

    // With full probability 1.0 the ramped initialiser always uses full, at one height from 2 to 5
    // per tree; across 200 trees all four heights appear.
    const gp::xgp::RampedHaldAndHalfInit all_full{1.0, full, grow};
    const auto f = LeafDepths(all_full.Apply(2, 5, newOp, rng));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_GE(*f.begin(), 2u);
    EXPECT_LE(*f.begin(), 5u);
    seen_full.insert(*f.begin());
  }
  EXPECT_EQ(seen_grow, (std::set<unsigned>{2, 5}));
  EXPECT_EQ(seen_full, (std::set<unsigned>{2, 3, 4, 5}));
  // Leaf probability 0: every leaf at the maximum height; 1: at the minimum.
  EXPECT_EQ(LeafDepths(gp::xgp::GrowInit{0.0}.Apply(2, 4, newOp, rng)), std::set<unsigned>{4});
  EXPECT_EQ(LeafDepths(gp::xgp::GrowInit{1.0}.Apply(2, 4, newOp, rng)), std::set<unsigned>{2});
}

TEST(XgpInit, NewLeavesAndFunctions) {
  auto cfg = SmallConfig();
  cfg.ConstMin = -2;
  cfg.ConstMax = 3;
  gp::eaopt::Rng rng(9);
  // ContextFor copies the configuration, so changing cfg between the two calls gives one context
  // that always makes constants and one that always makes variables.
  cfg.PConst = 1;
  auto consts = ContextFor(cfg, 4);
  cfg.PConst = 0;
  auto vars = ContextFor(cfg, 4);
  std::set<std::uint64_t> cols;
  for (int i = 0; i < 200; ++i) {
    const Operator c = gp::xgp::NewOp(*consts, true, rng);
    ASSERT_EQ(c->kind(), Kind::Const);
    EXPECT_GE(c->value(), -2);
    // Constants fall in [ConstMin, ConstMax), here from -2 up to but not including 3.
    EXPECT_LT(c->value(), 3);
    const Operator v = gp::xgp::NewOp(*vars, true, rng);
    ASSERT_EQ(v->kind(), Kind::Var);
    cols.insert(v->index());
    const Operator f = gp::xgp::NewOp(*vars, false, rng);
    // Non-leaf draws come only from the configured add, sub and mul.
    EXPECT_TRUE(f->Name() == "add" || f->Name() == "sub" || f->Name() == "mul") << f->Name();
  }
  EXPECT_EQ(cols, (std::set<std::uint64_t>{0, 1, 2, 3}));
}

TEST(XgpMutation, PointMutationKeepsShapeAndArity) {
  auto cfg = SmallConfig();
  cfg.Funcs = "add,sub,neg,abs";
  // With rate 1, every node is considered for mutation.
  cfg.PointMutationRate = 1;
  auto ctx = ContextFor(cfg, 5);
  gp::eaopt::Rng rng(3);
  // Pre-order: 0 add, 1 neg, 2 x0, 3 mul, 4 the constant 2, 5 x1.
  const Operator t = Add(Neg(Var(0)), Mul(Const(2), Var(1)));  // mul is not in the list
  bool changed = false;
  for (int i = 0; i < 50; ++i) {
    const Operator m = gp::xgp::PointMutation(*ctx, t, rng);
    std::vector<unsigned> arities_t, arities_m;
    std::vector<Kind> kinds_m;
    walk(t, [&](const Operator& n, unsigned, std::size_t) { return arities_t.push_back(n->Arity()), false; });
    walk(m, [&](const Operator& n, unsigned, std::size_t) {
      arities_m.push_back(n->Arity());
      kinds_m.push_back(n->kind());
      return false;
    });
    // Arities must match in pre-order, so each node is swapped only for one of the same arity.
    EXPECT_EQ(arities_m, arities_t);
    EXPECT_TRUE(kinds_m[0] == Kind::Add || kinds_m[0] == Kind::Sub);
    EXPECT_TRUE(kinds_m[1] == Kind::Neg || kinds_m[1] == Kind::Abs);
    // mul is not configured, yet with rate 1 it is replaced by a configured binary function; the
    // constant at position 4 stays a constant.
    EXPECT_TRUE(kinds_m[3] == Kind::Add || kinds_m[3] == Kind::Sub);
    EXPECT_EQ(kinds_m[4], Kind::Const);
    changed = changed || m->String() != t->String();
  }
  EXPECT_TRUE(changed);
  cfg.PointMutationRate = 0;
  auto still = ContextFor(cfg, 5);
  EXPECT_EQ(gp::xgp::PointMutation(*still, t, rng), t);  // nothing drawn: the same tree
  // No function of that arity: the node stays.
  auto unary_only = ContextFor(SmallConfig(), 5);
  // With no binary functions available, MutateNode returns the binary node itself.
  unary_only->fm[2].clear();
  const Operator add = Add(Var(0), Var(1));
  EXPECT_EQ(gp::xgp::MutateNode(*unary_only, add, rng), add);
}

TEST(XgpMutation, HoistSubtreeAndCrossover) {
  auto ctx = ContextFor(SmallConfig(), 3);
  gp::eaopt::Rng rng(11);
  const Operator t1 = Add(Mul(Var(0), Var(1)), Sub(Var(2), Const(1)));
  const Operator t2 = Div(Cos(Var(2)), Const(7));
  for (int i = 0; i < 50; ++i) {
    const Operator h = gp::xgp::HoistMutation(t1, rng);
    // Hoisting never grows the tree.
    EXPECT_LE(Size(h), Size(t1));
    // The hoisted result is t1 with one subtree replaced by one of its own
    // subtrees, so its text is made of t1's pieces.
    const std::string s = h->String();
    EXPECT_TRUE(s.find("x0") != std::string::npos || s.find("x1") != std::string::npos ||
                s.find("x2") != std::string::npos || s == "1")
        << s;

    auto [a, b] = gp::xgp::SubtreeCrossover(t1, t2, rng);
    // Crossover exchanges subtrees between the two parents, so their total node count is kept.
    EXPECT_EQ(Size(a) + Size(b), Size(t1) + Size(t2));

    const Operator m = gp::xgp::SubtreeMutation(*ctx, t1, rng);
    EXPECT_GE(Size(m), 1u);
  }
  EXPECT_EQ(t1->String(), "x0*x1+x2-1");  // inputs never change
}

TEST(XgpProgram, PredictRules) {
  auto reg = ContextFor(SmallConfig(), 2);
  const std::vector<Column> X = {{1, 2}, {3, 4}};
  // For a regression loss, Predict returns the raw tree values, 1+3 and 2+4.
  auto y = gp::xgp::Program(reg, Add(Var(0), Var(1))).Predict(X, false);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, (std::vector<double>{4, 6}));

  auto cfg = SmallConfig();
  cfg.LossMetric = gp::metrics::LogLoss();
  auto cls = ContextFor(cfg, 2);
  const std::vector<Column> one = {{0}};
  const gp::xgp::Program p(cls, Const(-0.2));
  EXPECT_EQ(*p.Predict(one, false), std::vector<double>{0});
  // The probability is the logistic of -0.2, 1 / (1 + e^0.2) ≈ 0.450166. The label for -0.2 is 0,
  // while 0.3 gives 1.
  EXPECT_NEAR((*p.Predict(one, true))[0], 0.450166, 1e-6);
  EXPECT_EQ(*gp::xgp::Program(cls, Const(0.3)).Predict(one, false), std::vector<double>{1});

  const std::vector<Column> nan_col = {{1, std::nan("")}};
  auto bad = gp::xgp::Program(reg, Var(0)).Predict(nan_col, false);
  ASSERT_FALSE(bad.has_value());
  // A NaN in the predictions is an error, not a value.
  EXPECT_EQ(bad.error().message, "yPred contains NaNs");
  auto empty = gp::xgp::Program(reg, Var(0)).Predict({}, false);
  ASSERT_FALSE(empty.has_value());
  // An empty X and columns of unequal length are both rejected.
  EXPECT_EQ(empty.error().message, "Program.go Length of X is < 1");
  const std::vector<Column> ragged = {{1, 2}, {3}};
  auto uneven = gp::xgp::Program(reg, Add(Var(0), Var(1))).Predict(ragged, false);
  ASSERT_FALSE(uneven.has_value());
  EXPECT_EQ(uneven.error().message, "Every column of X must hold the same number of rows");
}

TEST(XgpProgram, EvaluateAddsParsimony) {
  auto cfg = SmallConfig();
  cfg.ParsimonyCoeff = 0.5;
  auto ctx = ContextFor(cfg, 1);
  ctx->X = {{1, 2, 3}};
  ctx->Y = {1, 2, 5};
  auto f = gp::xgp::Program(ctx, Var(0)).Evaluate();  // MSE 4/3, one node
  ASSERT_TRUE(f.has_value());
  // Fitness is loss plus the parsimony coefficient times the node count. Residuals 0, 0 and -2
  // give 4/3, plus 0.5 * 1 here and 0.5 * 3 for the three-node tree.
  EXPECT_DOUBLE_EQ(*f, 4.0 / 3 + 0.5);
  auto g = gp::xgp::Program(ctx, Mul(Var(0), Const(1))).Evaluate();  // 3 nodes
  EXPECT_DOUBLE_EQ(*g, 4.0 / 3 + 1.5);
  ctx->Y = {1, std::nan(""), 5};
  auto h = gp::xgp::Program(ctx, Var(0)).Evaluate();  // NaN loss: +infinity, no error
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(std::isinf(*h));
  ctx->X = {{1, std::nan(""), 3}};
  // A NaN in X makes the prediction NaN, which is an error rather than an infinite fitness.
  auto e = gp::xgp::Program(ctx, Var(0)).Evaluate();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "yPred contains NaNs");
}

// Polishing scores trial constants on the flat form of the tree; each score
// must be the one the tree rebuilt with those constants gets, for a
// regression and a classification loss, NaN predictions included.
TEST(XgpProgram, FlatEvaluationWithOtherConstantsScoresLikeTheRebuiltTree) {
  for (const char* loss : {"mse", "logloss"}) {
    auto cfg = SmallConfig();
    cfg.ParsimonyCoeff = 0.01;
    cfg.LossMetric = *gp::metrics::ParseMetric(loss, 1);
    auto ctx = ContextFor(cfg, 2);
    ctx->LossMetric = cfg.LossMetric;
    // At row 2, x0 - 2 is zero, so the divisor takes the protected branch.
    ctx->X = {{-1, 0.5, 2, 0}, {3, 0, -2, 1}};
    ctx->Y = {0, 1, 1, 0};
    // The constants in pre-order are 0.5 under Mul and 2 under Sub. Each c below replaces them;
    // e.g. {1, 0} turns the divisor into x0 - 0.
    const gp::xgp::Program p(ctx, Add(Mul(Const(0.5), Var(0)), Div(Var(1), Sub(Var(0), Const(2)))));
    const gp::op::Flat flat = gp::op::Flat::Compile(p.Op);
    for (const std::vector<double>& c : std::vector<std::vector<double>>{{0.5, 2}, {-3, 0.25}, {1, 0}, {std::nan(""), 1}}) {
      auto want = gp::xgp::Program(ctx, gp::op::SetConsts(p.Op, c)).Evaluate();
      auto got = p.Evaluate(flat, c);
      // Both paths must agree on success or failure. The NaN constant makes the predictions NaN,
      // and then the error messages must match.
      ASSERT_EQ(got.has_value(), want.has_value()) << loss;
      if (want) {
        // Exact equality: the flat path must reproduce the rebuilt tree's fitness bit for bit.
        EXPECT_EQ(*got, *want) << loss;
      } else {
        EXPECT_EQ(got.error().message, want.error().message);
      }
    }
  }
}

// A search's memo answers for programs of the same shape, variables and
// constant bits; anything else is scored anew, and failures are not kept.
TEST(XgpProgram, MemoAnswersOnlyForTheSameProgram) {
  auto ctx = ContextFor(SmallConfig(), 2);
  ctx->X = {{1, 2, 3}, {0, 1, 0}};
  ctx->Y = {1, 2, 3};
  // A memo attached to the context lets Evaluate look up and store fitness values.
  ctx->Memo = std::make_shared<gp::xgp::FitnessMemo>();
  auto tree = [] { return Add(Var(0), Mul(Var(1), Const(0.5))); };
  const auto first = gp::xgp::Program(ctx, tree()).Evaluate();
  ASSERT_TRUE(first.has_value());
  // The first successful evaluation adds one entry.
  EXPECT_EQ(ctx->Memo->Size(), 1u);

  // New targets: a rebuilt equal tree still gets the remembered fitness,
  // which shows no pass over the rows ran; the others are scored on the new
  // targets.
  ctx->Y = {10, 20, 30};
  const auto again = gp::xgp::Program(ctx, tree()).Evaluate();
  ASSERT_TRUE(again.has_value());
  // This equals the old fitness although the targets changed, which only a memo hit can produce.
  EXPECT_EQ(*again, *first);
  // The four other trees differ from the first in a variable, a constant value, the function, and
  // the constant 0.5 versus -0.0.
  for (const Operator& other : {Add(Var(0), Mul(Var(0), Const(0.5))), Add(Var(0), Mul(Var(1), Const(0.25))),
                                Sub(Var(0), Mul(Var(1), Const(0.5))), Add(Var(0), Mul(Var(1), Const(-0.0)))}) {
    const auto fresh = gp::xgp::Program(ctx, other).Evaluate();
    ASSERT_TRUE(fresh.has_value());
    EXPECT_GT(*fresh, 100.0) << other->String();  // scored against the new targets
  }
  // One entry from the first tree, plus one for each of the four others.
  EXPECT_EQ(ctx->Memo->Size(), 5u);

  // A failing program is scored (and fails) every time.
  ctx->X = {{1, std::nan(""), 3}, {0, 1, 0}};
  // Row 1 reads NaN from x0, so the prediction is NaN and Evaluate fails.
  gp::xgp::Program nan(ctx, Div(Var(0), Var(1)));
  for (int i = 0; i < 2; ++i) {
    const auto e = nan.Evaluate();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message, "yPred contains NaNs");
  }
  // The failing program added no entry.
  EXPECT_EQ(ctx->Memo->Size(), 5u);
}

TEST(XgpProgram, SerialForm) {
  auto ctx = ContextFor(SmallConfig(), 1);
  const gp::xgp::Program p(ctx, Mul(Var(0), Const(2)));
  const std::string json = p.MarshalJSON();
  // The program's JSON wraps the tree's serial form together with the loss metric name.
  EXPECT_EQ(json, gptest::ProgramJson(gptest::FuncJson("mul", gptest::VarJson(0), gptest::ConstJson("2"))));
  auto back = gp::xgp::Program::UnmarshalJSON(json);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->String(), "x0*2");
  // The read-back program gets a context with the named loss metric.
  EXPECT_EQ(back->GP->LossMetric->String(), "mse");
  EXPECT_EQ(back->MarshalJSON(), json);
  const std::vector<Column> X = {{1.5}};
  EXPECT_EQ(*back->Predict(X, false), std::vector<double>{3});

  auto cls = gp::xgp::Program::UnmarshalJSON(gptest::ProgramJson(gptest::ConstJson("-0.2"), "logloss"));
  ASSERT_TRUE(cls.has_value());
  // A logloss program predicts labels, so the constant -0.2 gives 0.
  EXPECT_EQ(*cls->Predict(X, false), std::vector<double>{0});

  struct Case {
    const char* json;
    const char* error;
  };
  // Metric names are case sensitive, and a bad function inside op is reported as such. A missing
  // op and truncated JSON each have their own message.
  const Case bad[] = {
      {R"({"op":{"type":"var","value":"0","operands":[]},"loss_metric":"MSE"})", "Unknown metric name: 'MSE'"},
      {R"({"op":{"type":"func","value":"pow","operands":[]},"loss_metric":"mse"})", "Unknown function name 'pow'"},
      {R"({"loss_metric":"mse"})", "Program has no 'op' member"},
      {R"({"op":)", "Invalid JSON for a program"},
  };
  for (const Case& c : bad) {
    auto r = gp::xgp::Program::UnmarshalJSON(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(XgpModel, BreedingMarksOnlyChangedOffspring) {
  auto ctx = ContextFor(SmallConfig(), 2);
  ctx->X = {{1, 2, 3}, {0, 1, 0}};
  ctx->Y = {1, 2, 3};
  auto population = [&] {
    gp::eaopt::Population pop;
    pop.RNG = gp::eaopt::Rng(1);
    for (int i = 0; i < 6; ++i) {
      // Six programs x0 + i, each evaluated before breeding so that every individual starts marked
      // evaluated.
      auto ind = gp::eaopt::NewIndividual(std::make_unique<gp::xgp::Program>(ctx, Add(Var(0), Const(i))), pop.RNG);
      EXPECT_TRUE(ind.Evaluate().has_value());
      pop.Individuals.push_back(std::move(ind));
    }
    return pop;
  };
  auto selector = std::make_shared<gp::eaopt::SelTournament>(3);
  gp::eaopt::Population keep = population();
  // With both probabilities 0, every offspring keeps its Evaluated flag.
  ASSERT_TRUE(gp::xgp::GAModel(selector, 0, 0).Apply(keep).has_value());
  ASSERT_EQ(keep.Individuals.size(), 6u);
  for (const auto& ind : keep.Individuals) EXPECT_TRUE(ind.Evaluated);

  gp::eaopt::Population change = population();
  ASSERT_TRUE(gp::xgp::GAModel(selector, 0.5, 0.5).Apply(change).has_value());
  ASSERT_EQ(change.Individuals.size(), 6u);
  // With probabilities 0.5 and this seed, every offspring is marked for re-evaluation.
  for (const auto& ind : change.Individuals) EXPECT_FALSE(ind.Evaluated);

  gp::eaopt::Population tiny = population();
  tiny.Individuals.resize(2);
  // A tournament of 3 cannot run on 2 individuals.
  auto err = gp::xgp::GAModel(selector, 0, 0).Apply(tiny);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message,
            "not enough individuals to select 1 with NContestants = 3, have 2 individuals and need at least 3");
}

TEST(XgpGP, ConstructionErrors) {
  auto cfg = SmallConfig();
  cfg.Funcs = "add,pow";
  auto bad_funcs = gp::xgp::NewGP(cfg);
  ASSERT_FALSE(bad_funcs.has_value());
  EXPECT_EQ(bad_funcs.error().message, "Unknown function name 'pow'");
  cfg = SmallConfig();
  cfg.NIndividuals = 0;
  auto no_pop = gp::xgp::NewGP(cfg);
  ASSERT_FALSE(no_pop.has_value());
  EXPECT_EQ(no_pop.error().message, "PopSize has to be strictly higher than 0");
  // A loss where bigger is better is negated so that the search minimises.
  cfg = SmallConfig();
  cfg.LossMetric = gp::metrics::R2();
  auto neg = gp::xgp::NewGP(cfg);
  ASSERT_TRUE(neg.has_value());
  // R2 rises with quality, so the search minimises its negation, named neg_r2.
  EXPECT_EQ(neg->context().LossMetric->String(), "neg_r2");
}

TEST(XgpGP, FitFailures) {
  const std::vector<Column> X = {{1, 2, 3, 4}, {0, 1, 0, 1}};
  {
    auto gp = gp::xgp::NewGP(SmallConfig());
    ASSERT_TRUE(gp.has_value());
    auto p = gp->Predict(X, false);
    ASSERT_FALSE(p.has_value());
    // Predict before any fit is an error.
    EXPECT_EQ(p.error().message, "The GP has not been trained yet");
  }
  {
    auto cfg = SmallConfig();
    cfg.LossMetric = gp::metrics::LogLoss();
    auto gp = gp::xgp::NewGP(cfg);
    const std::vector<double> y = {0, 1, 2, 1};
    auto r = gp->Fit(X, y);
    ASSERT_FALSE(r.has_value());
    // logloss with three distinct labels is rejected.
    EXPECT_EQ(r.error().message, "Multi-class classification is not supported");
  }
  {
    auto cfg = SmallConfig();
    cfg.PConst = 0;  // every tree reads the NaN column
    auto gp = gp::xgp::NewGP(cfg);
    const std::vector<Column> nan_x = {{1, std::nan(""), 3, 4}};
    const std::vector<double> y = {1, 2, 3, 4};
    auto r = gp->Fit(nan_x, y);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "yPred contains NaNs");
  }
  {
    // No program ever reaches a finite fitness: the estimator stays untrained.
    auto gp = gp::xgp::NewGP(SmallConfig());
    const std::vector<double> y = {1, std::nan(""), 3, 4};
    // Every target set holds a NaN, so every fitness is infinite; Fit ends with no best program
    // and reports the untrained error.
    auto r = gp->Fit(X, y);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "The GP has not been trained yet");
    EXPECT_EQ(gp->Best(), nullptr);
    EXPECT_EQ(gp->Predict(X, false).error().message, "The GP has not been trained yet");
  }
  {
    auto gp = gp::xgp::NewGP(SmallConfig());
    const std::vector<double> y = {1, 2, 3};
    auto r = gp->Fit(X, y);
    ASSERT_FALSE(r.has_value());
    // Columns of 4 rows do not match 3 targets.
    EXPECT_EQ(r.error().message, "Every column of X must hold one value per target (4 != 3)");
  }
}

TEST(XgpPolish, CmaesFindsTheMinimum) {
  auto f = [](std::span<const double> x) {
    return (x[0] - 1.5) * (x[0] - 1.5) + 10 * (x[1] + 2) * (x[1] + 2) + (x[2] - 0.25) * (x[2] - 0.25);
  };
  // The quadratic has its minimum at (1.5, -2, 0.25), and the search starts from the origin.
  auto x = gp::xgp::MinimizeCmaes(f, {0, 0, 0}, 77);
  ASSERT_TRUE(x.has_value());
  EXPECT_NEAR((*x)[0], 1.5, 1e-4);
  EXPECT_NEAR((*x)[1], -2, 1e-4);
  EXPECT_NEAR((*x)[2], 0.25, 1e-4);
  // Failing regions count as +infinity and are avoided.
  auto walled = [](std::span<const double> x) {
    return x[0] < 0 ? std::numeric_limits<double>::infinity() : (x[0] - 0.5) * (x[0] - 0.5);
  };
  // Starting at 2, the search must reach 0.5, next to a region where f is infinite.
  auto y = gp::xgp::MinimizeCmaes(walled, {2}, 5);
  ASSERT_TRUE(y.has_value());
  EXPECT_NEAR((*y)[0], 0.5, 1e-4);
}

// A limit on the calls of f stops the search before a generation would pass
// it; without one the same search runs longer.
TEST(XgpPolish, CmaesKeepsToItsEvaluationLimit) {
  std::size_t calls = 0;
  auto f = [&](std::span<const double> x) {
    ++calls;
    return (x[0] - 3) * (x[0] - 3) + (x[1] + 1) * (x[1] + 1);
  };
  gp::xgp::CmaesOptions limited;
  limited.max_evaluations = 100;  // the start and 5 generations of 17
  auto x = gp::xgp::MinimizeCmaes(f, {0, 0}, 3, limited);
  ASSERT_TRUE(x.has_value());
  // One start evaluation plus 5 generations of 17 makes 86. A sixth generation would reach 103,
  // past the limit of 100, so it is not run.
  EXPECT_EQ(calls, 86u);
  EXPECT_LT(f(*x), f(std::vector<double>{0, 0}));
  calls = 0;
  ASSERT_TRUE(gp::xgp::MinimizeCmaes(f, {0, 0}, 3).has_value());
  // Without a limit, the same search makes more than 200 calls.
  EXPECT_GT(calls, 200u);
}

// With the same evolution (the driver's own generator), polishing changes only
// the constants of the best program, and only for the better.
TEST(XgpPolish, PolishingTunesOnlyTheConstantsOfTheBestProgram) {
  gp::eaopt::Rng data(11);
  std::vector<Column> X(2, Column(120));
  std::vector<double> y(120);
  for (std::size_t i = 0; i < 120; ++i) {
    for (auto& c : X) c[i] = data.Float64() * 2 - 1;
    y[i] = 2.7 * X[0][i] + 1.3 - X[1][i];
  }
  auto fit = [&](bool polish) {
    auto cfg = SmallConfig();
    cfg.PConst = 0.5;
    cfg.ConstMin = -1;
    cfg.ConstMax = 1;
    cfg.NIndividuals = 40;
    cfg.NGenerations = 6;
    // The driver generator is fixed so that both fits evolve alike; only RNG differs between them.
    cfg.DriverRNG.emplace(5);
    cfg.RNG.reset();
    if (polish) cfg.RNG.emplace(9);
    auto gp = gp::xgp::NewGP(cfg);
    EXPECT_TRUE(gp.has_value());
    EXPECT_TRUE(gp->Fit(X, y).has_value());
    return *gp->Best();
  };
  const std::uint64_t before = gp::xgp::ConstantOptimisations();
  gp::xgp::Program plain = fit(false);
  // The unseeded fit leaves the optimisation counter unchanged; the seeded one below adds exactly
  // one.
  EXPECT_EQ(gp::xgp::ConstantOptimisations(), before);
  gp::xgp::Program polished = fit(true);
  EXPECT_EQ(gp::xgp::ConstantOptimisations(), before + 1);
  const std::vector<double> plain_consts = gp::op::GetConsts(plain.Op);
  ASSERT_FALSE(plain_consts.empty()) << plain.String();
  // Putting the plain program's constants into the polished tree reproduces the plain program's
  // text, so only the constants differ.
  EXPECT_EQ(gp::op::SetConsts(polished.Op, plain_consts)->String(), plain.String());
  EXPECT_NE(gp::op::GetConsts(polished.Op), plain_consts);
  // Polishing must strictly improve the fitness.
  EXPECT_LT(*polished.Evaluate(), *plain.Evaluate()) << polished.String() << " vs " << plain.String();
}

// Coefficient of determination, 1 - SS_res / SS_tot, with SS_tot taken around the targets' mean.
double R2(const std::vector<double>& y, const std::vector<double>& p) {
  double mean = 0;
  for (double v : y) mean += v;
  mean /= static_cast<double>(y.size());
  double ss_res = 0;
  double ss_tot = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    ss_res += (y[i] - p[i]) * (y[i] - p[i]);
    ss_tot += (y[i] - mean) * (y[i] - mean);
  }
  return 1 - ss_res / ss_tot;
}

TEST(XgpGP, RecoversAProductPlusATerm) {
  gp::eaopt::Rng data(2024);
  std::vector<Column> X(3, Column(200));
  std::vector<double> y(200);
  for (std::size_t i = 0; i < 200; ++i) {
    for (auto& c : X) c[i] = data.Float64() * 2 - 1;
    // The target x0*x1 + x2 has no noise, so add and mul alone can express it exactly.
    y[i] = X[0][i] * X[1][i] + X[2][i];
  }
  auto cfg = SmallConfig();
  cfg.NIndividuals = 200;
  cfg.NGenerations = 40;
  cfg.PConst = 0.1;
  cfg.RNG.emplace(7);
  auto gp = gp::xgp::NewGP(cfg);
  ASSERT_TRUE(gp.has_value());
  auto fit = gp->Fit(X, y, {}, {}, {}, {}, true);
  ASSERT_TRUE(fit.has_value()) << fit.error().message;
  auto pred = gp->Predict(X, false);
  ASSERT_TRUE(pred.has_value());
  const double r2 = R2(y, *pred);
  // RecordProperty stores the score and the best program in the test's XML report.
  RecordProperty("r2", std::to_string(r2));
  RecordProperty("program", gp->Best()->String());
  // R² above 0.999 means the search found the formula or something very close to it.
  EXPECT_GT(r2, 0.999) << gp->Best()->String();
}

}  // namespace
