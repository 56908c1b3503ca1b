/*
 * Tests the expression-tree operators and their compiled flat form. Trees are built with the
 * builder functions, then checked for evaluation over column data, text rendering, simplification,
 * pre-order walking and replacement, constant access, function-name parsing and JSON
 * serialisation. Evaluation is checked three ways: against hand-worked rows from ThreeCols,
 * against the recursive RowValue reference on trees drawn by RandomTree, and, for Flat, against
 * the tree evaluator with a bit-level comparison. Nodes are shared, so many tests also check that
 * inputs stay unchanged and that untouched subtrees come back as the very same pointer.
 */
#include "gp/op.hpp"
#include "gp/op_flat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <functional>
#include <random>
#include <thread>

namespace {

using gp::op::Operator;
using namespace gp::op;  // builders: Add, Mul, Var, Const, ...

// ExpectSameValues matches expected NaN entries with isnan, since NaN never compares equal to
// itself.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// x0 has a zero at row 2 and x1 has zeros at rows 0 and 2, so protected Div and Inv hit a zero
// divisor. x2 holds -5 and 0.5 to cover negative and fractional values.
std::vector<gp::op::Column> ThreeCols() {
  return {{1, -2, 0, 3}, {0, 4, 0, -1}, {2, 2, -5, 0.5}};
}

// A size mismatch ends only this helper through ASSERT_EQ, and the calling test goes on.
// EXPECT_DOUBLE_EQ allows a few units in the last place, and an expected NaN accepts any NaN.
void ExpectSameValues(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "row " << i;
    } else {
      EXPECT_DOUBLE_EQ(got[i], want[i]) << "row " << i;
    }
  }
}

// x0 = {1,-2,0,3}, x1 = {0,4,0,-1}, x2 = {2,2,-5,0.5}
TEST(OpEval, PerKindValues) {
  const auto X = ThreeCols();
  struct Case {
    const char* name;
    Operator tree;
    std::vector<double> want;
  };
  // Worked rows for the less obvious cases. Var(7) has no eighth column and reads x2. If(x0, x1,
  // x2) on row 0 sees 1 > 0 and takes x2 = 2; on rows 1 and 2 it sees -2 and 0 and takes x1 = 4
  // and 0. The nested case on row 0 is 1*0 - (2 + 1) = -3. Div(x1, x1) gives 1 on the zero rows by
  // protection and on the others by division.
  const Case cases[] = {
      {"const fills n rows", Const(2.5), {2.5, 2.5, 2.5, 2.5}},
      {"var copies column", Var(1), {0, 4, 0, -1}},
      {"var beyond columns reads last", Var(7), {2, 2, -5, 0.5}},
      {"abs", Abs(Var(0)), {1, 2, 0, 3}},
      {"cos", Cos(Var(1)), {1, std::cos(4.0), 1, std::cos(-1.0)}},
      {"sin", Sin(Var(1)), {0, std::sin(4.0), 0, std::sin(-1.0)}},
      {"inv protects zero", Inv(Var(1)), {1, 0.25, 1, -1}},
      {"neg", Neg(Var(0)), {-1, 2, -0.0, -3}},
      {"square", Square(Var(0)), {1, 4, 0, 9}},
      {"add", Add(Var(0), Var(1)), {1, 2, 0, 2}},
      {"sub", Sub(Var(0), Var(2)), {-1, -4, 5, 2.5}},
      {"mul", Mul(Var(0), Const(2)), {2, -4, 0, 6}},
      {"div protects zero", Div(Var(0), Var(1)), {1, -0.5, 1, -3}},
      {"div const by column", Div(Const(1), Var(2)), {0.5, 0.5, -0.2, 2}},
      {"max", Max(Var(0), Var(1)), {1, 4, 0, 3}},
      {"min", Min(Var(0), Var(1)), {0, -2, 0, -1}},
      // condition > 0 picks upper; 0 and below pick lower
      {"if", If(Var(0), Var(1), Var(2)), {2, 4, 0, 0.5}},
      {"if const condition", If(Const(1), Var(1), Const(9)), {9, 9, 9, 9}},
      {"nested right operands", Sub(Mul(Var(0), Var(1)), Add(Var(2), Square(Var(0)))), {-3, -14, 5, -12.5}},
      {"div of var by itself keeps protection", Div(Var(1), Var(1)), {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameValues(c.tree->Eval(X), c.want);
    // The output is pre-filled with 123 so that any row the buffer overload fails to write would
    // show up.
    std::vector<double> out(4, 123.0);
    c.tree->Eval(X, out);
    ExpectSameValues(out, c.want);
  }
}

TEST(OpEval, NaNPropagatesAndNaNDivisorIsNotZero) {
  const std::vector<gp::op::Column> X = {{1, 2}, {kNaN, 0}};
  // Row 0 divides by NaN, which is not equal to zero, so the quotient is NaN rather than the
  // protected 1. Row 1 divides by an exact zero and gets 1.
  ExpectSameValues(Div(Var(0), Var(1))->Eval(X), {kNaN, 1});
  ExpectSameValues(Inv(Var(1))->Eval(X), {kNaN, 1});
  // NaN condition selects lower; NaN against a number keeps the first in max.
  ExpectSameValues(If(Var(1), Const(5), Const(6))->Eval(X), {5, 5});
  // On row 0, 1 is compared with NaN. The second operand wins only when strictly greater, which
  // NaN never is, so 1 is kept. Row 1 keeps 2 over 0.
  ExpectSameValues(Max(Var(0), Var(1))->Eval(X), {1, 2});
}

TEST(OpEval, InputColumnsAndSharedSubtreesStayIntact) {
  auto X = ThreeCols();
  const auto before = X;
  Operator shared = Add(Var(0), Const(1));
  // The same node sits under both operands of Mul, so one use of shared must not overwrite values
  // the other use still needs.
  Operator tree = Mul(shared, Neg(shared));
  // shared gives {2,-1,1,4}, and multiplying by its negation gives -(v*v); row 3 is 4 * -4 = -16.
  ExpectSameValues(tree->Eval(X), {-4, -1, -1, -16});
  EXPECT_EQ(X, before);
  ExpectSameValues(shared->Eval(X), {2, -1, 1, 4});
}

// Row-by-row reference for the column evaluator.
double RowValue(const Node& n, const std::vector<gp::op::Column>& X, std::size_t r) {
  // Each call re-evaluates the operand subtree for this row, so Inv and Square evaluate their
  // operand twice. The results still agree because evaluation has no side effects.
  auto at = [&](unsigned i) { return RowValue(*n.Operand(i), X, r); };
  switch (n.kind()) {
    case Kind::Const: return n.value();
    // The index is clamped to the last column, mirroring the "var beyond columns reads last" case.
    case Kind::Var: return X[std::min<std::size_t>(n.index(), X.size() - 1)][r];
    case Kind::Abs: return std::fabs(at(0));
    case Kind::Cos: return std::cos(at(0));
    case Kind::Sin: return std::sin(at(0));
    // The zero test uses !=, so a NaN operand is divided through and yields NaN, as the column
    // evaluator's protected Inv and Div do.
    case Kind::Inv: return at(0) != 0 ? 1 / at(0) : 1;
    case Kind::Neg: return -at(0);
    case Kind::Square: return at(0) * at(0);
    case Kind::Add: return at(0) + at(1);
    case Kind::Sub: return at(0) - at(1);
    case Kind::Mul: return at(0) * at(1);
    case Kind::Div: return at(1) != 0 ? at(0) / at(1) : 1;
    // The second operand replaces the first only when strictly greater (or smaller, for Min), so
    // the first is kept whenever NaN is on either side.
    case Kind::Max: return at(1) > at(0) ? at(1) : at(0);
    case Kind::Min: return at(1) < at(0) ? at(1) : at(0);
    // Only a condition strictly above zero selects the third operand; zero, negatives and NaN
    // select the second.
    case Kind::If: return at(0) > 0 ? at(2) : at(1);
  }
  // Reached only for a kind the switch does not list.
  return 0;
}

// Deep random trees put function nodes in every operand position, so the
// evaluator's intermediate vectors nest many levels deep (If takes two at one
// level); every row must match the row-by-row reference to the last bit, also
// when several threads evaluate at once and row counts change between calls.
// A random complete tree over four columns with every kind of node.
Operator RandomTree(std::mt19937_64& rng, int depth) {
  // Only function kinds are listed here; Const and Var appear only as leaves chosen below.
  const Kind kinds[] = {Kind::Add, Kind::Sub, Kind::Mul, Kind::Div,    Kind::Max, Kind::Min, Kind::Abs,
                        Kind::Neg, Kind::Square, Kind::Inv, Kind::Sin, Kind::Cos, Kind::If};
  // A leaf is forced at depth 0 and is otherwise drawn with chance 1 in 8. One leaf in three is an
  // integer constant from -3 to 3 (rng() % 7 gives 0..6); the rest read one of x0..x3.
  if (depth == 0 || rng() % 8 == 0) return rng() % 3 == 0 ? Const(static_cast<double>(rng() % 7) - 3) : Var(rng() % 4);
  const Kind k = kinds[rng() % std::size(kinds)];
  if (KindArity(k) == 1) return Node::MakeUnary(k, RandomTree(rng, depth - 1));
  if (KindArity(k) == 2) return Node::MakeBinary(k, RandomTree(rng, depth - 1), RandomTree(rng, depth - 1));
  // Drawing the condition and the lower operand into named locals fixes the order in which the
  // three subtrees consume the generator.
  Operator c = RandomTree(rng, depth - 1);
  Operator l = RandomTree(rng, depth - 1);
  return Node::MakeIf(std::move(c), std::move(l), RandomTree(rng, depth - 1));
}

TEST(OpEval, ColumnEvaluationMatchesRowByRowOnDeepRandomTrees) {
  std::mt19937_64 rng(99);
  auto grow = [&](int depth) { return RandomTree(rng, depth); };
  std::vector<Operator> trees;
  // Depths cycle through 3..8, ten trees at each depth.
  for (int i = 0; i < 60; ++i) trees.push_back(grow(3 + i % 6));
  auto data = [&](std::size_t rows) {
    std::vector<gp::op::Column> X(4, gp::op::Column(rows));
    std::uniform_real_distribution<double> u(-2, 2);
    for (auto& c : X) {
      // About one value in five is an exact zero, so protected division and Inv often take their
      // zero branch.
      for (double& v : c) v = rng() % 5 == 0 ? 0.0 : u(rng);
    }
    return X;
  };
  // 257 rows and 3 rows give one long and one very short pass over the same trees.
  const std::vector<gp::op::Column> big = data(257), small = data(3);
  auto check = [&](const std::vector<gp::op::Column>& X, int& mismatches) {
    for (const Operator& t : trees) {
      const gp::op::Column got = t->Eval(X);
      for (std::size_t r = 0; r < got.size(); ++r) {
        const double want = RowValue(*t, X, r);
        // The comparison is exact, with no tolerance; a pair also counts as matching when both
        // sides are NaN.
        if (!(got[r] == want || (std::isnan(got[r]) && std::isnan(want)))) ++mismatches;
      }
    }
  };
  int here = 0;
  // Alternating big, small, big makes any scratch space kept between calls shrink and then grow
  // again.
  check(big, here);
  check(small, here);
  check(big, here);
  EXPECT_EQ(here, 0);
  int a = 0, b = 0;
  // The two threads share trees and data read-only and visit the row counts in opposite orders.
  // Each writes only its own counter, so the counts need no locking.
  std::thread t1([&] { check(big, a); check(small, a); });
  std::thread t2([&] { check(small, b); check(big, b); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
}

// Equal values must also agree in sign bit, so 0.0 and -0.0 differ. Unequal values count as the
// same only when both are NaN, whatever their payloads.
bool SameBits(double a, double b) { return a == b ? std::signbit(a) == std::signbit(b) : std::isnan(a) && std::isnan(b); }

// The flat form against the tree evaluator: random programs over columns that
// hold zeros, NaN and infinities, at row counts below, at and across the block
// size, with the program's own constants and with replaced ones.
TEST(OpFlat, MatchesTheTreeEvaluatorOnRandomPrograms) {
  std::mt19937_64 rng(4242);
  const double kInf = std::numeric_limits<double>::infinity();
  auto data = [&](std::size_t rows) {
    std::vector<gp::op::Column> X(4, gp::op::Column(rows));
    std::uniform_real_distribution<double> u(-3, 3);
    // One value in six is drawn from these specials; 1e308 overflows to infinity once doubled or
    // squared.
    const double specials[] = {0.0, -0.0, kNaN, kInf, -kInf, 1e308};
    for (auto& c : X) {
      for (double& v : c) v = rng() % 6 == 0 ? specials[rng() % std::size(specials)] : u(rng);
    }
    return X;
  };
  int compared = 0, mismatches = 0, nonfinite = 0;
  // 63, 64 and 65 sit on either side of 64, and 200 and 1000 span several multiples of it.
  for (std::size_t rows : {1, 3, 63, 64, 65, 200, 1000}) {
    const std::vector<gp::op::Column> X = data(rows);
    for (int i = 0; i < 40; ++i) {
      const Operator tree = RandomTree(rng, 1 + i % 7);
      const gp::op::Flat flat = gp::op::Flat::Compile(tree);
      // Compile must keep the node count, the pre-order list of constants and, through ToTree, the
      // exact text of the tree.
      ASSERT_EQ(flat.Size(), gp::op::Size(tree));
      ASSERT_EQ(flat.Consts(), gp::op::GetConsts(tree));
      EXPECT_EQ(flat.ToTree()->String(), tree->String());
      std::vector<double> other = flat.Consts();
      // Each constant is moved off its value, e.g. 2 becomes 2.75 and -3 becomes -4.75, so the
      // override path runs with values the program does not hold.
      for (double& c : other) c = c * 1.5 - 0.25;
      // The reference for the override path is the tree rebuilt with SetConsts and run by the tree
      // evaluator.
      const gp::op::Column want = tree->Eval(X), want_other = gp::op::SetConsts(tree, other)->Eval(X);
      const gp::op::Column got = flat.Eval(X);
      gp::op::Column got_other(rows);
      flat.Eval(X, got_other, other);
      for (std::size_t r = 0; r < rows; ++r) {
        // Each bool converts to 0 or 1, so a row adds at most two mismatches, one per constant
        // set.
        mismatches += !SameBits(got[r], want[r]) + !SameBits(got_other[r], want_other[r]);
        nonfinite += !std::isfinite(want[r]);
        compared += 2;
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << "of " << compared;
  // This bound stops the comparison from passing while the non-finite inputs never reached any
  // result.
  EXPECT_GT(nonfinite, 100);  // the specials reached the results
}

TEST(OpFlat, LeavesAndConstantsAlone) {
  const std::vector<gp::op::Column> X = {{1, 2, 3}, {4, 5, 6}};
  EXPECT_EQ(gp::op::Flat::Compile(Var(1)).Eval(X), (gp::op::Column{4, 5, 6}));
  // Var(9) lies past the two columns and reads the last one, x1.
  EXPECT_EQ(gp::op::Flat::Compile(Var(9)).Eval(X), (gp::op::Column{4, 5, 6}));  // past the last column
  gp::op::Flat c = gp::op::Flat::Compile(Const(2.5));
  EXPECT_EQ(c.Eval(X), (gp::op::Column{2.5, 2.5, 2.5}));
  c.SetConsts(std::vector<double>{-1});
  EXPECT_EQ(c.Eval(X), (gp::op::Column{-1, -1, -1}));
  // SetConsts rewrote the stored constant, and ToTree rebuilds the tree with the new value.
  EXPECT_EQ(c.ToTree()->String(), "-1");
  // Constants keep the tree's pre-order.
  gp::op::Flat f = gp::op::Flat::Compile(Sub(Mul(Const(2), Var(0)), Div(Var(1), Const(3))));
  EXPECT_EQ(f.Consts(), (std::vector<double>{2, 3}));
  // The values replace constants in pre-order: 10 takes the place of 2 under Mul, and 0 the place
  // of 3 under Div.
  f.SetConsts(std::vector<double>{10, 0});
  // Row 0 is 10*1 - 4/0. The protected division gives 1, so the result is 10 - 1 = 9.
  EXPECT_EQ(f.Eval(X), (gp::op::Column{10 - 1, 20 - 1, 30 - 1}));  // a zero divisor gives 1
  // ToTree gives back the tree as compiled, with no simplification of the zero divisor.
  EXPECT_EQ(f.ToTree()->String(), "10*x0-x1/0");
}

TEST(OpNode, ArityNameOperand) {
  Operator t = If(Var(12), Const(-3), Add(Var(0), Var(1)));
  // "if" has three operands. Operand returns nullptr for an index at or past the arity, and for
  // any index on a leaf.
  EXPECT_EQ(t->Arity(), 3u);
  EXPECT_EQ(t->Name(), "if");
  EXPECT_EQ(t->Operand(0)->Name(), "x12");
  EXPECT_EQ(t->Operand(1)->Name(), "-3");
  EXPECT_EQ(t->Operand(2)->Name(), "add");
  EXPECT_EQ(t->Operand(3), nullptr);
  EXPECT_EQ(Var(2)->Operand(0), nullptr);
  EXPECT_EQ(Square(Var(0))->Name(), "square");
}

TEST(OpNode, SetOperandCopiesAndShares) {
  Operator left = Mul(Var(0), Var(1));
  Operator right = Var(2);
  Operator t = Add(left, right);
  // SetOperand builds a new node with operand 1 replaced and leaves t as it was.
  Operator u = t->SetOperand(1, Const(4));
  EXPECT_EQ(t->String(), "x0*x1+x2");  // original untouched
  EXPECT_EQ(u->String(), "x0*x1+4");
  // Pointer equality shows that the left subtree is reused, not copied.
  EXPECT_EQ(u->Operand(0), left);  // untouched subtree is shared
  // An index past the arity still returns a new node, a different pointer, with unchanged
  // operands.
  Operator same = t->SetOperand(5, Const(4));
  EXPECT_NE(same, t);
  EXPECT_EQ(same->String(), t->String());
  Operator leaf = Var(3);
  // A leaf has no operand to set and comes back as the very same pointer.
  EXPECT_EQ(leaf->SetOperand(0, Const(1)), leaf);
}

TEST(OpString, Forms) {
  struct Case {
    Operator tree;
    const char* want;
  };
  // The expected strings fix the exact text. Mul brackets an Add operand, while Sub prints an Add
  // on its right without brackets. Square appends a superscript two, If prints its condition
  // against zero, and Abs uses bars. Constants print in plain decimal with the digits needed to
  // read the double back: 0.1 + 0.2 gives seventeen significant digits, and 1e21 has no exponent.
  const Case cases[] = {
      {Add(Var(0), Mul(Var(1), Const(2))), "x0+x1*2"},
      {Mul(Add(Var(0), Var(1)), Var(2)), "(x0+x1)*x2"},
      {Square(Add(Var(0), Var(1))), "(x0+x1)\u00b2"},
      {Square(Var(3)), "x3\u00b2"},
      {Neg(Const(0.25)), "-0.25"},
      {Neg(Sub(Var(0), Var(1))), "-(x0-x1)"},
      {If(Var(0), Var(1), Const(3)), "if(x0 < 0 then x1 else 3)"},
      {If(Sub(Var(0), Var(1)), Abs(Var(1)), Div(Var(2), Var(0))), "if((x0-x1) < 0 then |x1| else (x2/x0))"},
      {Sub(Var(0), Add(Var(1), Var(2))), "x0-x1+x2"},
      {Div(Mul(Var(0), Var(1)), Cos(Var(2))), "(x0*x1)/cos(x2)"},
      {Abs(Add(Var(0), Const(1))), "|(x0+1)|"},
      {Inv(Sin(Var(0))), "1/sin(x0)"},
      {Inv(Add(Var(0), Var(1))), "1/(x0+x1)"},
      {Max(Var(0), Min(Var(1), Const(-3))), "max(x0, min(x1, -3))"},
      {Const(1e21), "1000000000000000000000"},
      {Const(1e-7), "0.0000001"},
      {Const(0.1 + 0.2), "0.30000000000000004"},
      {Const(-3), "-3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.tree->String(), c.want);
}

TEST(OpSimplify, Rules) {
  struct Case {
    Operator tree;
    const char* want;
  };
  // A constant If condition below zero picks the second operand, while zero and positive
  // conditions pick the third. Div(-1, x0) becomes one over the negated variable, and Div(-1,
  // Neg(x0)) cancels both negations.
  const Case cases[] = {
      {Abs(Neg(Var(1))), "|x1|"},
      {Abs(Abs(Var(1))), "|x1|"},
      {Abs(Const(-2)), "2"},
      {Cos(Const(0)), "1"},
      {Sin(Const(0)), "0"},
      {Inv(Inv(Var(0))), "x0"},
      {Inv(Const(4)), "0.25"},
      {Inv(Const(0)), "1"},
      {Neg(Neg(Var(1))), "x1"},
      {Neg(Const(2)), "-2"},
      {Square(Neg(Var(1))), "x1\u00b2"},
      {Square(Neg(Const(3))), "9"},
      {Square(Const(-3)), "9"},
      {Add(Const(0), Var(2)), "x2"},
      {Add(Var(2), Const(0)), "x2"},
      {Add(Const(2), Const(3)), "5"},
      {Sub(Var(3), Var(3)), "0"},
      {Sub(Const(0), Var(1)), "-x1"},
      {Sub(Const(0), Neg(Var(1))), "x1"},
      {Sub(Const(5), Const(3)), "2"},
      {Sub(Var(1), Const(0)), "x1"},
      {Mul(Const(1), Var(0)), "x0"},
      {Mul(Const(-1), Var(0)), "-x0"},
      {Mul(Const(0), Var(0)), "0"},
      {Mul(Const(2), Const(4)), "8"},
      {Mul(Var(0), Const(-1)), "-x0"},
      {Mul(Var(0), Const(0)), "0"},
      {Mul(Var(0), Const(1)), "x0"},
      {Div(Var(2), Var(2)), "1"},
      {Div(Var(2), Const(-1)), "-x2"},
      {Div(Var(2), Const(0)), "1"},
      {Div(Var(2), Const(1)), "x2"},
      {Div(Const(3), Const(4)), "0.75"},
      {Div(Const(-1), Var(0)), "1/-x0"},
      {Div(Const(-1), Neg(Var(0))), "1/x0"},
      {Div(Const(0), Var(0)), "0"},
      {Div(Const(1), Var(0)), "1/x0"},
      {Div(Const(1), Inv(Var(0))), "x0"},
      {Max(Const(2), Const(5)), "5"},
      {Max(Const(5), Const(2)), "5"},
      {Min(Const(2), Const(5)), "2"},
      {If(Const(-1), Var(0), Var(1)), "x0"},
      {If(Const(0), Var(0), Var(1)), "x1"},
      {If(Const(2), Var(0), Var(1)), "x1"},
      // bottom-up: operands first, then the node's own rule
      {Add(Mul(Const(1), Var(0)), Sub(Var(1), Var(1))), "x0"},
      {Mul(Add(Const(1), Const(1)), Neg(Neg(Var(0)))), "2*x0"},
      {If(Sub(Const(1), Const(3)), Square(Neg(Var(0))), Var(1)), "x0\u00b2"},
      // nothing to do
      {Add(Var(0), Mul(Var(1), Const(2))), "x0+x1*2"},
      {Sub(Var(0), Var(1)), "x0-x1"},
  };
  // Each case's trace shows its unsimplified text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree->String());
    EXPECT_EQ(c.tree->Simplify()->String(), c.want);
  }
}

TEST(OpSimplify, PreservesValuesAndSharesUntouchedSubtrees) {
  const auto X = ThreeCols();
  Operator keep = Mul(Var(0), Sin(Var(2)));
  // The right operand simplifies Neg(Neg(x1)) to x1, then x1 - 0 to x1.
  Operator t = Add(keep, Sub(Neg(Neg(Var(1))), Const(0)));
  Operator s = t->Simplify();
  EXPECT_EQ(s->String(), "x0*sin(x2)+x1");
  // keep has nothing to simplify, so the result reuses it by pointer.
  EXPECT_EQ(s->Operand(0), keep);  // shared, not copied
  ExpectSameValues(s->Eval(X), t->Eval(X));
  // A tree with nothing to simplify comes back as the very same node.
  EXPECT_EQ(keep->Simplify(), keep);
}

// A node that simplified to itself is not walked again; its copies with a
// new operand, and new trees around it, must still be simplified in full.
TEST(OpSimplify, RepeatedSimplificationOfSharedAndCopiedNodes) {
  Operator done = Add(Mul(Var(0), Var(1)), Var(2));
  // Simplifying an already simplified node twice returns that same node both times.
  ASSERT_EQ(done->Simplify(), done);
  ASSERT_EQ(done->Simplify(), done);
  // Replacing x2 with x3 - x3 gives x0*x1 + 0, which must still fold to x0*x1 in the copy.
  EXPECT_EQ(done->SetOperand(1, Sub(Var(3), Var(3)))->Simplify()->String(), "x0*x1");
  // Operand 0 is the Mul node; replacing x1 with 1 gives x0*1, which simplifies to x0.
  EXPECT_EQ(done->Operand(0)->SetOperand(1, Const(1))->Simplify()->String(), "x0");
  EXPECT_EQ(Mul(Const(0), done)->Simplify()->String(), "0");
  // Neg(Neg(done)) reduces to done, but the x - x rule does not fire on these subtrees, so both
  // sides stay in the text.
  EXPECT_EQ(Sub(done, Neg(Neg(done)))->Simplify()->String(), "x0*x1+x2-x0*x1+x2");
  // Pre-order position 2 is x0. Replacing it with x5/x5 gives 1*x1 + x2, which folds to x1 + x2.
  EXPECT_EQ(ReplaceAt(done, 2, Div(Var(5), Var(5)))->Simplify()->String(), "x1+x2");
}

TEST(OpSimplify, ConstantConditionZeroDiffersFromEvaluation) {
  const std::vector<gp::op::Column> X = {{7, 8}};
  Operator t = If(Const(0), Const(1), Const(2));
  ExpectSameValues(t->Eval(X), {1, 1});  // c = 0 evaluates to lower
  EXPECT_EQ(t->Simplify()->String(), "2");  // but simplifies to upper
}

// Six nodes, three of them leaves and two of them constants; the walk, sample, replace and
// constant tests below rely on these counts.
Operator Sample3() {
  // pre-order: 0 add, 1 mul, 2 x0, 3 2.5, 4 neg, 5 -1
  return Add(Mul(Var(0), Const(2.5)), Neg(Const(-1)));
}

TEST(OpTree, WalkCountSelect) {
  Operator t = Sample3();
  std::vector<std::string> names;
  std::vector<unsigned> depths;
  // walk visits nodes in pre-order and passes each node, its depth below the root and its
  // position; returning false continues the walk.
  walk(t, [&](const Operator& n, unsigned depth, std::size_t pos) {
    EXPECT_EQ(pos, names.size());
    names.push_back(n->Name());
    depths.push_back(depth);
    return false;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"add", "mul", "x0", "2.5", "neg", "-1"}));
  EXPECT_EQ(depths, (std::vector<unsigned>{0, 1, 2, 2, 1, 2}));

  std::size_t visited = 0;
  walk(t, [&](const Operator&, unsigned, std::size_t pos) {
    ++visited;
    // Returning true at position 2 ends the whole walk, so positions 3 to 5 are never visited.
    return pos == 2;
  });
  EXPECT_EQ(visited, 3u);

  EXPECT_EQ(Count(t, [](const Operator& n) { return n->is_leaf(); }), 3u);
  EXPECT_EQ(Size(t), 6u);
  // Select indexes by pre-order position; position 6 is one past the last node and gives nullptr.
  EXPECT_EQ(Select(t, 4)->Name(), "neg");
  EXPECT_EQ(Select(t, 0), t);
  EXPECT_EQ(Select(t, 6), nullptr);
}

TEST(OpTree, SampleFollowsWeights) {
  Operator t = Sample3();
  std::mt19937_64 rng(7);
  auto zero = [](const Operator&, unsigned, std::mt19937_64&) { return 0.0; };
  for (int i = 0; i < 20; ++i) {
    // With every weight zero, Sample falls back to the root at position 0.
    auto [node, pos] = Sample(t, zero, rng);
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(node, t);
  }
  auto only_neg = [](const Operator& n, unsigned, std::mt19937_64&) { return n->kind() == Kind::Neg ? 1.0 : 0.0; };
  // Only neg has a nonzero weight, so every draw lands on position 4.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Sample(t, only_neg, rng).second, 4u);
  // Flat weights reach every position with roughly equal frequency.
  auto flat = [](const Operator&, unsigned, std::mt19937_64&) { return 1.0; };
  std::vector<int> hits(6, 0);
  for (int i = 0; i < 6000; ++i) ++hits[Sample(t, flat, rng).second];
  // 6000 draws over six equally weighted nodes expect 1000 each, with 150 as the allowed spread.
  for (int h : hits) EXPECT_NEAR(h, 1000, 150);
}

TEST(OpTree, ReplaceAndReplaceAt) {
  Operator t = Sample3();
  // Position 1 is the Mul subtree, so the whole product is replaced by x9.
  Operator r = ReplaceAt(t, 1, Var(9));
  EXPECT_EQ(r->String(), "x9+--1");
  EXPECT_EQ(r->Operand(1), t->Operand(1));  // sibling shared
  EXPECT_EQ(t->String(), "x0*2.5+--1");  // original untouched
  EXPECT_EQ(ReplaceAt(t, 5, Const(3))->String(), "x0*2.5+-3");
  // Position 0 replaces the root itself. A position past the end returns t unchanged, as the same
  // pointer.
  EXPECT_EQ(ReplaceAt(t, 0, Var(1))->String(), "x1");
  EXPECT_EQ(ReplaceAt(t, 99, Var(1)), t);

  auto is_const = [](const Operator& n) { return n->kind() == Kind::Const; };
  auto to_x7 = [](const Operator&) { return Var(7); };
  // With false, every constant is replaced. With true, only the first one in pre-order, 2.5, is
  // replaced and -1 stays.
  EXPECT_EQ(Replace(t, is_const, to_x7, false)->String(), "x0*x7+-x7");
  EXPECT_EQ(Replace(t, is_const, to_x7, true)->String(), "x0*x7+--1");
}

TEST(OpTree, GetAndSetConsts) {
  Operator t = Sample3();
  // Constants come in pre-order: 2.5 under Mul before -1 under Neg.
  EXPECT_EQ(GetConsts(t), (std::vector<double>{2.5, -1}));
  EXPECT_TRUE(GetConsts(Add(Var(0), Var(1))).empty());
  const std::vector<double> values = {4, 0.5};
  Operator u = SetConsts(t, values);
  EXPECT_EQ(u->String(), "x0*4+-0.5");
  // The x0 leaf before the replaced constant is shared with t.
  EXPECT_EQ(u->Operand(0)->Operand(0), t->Operand(0)->Operand(0));
  // Once every value is placed the rest of the tree is shared untouched.
  Operator v = Add(Mul(Const(1), Var(0)), Sub(Var(1), Var(2)));
  const std::vector<double> one = {3};
  // The one value fills the first constant; no constant remains after it, so the right subtree is
  // reused as it is.
  Operator w = SetConsts(v, one);
  EXPECT_EQ(w->String(), "3*x0+x1-x2");
  EXPECT_EQ(w->Operand(1), v->Operand(1));
}

TEST(OpFuncs, ParseFuncAndLists) {
  for (const char* name : {"abs", "add", "cos", "div", "if", "inv", "max", "min", "mul", "neg", "sin", "square",
                           "sub"}) {
    auto f = ParseFunc(name);
    ASSERT_TRUE(f.has_value()) << name;
    EXPECT_EQ((*f)->Name(), name);
    // Every accepted name maps to a function with that exact name and at least one operand.
    EXPECT_GE((*f)->Arity(), 1u);
  }
  // Names are case sensitive.
  auto bad = ParseFunc("Add");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Unknown function name 'Add'");

  // Duplicates and order are kept as written.
  auto list = ParseFuncs("add,sub,mul,div,add", ",");
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const auto& f : *list) names.push_back(f->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"add", "sub", "mul", "div", "add"}));

  // Pieces are not trimmed, so the space before "sub" makes the name unknown; an empty list yields
  // one empty name.
  auto spaced = ParseFuncs("add, sub", ",");
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error().message, "Unknown function name ' sub'");
  EXPECT_EQ(ParseFuncs("", ",").error().message, "Unknown function name ''");
}

TEST(OpSerial, ExactFormsAndRoundTrip) {
  // Values, including numbers and column indices, are written as JSON strings, and leaves carry an
  // empty operands array.
  EXPECT_EQ(OpToJson(Const(2.5)), R"({"type":"const","value":"2.5","operands":[]})");
  EXPECT_EQ(OpToJson(Mul(Var(0), Const(2))),
            R"({"type":"func","value":"mul","operands":[{"type":"var","value":"0","operands":[]},)"
            R"({"type":"const","value":"2","operands":[]}]})");
  // 1e21 and -1/3 check that constants survive the round trip exactly, not just as rounded text.
  const Operator trees[] = {
      Const(2.5),
      Const(1e21),
      Const(-1.0 / 3),
      If(Sub(Var(0), Const(1e-9)), Square(Var(11)), Max(Abs(Var(1)), Min(Inv(Var(2)), Cos(Sin(Neg(Var(0))))))),
      Div(Add(Var(0), Var(1)), Mul(Var(2), Const(0.1))),
  };
  const std::vector<gp::op::Column> X = {{0.5, -1, 2}, {3, 0.25, -2}, {1, 1, 0}};
  for (const Operator& t : trees) {
    // Each tree is written and read back, then compared by text, constants, rewritten JSON and
    // values on X.
    auto back = OpFromJson(OpToJson(t));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ((*back)->String(), t->String());
    EXPECT_EQ(GetConsts(*back), GetConsts(t));  // constants read back exactly
    EXPECT_EQ(OpToJson(*back), OpToJson(t));
    ExpectSameValues((*back)->Eval(X), t->Eval(X));
  }
}

TEST(OpSerial, ParseErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  // "x1" and "-1" are both rejected as column indices. A bad operand nested inside a valid
  // function reports its own error. A non-object top level and truncated JSON each have their own
  // message.
  const Case cases[] = {
      {R"({"type":"func","value":"pow","operands":[]})", "Unknown function name 'pow'"},
      {R"({"type":"var","value":"x1","operands":[]})", "Cannot parse 'x1' as a column index"},
      {R"({"type":"var","value":"-1","operands":[]})", "Cannot parse '-1' as a column index"},
      {R"({"type":"const","value":"abc","operands":[]})", "Cannot parse 'abc' as a number"},
      {R"({"type":"func","value":"add","operands":[{"type":"var","value":"0","operands":[]}]})",
       "Function 'add' needs 2 operands, got 1"},
      {R"({"type":"func","value":"neg","operands":[{"type":"func","value":"bad","operands":[]}]})",
       "Unknown function name 'bad'"},
      {R"({"type":"func","value":"neg","operands":{}})", "Tree node member 'operands' must be an array"},
      {R"([1])", "A tree node must be a JSON object"},
      {R"({"type":)", "Invalid JSON for a tree"},
  };
  for (const Case& c : cases) {
    auto r = OpFromJson(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(OpSerial, LenientShapes) {
  // Extra operands are parsed and ignored; null operands read as none.
  auto extra = OpFromJson(R"({"type":"func","value":"neg","operands":[{"type":"var","value":"1","operands":null},)"
                          R"({"type":"const","value":"5","operands":[]}]})");
  ASSERT_TRUE(extra.has_value()) << extra.error().message;
  // The var's null operands read as none, and the second operand given to neg is ignored.
  EXPECT_EQ((*extra)->String(), "-x1");
  auto exp = OpFromJson(R"({"type":"const","value":"1e3","operands":[]})");
  ASSERT_TRUE(exp.has_value());
  // Constants accept exponent notation.
  EXPECT_EQ((*exp)->value(), 1000);
}

}  // namespace
