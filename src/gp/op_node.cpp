// Node kinds: arity, names, vectorised evaluation, simplification, text form.
#include <cassert>
#include <cmath>
#include <deque>

#include "core/numfmt.hpp"
#include "gp/op.hpp"

namespace gp::op {


Operator Node::MakeConst(double value) { return std::make_shared<const Node>(Kind::Const, value, 0); }

Operator Node::MakeVar(std::uint64_t index) { return std::make_shared<const Node>(Kind::Var, 0.0, index); }

// Built as a mutable node so its operand slot can be filled, then handed out as an Operator,
// through which it is only shared read-only. The assert checks the arity in debug builds only.
Operator Node::MakeUnary(Kind kind, Operator op) {
  assert(KindArity(kind) == 1);
  auto n = std::make_shared<Node>(kind, 0.0, 0);
  n->ops_[0] = std::move(op);
  return n;
}

Operator Node::MakeBinary(Kind kind, Operator left, Operator right) {
  assert(KindArity(kind) == 2);
  auto n = std::make_shared<Node>(kind, 0.0, 0);
  n->ops_[0] = std::move(left);
  n->ops_[1] = std::move(right);
  return n;
}

// Operand order is condition, lower, upper. EvalInto keeps lower on rows whose condition is not
// above 0 and takes upper elsewhere. No arity assert is needed because the kind is fixed.
Operator Node::MakeIf(Operator condition, Operator lower, Operator upper) {
  auto n = std::make_shared<Node>(Kind::If, 0.0, 0);
  n->ops_[0] = std::move(condition);
  n->ops_[1] = std::move(lower);
  n->ops_[2] = std::move(upper);
  return n;
}

// Every operand slot is left unset. ParseOp fills the slots through SetOperand, and a node with
// empty slots must not be evaluated or serialised.
Operator Node::MakeFunc(Kind kind) { return std::make_shared<const Node>(kind, 0.0, 0); }

// Function names are the same strings ParseFunc looks up, so SerializeOp's "func" records parse
// back to the same kind. A Var prints as "x" plus its index, e.g. index 3 gives "x3".
std::string Node::Name() const {
  switch (kind_) {
    case Kind::Const:
      return core::FormatPlain(value_);
    case Kind::Var:
      return "x" + std::to_string(index_);
    case Kind::Abs:
      return "abs";
    case Kind::Cos:
      return "cos";
    case Kind::Sin:
      return "sin";
    case Kind::Inv:
      return "inv";
    case Kind::Neg:
      return "neg";
    case Kind::Square:
      return "square";
    case Kind::Add:
      return "add";
    case Kind::Sub:
      return "sub";
    case Kind::Mul:
      return "mul";
    case Kind::Div:
      return "div";
    case Kind::Max:
      return "max";
    case Kind::Min:
      return "min";
    case Kind::If:
      return "if";
  }
  return "";
}

// Copy-on-write: the copy shares the other operand subtrees with this node, and this node is left
// unchanged. A leaf comes back as itself. An index at or past the arity gives an unchanged copy.
Operator Node::SetOperand(std::size_t i, Operator op) const {
  if (is_leaf()) return shared_from_this();
  auto n = std::make_shared<Node>(*this);
  if (i < Arity()) n->ops_[i] = std::move(op);
  return n;
}

// ---- Evaluation ----------------------------------------------------------------
//
// A node writes its values into the span it is given. The first operand (for
// If the Lower branch) writes into the same span, so the values flow upwards
// in place; every other operand gets a vector of its own, except a Var or a
// Const there, which is read straight from the input column or broadcast.

namespace {

// An index past the last column reads the last column. For example, with 3 columns x7 reads X[2].
// X must not be empty.
const Column& VarColumn(Columns X, std::uint64_t index) {
  return index < X.size() ? X[index] : X.back();
}

// A read-only operand: a column or a single value repeated.
struct Arg {
  // A null col means every row reads scalar.
  const double* col = nullptr;
  double scalar = 0;
};

// Value vectors of the non-first operands, one per nesting level, kept by
// each thread between evaluations: evaluating a tree allocates nothing once
// the thread has seen a tree as deep and rows as many. A deque, so growing it
// never moves the vectors in use further up the tree.
std::deque<Column>& ScratchPool() {
  thread_local std::deque<Column> pool;
  return pool;
}

// Grows the pool to level + 1 vectors and vector level to at least n rows. It never shrinks. The
// pointer stays valid until a later call at the same level asks for more rows. Deeper levels use
// other vectors, so the pointer is not disturbed by them.
double* Scratch(std::size_t level, std::size_t n) {
  auto& pool = ScratchPool();
  while (pool.size() <= level) pool.emplace_back();
  Column& c = pool[level];
  if (c.size() < n) c.resize(n);
  return c.data();
}

// level: the first scratch vector this subtree may use.
void EvalInto(const Node& node, Columns X, std::span<double> out, std::size_t level);

// Evaluates a non-first operand into scratch vector `level` when it is not a
// leaf that can be read in place.
Arg EvalArg(const Node& node, Columns X, std::size_t n, std::size_t level) {
  // Const and Var need no buffer: a Const becomes a scalar and a Var points at its input column.
  // Any other subtree fills scratch vector level and starts its own operands at level + 1, so it
  // cannot overwrite the vector it is filling.
  if (node.kind() == Kind::Const) return Arg{nullptr, node.value()};
  if (node.kind() == Kind::Var) return Arg{VarColumn(X, node.index()).data(), 0};
  double* buf = Scratch(level, n);
  EvalInto(node, X, std::span<double>(buf, n), level + 1);
  return Arg{buf, 0};
}

// __restrict promises the loop writes no memory it reads through another pointer, which lets the
// loop vectorise.
template <class F>
void Map1(std::span<double> a, F f) {
  double* __restrict p = a.data();
  const std::size_t n = a.size();
  for (std::size_t i = 0; i < n; ++i) p[i] = f(p[i]);
}

template <class F>
void Map2(std::span<double> a, const Arg& b, F f) {
  double* __restrict p = a.data();
  const std::size_t n = a.size();
  // The column or scalar case is chosen once, outside the loop, so the loop body has no branch.
  if (b.col != nullptr) {
    const double* __restrict q = b.col;
    for (std::size_t i = 0; i < n; ++i) p[i] = f(p[i], q[i]);
  } else {
    const double s = b.scalar;
    for (std::size_t i = 0; i < n; ++i) p[i] = f(p[i], s);
  }
}

void EvalInto(const Node& node, Columns X, std::span<double> out, std::size_t level) {
  const std::size_t n = out.size();
  switch (node.kind()) {
    case Kind::Const:
      std::fill(out.begin(), out.end(), node.value());
      return;
    case Kind::Var: {
      const Column& c = VarColumn(X, node.index());
      // Only a debug assert checks that the column length equals the output length. A shorter
      // column would read past its end.
      assert(c.size() == n);
      std::copy(c.begin(), c.end(), out.begin());
      return;
    }
    default:
      break;
  }
  // The first operand writes straight into out. For If this is Lower, operand 1, which gives each
  // row its value unless the condition overrides it.
  const Node& first = *node.Operand(node.kind() == Kind::If ? 1 : 0);
  EvalInto(first, X, out, level);
  switch (node.kind()) {
    case Kind::Abs:
      Map1(out, [](double a) { return std::fabs(a); });
      return;
    case Kind::Cos:
      Map1(out, [](double a) { return std::cos(a); });
      return;
    case Kind::Sin:
      Map1(out, [](double a) { return std::sin(a); });
      return;
    case Kind::Inv:
      // Division by zero gives 1 rather than infinity: inv(0) = 1 and inv(4) = 0.25. Rule's
      // constant folding uses the same convention.
      Map1(out, [](double a) { return a != 0 ? 1.0 / a : 1.0; });
      return;
    case Kind::Neg:
      Map1(out, [](double a) { return -a; });
      return;
    case Kind::Square:
      Map1(out, [](double a) { return a * a; });
      return;
    default:
      break;
  }
  if (node.kind() == Kind::If) {
    // The condition uses scratch level and the upper branch uses level + 1. Both results stay
    // alive together, and the condition's own subtree has finished with level + 1 before the upper
    // branch reuses it.
    const Arg c = EvalArg(*node.Operand(0), X, n, level);
    const Arg u = EvalArg(*node.Operand(2), X, n, level + 1);
    double* l = out.data();
    for (std::size_t i = 0; i < n; ++i) {
      const double ci = c.col != nullptr ? c.col[i] : c.scalar;
      // Rows whose condition is 0, negative or NaN keep lower. For example, condition [-1, 0, 2],
      // lower [5, 5, 5] and upper [9, 9, 9] give [5, 5, 9].
      if (ci > 0) l[i] = u.col != nullptr ? u.col[i] : u.scalar;
    }
    return;
  }
  // out already holds the left operand, so each case combines it in place with the right operand,
  // which is held in b.
  const Arg b = EvalArg(*node.Operand(1), X, n, level);
  switch (node.kind()) {
    case Kind::Add:
      Map2(out, b, [](double x, double y) { return x + y; });
      return;
    case Kind::Sub:
      Map2(out, b, [](double x, double y) { return x - y; });
      return;
    case Kind::Mul:
      Map2(out, b, [](double x, double y) { return x * y; });
      return;
    case Kind::Div:
      // Division by zero gives 1, e.g. 3/0 = 1, matching Inv and Rule's folding of x/0.
      Map2(out, b, [](double x, double y) { return y != 0 ? x / y : 1.0; });
      return;
    case Kind::Max:
      // When the comparison is false, including when either side is NaN, the left value x is kept.
      // Min behaves the same way.
      Map2(out, b, [](double x, double y) { return y > x ? y : x; });
      return;
    case Kind::Min:
      Map2(out, b, [](double x, double y) { return y < x ? y : x; });
      return;
    default:
      assert(false && "unhandled kind");
  }
}

}  // namespace

// The row count comes from the first column. The result is a newly allocated vector, and scratch
// vectors are reused.
Column Node::Eval(Columns X) const {
  assert(!X.empty());
  Column out(X[0].size());
  EvalInto(*this, X, out, 0);
  return out;
}

// out must already hold exactly one slot per row.
void Node::Eval(Columns X, std::span<double> out) const {
  assert(!X.empty() && out.size() == X[0].size());
  EvalInto(*this, X, out, 0);
}

// ---- Simplification -----------------------------------------------------------
//
// Simplify rewrites the operands first and then applies the node's own rule.
// The rules below assume simplified operands; a rule that builds a new node
// and asks for it "simplified again" applies that node's rule directly, since
// its operands are simplified already.

namespace {

// These helpers accept null, because Rule reads operand slots 0 and 1 of every node, whatever its
// arity.
bool IsConst(const Operator& o) { return o && o->kind() == Kind::Const; }
bool IsConstValue(const Operator& o, double v) { return IsConst(o) && o->value() == v; }
bool IsVar(const Operator& o) { return o && o->kind() == Kind::Var; }
bool SameVar(const Operator& a, const Operator& b) { return IsVar(a) && IsVar(b) && a->index() == b->index(); }

Operator Rule(const Operator& node);

// The operand is already simplified, so only Neg's own rule is applied. For example, NegOf(Const
// 2) gives Const -2 and NegOf(neg x1) gives x1.
Operator NegOf(Operator o) { return Rule(Neg(std::move(o))); }
Operator InvOf(Operator o) { return Rule(Inv(std::move(o))); }

// Each case returns either the node itself, an existing operand, or a newly built node. Simplify
// uses the identity result to tell when nothing changed.
Operator Rule(const Operator& node) {
  const Operator& a = node->Operand(0);
  const Operator& b = node->Operand(1);
  switch (node->kind()) {
    case Kind::Const:
    case Kind::Var:
      return node;
    case Kind::Abs:
      if (IsConst(a)) return Const(std::fabs(a->value()));
      if (a && a->kind() == Kind::Abs) return a;
      // abs(neg x) becomes abs x, built without applying the rule again.
      if (a && a->kind() == Kind::Neg) return Abs(a->Operand(0));
      return node;
    case Kind::Cos:
      if (IsConst(a)) return Const(std::cos(a->value()));
      return node;
    case Kind::Sin:
      if (IsConst(a)) return Const(std::sin(a->value()));
      return node;
    case Kind::Inv:
      if (a && a->kind() == Kind::Inv) return a->Operand(0);
      // A constant 0 folds to 1, matching evaluation.
      if (IsConst(a)) return Const(a->value() != 0 ? 1.0 / a->value() : 1.0);
      return node;
    case Kind::Neg:
      if (IsConst(a)) return Const(-a->value());
      if (a && a->kind() == Kind::Neg) return a->Operand(0);
      return node;
    case Kind::Square:
      if (IsConst(a)) return Const(a->value() * a->value());
      // square(neg x) becomes square x, and Square's rule is applied again to the new node.
      if (a && a->kind() == Kind::Neg) return Rule(Square(a->Operand(0)));
      return node;
    case Kind::Add:
      // The checks run in order. 0+0 returns b, which is already Const 0.
      if (IsConstValue(a, 0)) return b;
      if (IsConst(a) && IsConst(b)) return Const(a->value() + b->value());
      if (IsConstValue(b, 0)) return a;
      return node;
    case Kind::Sub:
      // Only identical variables cancel, e.g. x3-x3 gives 0. Other equal subtrees are left
      // unfolded.
      if (SameVar(a, b)) return Const(0);
      // 0 - b is built as neg b and folded by Neg's rule, so 0 - neg(x1) gives x1.
      if (IsConstValue(a, 0)) return NegOf(b);
      if (IsConst(a) && IsConst(b)) return Const(a->value() - b->value());
      if (IsConstValue(b, 0)) return a;
      return node;
    case Kind::Mul:
      // The identity checks come before constant folding, so 1*5 returns the operand Const 5
      // unchanged.
      if (IsConstValue(a, -1)) return NegOf(b);
      if (IsConstValue(a, 0)) return Const(0);
      if (IsConstValue(a, 1)) return b;
      if (IsConst(a) && IsConst(b)) return Const(a->value() * b->value());
      if (IsConstValue(b, -1)) return NegOf(a);
      if (IsConstValue(b, 0)) return Const(0);
      if (IsConstValue(b, 1)) return a;
      return node;
    case Kind::Div:
      // x/x gives 1, which agrees with evaluation even when x is 0, since evaluation's 0/0 is also
      // 1.
      if (SameVar(a, b)) return Const(1);
      if (IsConstValue(b, -1)) return NegOf(a);
      // x/0 folds to 1, matching evaluation. Because this check comes first, the constant fold two
      // lines below never divides by zero.
      if (IsConstValue(b, 0)) return Const(1);
      if (IsConstValue(b, 1)) return a;
      if (IsConst(a) && IsConst(b)) return Const(a->value() / b->value());
      // -1/b becomes inv(neg b), with both rules applied. For example, -1/x2 gives inv(neg x2).
      if (IsConstValue(a, -1)) return InvOf(NegOf(b));
      if (IsConstValue(a, 0)) return Const(0);
      if (IsConstValue(a, 1)) return InvOf(b);
      return node;
    case Kind::Max:
      if (IsConst(a) && IsConst(b)) return Const(b->value() > a->value() ? b->value() : a->value());
      return node;
    case Kind::Min:
      if (IsConst(a) && IsConst(b)) return Const(b->value() < a->value() ? b->value() : a->value());
      return node;
    case Kind::If:
      if (IsConst(a)) return a->value() < 0 ? node->Operand(1) : node->Operand(2);
      return node;
  }
  return node;
}

}  // namespace

// The simplified_ flag marks nodes whose simplification returns the node itself, so later calls
// return at once. The flag uses relaxed order: a thread that misses it only repeats the work, and
// Rule gives the same result again.
Operator Node::Simplify() const {
  Operator node = shared_from_this();
  if (simplified_.load(std::memory_order_relaxed)) return node;
  const unsigned arity = Arity();
  for (unsigned i = 0; i < arity; ++i) {
    // Null slots and operands already known to be stable are skipped.
    if (!ops_[i] || ops_[i]->simplified_.load(std::memory_order_relaxed)) continue;
    Operator s = ops_[i]->Simplify();
    // The node is copied only when an operand changed. Each later change copies the current copy
    // again, and this node is never touched.
    if (s != ops_[i]) node = node->SetOperand(i, std::move(s));
  }
  Operator out = Rule(node);
  // The flag is set only when neither the operands nor the rule changed anything. A rebuilt result
  // does not get the flag here.
  if (out.get() == this) simplified_.store(true, std::memory_order_relaxed);
  return out;
}

// ---- Text form ---------------------------------------------------------------------

namespace {

// An unset operand prints as "?".
std::string Str(const Operator& o) { return o ? o->String() : "?"; }

// Wrapped in parentheses when the operand has two or more operands.
std::string Paren(const Operator& o) {
  if (o && o->Arity() >= 2) return "(" + o->String() + ")";
  return Str(o);
}

}  // namespace

std::string Node::String() const {
  const Operator& a = ops_[0];
  const Operator& b = ops_[1];
  switch (kind_) {
    case Kind::Const:
    case Kind::Var:
      return Name();
    case Kind::Abs:
      return "|" + Paren(a) + "|";
    case Kind::Cos:
      return "cos(" + Str(a) + ")";
    case Kind::Sin:
      return "sin(" + Str(a) + ")";
    case Kind::Inv:
      return "1/" + Paren(a);
    case Kind::Neg:
      return "-" + Paren(a);
    case Kind::Square:
      return Paren(a) + "\u00b2";
    case Kind::Add:
      // Add and Sub operands are not bracketed, so Sub(x0, Add(x1,x2)) prints "x0-x1+x2". The text
      // can read differently from the tree's grouping.
      return Str(a) + "+" + Str(b);
    case Kind::Sub:
      return Str(a) + "-" + Str(b);
    case Kind::Mul:
      return Paren(a) + "*" + Paren(b);
    case Kind::Div:
      return Paren(a) + "/" + Paren(b);
    case Kind::Max:
      return "max(" + Str(a) + ", " + Str(b) + ")";
    case Kind::Min:
      return "min(" + Str(a) + ", " + Str(b) + ")";
    case Kind::If:
      return "if(" + Paren(a) + " < 0 then " + Paren(b) + " else " + Paren(ops_[2]) + ")";
  }
  return "";
}

}  // namespace gp::op
