#pragma once
// Expression trees of evolved programs.
//
// A tree is a graph of immutable nodes held by std::shared_ptr<const Node>.
// Nothing ever modifies a node after it is built: SetOperand, Simplify, Replace
// and SetConsts return new nodes that share every untouched subtree with the
// old tree, so trees can be shared freely between programs, populations and
// threads.
//
// Input data is column-major: X[j] is the column of feature j, all columns of
// the same length n. Evaluation runs node by node over whole columns.
#include <array>
#include <atomic>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace gp::op {

enum class Kind : std::uint8_t {
  Const,
  Var,
  Abs,
  Cos,
  Sin,
  Inv,
  Neg,
  Square,
  Add,
  Sub,
  Mul,
  Div,
  Max,
  Min,
  If,
};

// Arity of a kind: 0 for leaves, 1, 2 or 3 for functions.
constexpr unsigned KindArity(Kind kind) {
  switch (kind) {
    case Kind::Const:
    case Kind::Var:
      return 0;
    case Kind::Abs:
    case Kind::Cos:
    case Kind::Sin:
    case Kind::Inv:
    case Kind::Neg:
    case Kind::Square:
      return 1;
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
    case Kind::Div:
    case Kind::Max:
    case Kind::Min:
      return 2;
    case Kind::If:
      return 3;
  }
  return 0;
}

class Node;
// A (sub)tree. Null only for unset operands of nodes made by ParseFunc.
using Operator = std::shared_ptr<const Node>;
using Column = std::vector<double>;
// Borrowed input columns.
using Columns = std::span<const Column>;

class Node : public std::enable_shared_from_this<Node> {
 public:
  // Builders. Operands may be null (a function made by ParseFunc).
  static Operator MakeConst(double value);
  static Operator MakeVar(std::uint64_t index);
  static Operator MakeUnary(Kind kind, Operator op);
  static Operator MakeBinary(Kind kind, Operator left, Operator right);
  static Operator MakeIf(Operator condition, Operator lower, Operator upper);
  // A function node of the given kind with unset operands.
  static Operator MakeFunc(Kind kind);

  Kind kind() const { return kind_; }
  // Const: the value; other kinds: 0.
  double value() const { return value_; }
  // Var: the input column; other kinds: 0.
  std::uint64_t index() const { return index_; }
  bool is_leaf() const { return kind_ == Kind::Const || kind_ == Kind::Var; }

  unsigned Arity() const { return KindArity(kind_); }
  // Allocating form: a new vector of n values (n = length of X[0]).
  // X must hold at least one column and every operand must be set.
  Column Eval(Columns X) const;
  // Span-writing form: out must hold exactly n values.
  void Eval(Columns X, std::span<double> out) const;
  std::string Name() const;
  // Operand i in field order; null when i >= Arity(). A reference, so walking a
  // tree shared between threads never touches the reference counts.
  const Operator& Operand(std::size_t i) const { return i < Arity() ? ops_[i] : kNoOperand; }
  // A copy with operand i replaced; i >= Arity() gives an unchanged copy, and
  // leaves return themselves.
  Operator SetOperand(std::size_t i, Operator op) const;
  // Bottom-up algebraic simplification; unchanged paths are shared.
  Operator Simplify() const;
  std::string String() const;

  // Use the builders; public only for std::make_shared.
  Node(Kind kind, double value, std::uint64_t index)
      : kind_(kind), value_(value), index_(index), simplified_(is_leaf()) {}
  // A copy is about to get another operand: whether it simplifies to itself
  // is not known yet.
  Node(const Node& other)
      : std::enable_shared_from_this<Node>(other),
        kind_(other.kind_),
        value_(other.value_),
        index_(other.index_),
        ops_(other.ops_),
        simplified_(other.is_leaf()) {}
  Node& operator=(const Node&) = delete;

 private:
  static inline const Operator kNoOperand{};
  Kind kind_;
  double value_ = 0;
  std::uint64_t index_ = 0;
  std::array<Operator, 3> ops_{};
  // Set once Simplify has returned this very node: a later Simplify of it
  // (or of a tree that shares it) skips the subtree. Only ever goes from
  // false to true, and the node never changes, so relaxed order suffices.
  mutable std::atomic<bool> simplified_{false};
};

// Convenience builders, mostly for tests and tools.
inline Operator Const(double v) { return Node::MakeConst(v); }
inline Operator Var(std::uint64_t i) { return Node::MakeVar(i); }
inline Operator Abs(Operator a) { return Node::MakeUnary(Kind::Abs, std::move(a)); }
inline Operator Cos(Operator a) { return Node::MakeUnary(Kind::Cos, std::move(a)); }
inline Operator Sin(Operator a) { return Node::MakeUnary(Kind::Sin, std::move(a)); }
inline Operator Inv(Operator a) { return Node::MakeUnary(Kind::Inv, std::move(a)); }
inline Operator Neg(Operator a) { return Node::MakeUnary(Kind::Neg, std::move(a)); }
inline Operator Square(Operator a) { return Node::MakeUnary(Kind::Square, std::move(a)); }
inline Operator Add(Operator a, Operator b) { return Node::MakeBinary(Kind::Add, std::move(a), std::move(b)); }
inline Operator Sub(Operator a, Operator b) { return Node::MakeBinary(Kind::Sub, std::move(a), std::move(b)); }
inline Operator Mul(Operator a, Operator b) { return Node::MakeBinary(Kind::Mul, std::move(a), std::move(b)); }
inline Operator Div(Operator a, Operator b) { return Node::MakeBinary(Kind::Div, std::move(a), std::move(b)); }
inline Operator Max(Operator a, Operator b) { return Node::MakeBinary(Kind::Max, std::move(a), std::move(b)); }
inline Operator Min(Operator a, Operator b) { return Node::MakeBinary(Kind::Min, std::move(a), std::move(b)); }
inline Operator If(Operator c, Operator l, Operator u) {
  return Node::MakeIf(std::move(c), std::move(l), std::move(u));
}

// ---- Pre-order toolkit ---------------------------------------------------
// Positions are pre-order indices: the root is 0, then the first operand's
// subtree, then the second's, and so on.

namespace detail {
template <class F>
bool WalkFrom(const Operator& node, unsigned depth, std::size_t& pos, F& f) {
  if (f(node, depth, pos++)) return true;
  const unsigned arity = node->Arity();
  for (unsigned i = 0; i < arity; ++i) {
    if (WalkFrom(node->Operand(i), depth + 1, pos, f)) return true;
  }
  return false;
}
}  // namespace detail

// Visits the nodes in pre-order, calling f(node, depth, position); the walk
// stops at once when f returns true.
template <class F>
void walk(const Operator& op, F&& f) {
  std::size_t pos = 0;
  detail::WalkFrom(op, 0, pos, f);
}

// Number of nodes for which condition(node) holds.
template <class Cond>
std::size_t Count(const Operator& op, Cond&& condition) {
  std::size_t n = 0;
  walk(op, [&](const Operator& node, unsigned, std::size_t) {
    if (condition(node)) ++n;
    return false;
  });
  return n;
}

// Number of nodes of the tree.
std::size_t Size(const Operator& op);

// The node at pre-order position pos; null when out of range.
Operator Select(const Operator& op, std::size_t pos);

// Uniform double in [0, 1) from any 64-bit generator (a draw of 1 is redrawn).
template <std::uniform_random_bit_generator Rng>
double Uniform01(Rng& rng) {
  for (;;) {
    const double u = std::generate_canonical<double, 64>(rng);
    if (u < 1.0) return u;
  }
}

// Weighted random choice of a node: weight(node, depth, rng) >= 0. All weights
// zero selects the root.
template <class Weight, std::uniform_random_bit_generator Rng>
std::pair<Operator, std::size_t> Sample(const Operator& op, Weight&& weight, Rng& rng) {
  // Running sums, and where each node is held, in buffers the thread keeps
  // between draws: the chosen node is taken from there, not found by a
  // second walk.
  thread_local std::vector<double> sums;
  thread_local std::vector<const Operator*> held;
  sums.clear();
  held.clear();
  walk(op, [&](const Operator& node, unsigned depth, std::size_t) {
    const double w = weight(node, depth, rng);
    sums.push_back(sums.empty() ? w : sums.back() + w);
    held.push_back(&node);
    return false;
  });
  const double target = Uniform01(rng) * sums.back();
  std::size_t lo = 0;
  std::size_t hi = sums.size() - 1;
  while (lo < hi) {  // smallest pos with sums[pos] >= target
    const std::size_t mid = lo + (hi - lo) / 2;
    if (sums[mid] >= target) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return {*held[lo], lo};
}

using NodeTest = std::function<bool(const Operator&)>;
using NodeMap = std::function<Operator(const Operator&)>;

// Rebuilds the tree in pre-order; a node for which when(node) holds is
// replaced by how(node) and its subtree is not visited. With stop_at_first the
// rebuild ends after the first replacement. Only changed paths are copied.
Operator Replace(const Operator& op, const NodeTest& when, const NodeMap& how, bool stop_at_first);
// Replaces the subtree at pre-order position pos.
Operator ReplaceAt(const Operator& op, std::size_t pos, Operator with);
// The values of the constants in pre-order.
std::vector<double> GetConsts(const Operator& op);
// Replaces the k-th constant by values[k]; values holds at least as many
// entries as the tree has constants.
Operator SetConsts(const Operator& op, std::span<const double> values);

// ---- Function lists --------------------------------------------------------

// A fresh function node with unset operands for one of the thirteen function
// names ("abs", "add", "cos", "div", "if", "inv", "max", "min", "mul", "neg",
// "sin", "square", "sub"); names are exact (case-sensitive, not trimmed).
core::Result<Operator> ParseFunc(std::string_view name);
// Splits names on sep and parses each, in order; duplicates are kept.
core::Result<std::vector<Operator>> ParseFuncs(std::string_view names, std::string_view sep);

// ---- Serial form -------------------------------------------------------------

// {"type": "var"|"const"|"func", "value": ..., "operands": [...]}.
struct SerialOp {
  std::string type;
  std::string value;
  std::vector<SerialOp> operands;
};

SerialOp SerializeOp(const Operator& op);
// A function with fewer operands than its arity is rejected; extra operands
// are parsed and ignored.
core::Result<Operator> ParseOp(const SerialOp& serial);

// Compact JSON text of a serial record, members in the order type, value,
// operands ("operands" is [] for leaves).
std::string SerialOpJson(const SerialOp& serial);
// Reads a serial record from JSON text.
core::Result<SerialOp> ParseSerialOpJson(std::string_view json);
// Tree <-> JSON text in one step.
std::string OpToJson(const Operator& op);
core::Result<Operator> OpFromJson(std::string_view json);

}  // namespace gp::op
