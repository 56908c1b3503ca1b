// Tree initialisers, mutations and crossover of evolved programs.
#include <array>
#include <cmath>

#include "gp/xgp.hpp"

namespace gp::xgp {

double ArityWeight(const op::Operator& node, unsigned depth, eaopt::Rng& rng) {
  return kArityWeight(node, depth, rng);
}

// Gives every node weight 1, so a sample picks each node with equal chance.
double FlatWeight(const op::Operator&, unsigned, eaopt::Rng&) { return 1.0; }

namespace {

// Completes a fresh function node: its operands are made by child() in
// operand order, then the node is built once around them (no copy per
// operand).
template <class Child>
op::Operator WithOperands(op::Operator node, Child&& child) {
  const unsigned arity = node->Arity();
  if (arity == 0) return node;
  std::array<op::Operator, 3> ops;
  for (unsigned i = 0; i < arity; ++i) ops[i] = child();
  // Arity 1 and 2 rebuild the node's kind around its operands; three operands make an If node.
  switch (arity) {
    case 1:
      return op::Node::MakeUnary(node->kind(), std::move(ops[0]));
    case 2:
      return op::Node::MakeBinary(node->kind(), std::move(ops[0]), std::move(ops[1]));
    default:
      return op::Node::MakeIf(std::move(ops[0]), std::move(ops[1]), std::move(ops[2]));
  }
}

}  // namespace

op::Operator FullInit::Apply(std::uint64_t, std::uint64_t max_height, const NewOpFn& newOp,
                             eaopt::Rng& rng) const {
  // min_height is ignored: a leaf is requested only at max_height 0, so every branch reaches
  // exactly max_height. With 2, the root and its children are functions and the grandchildren are
  // leaves.
  op::Operator node = newOp(max_height == 0, rng);
  return WithOperands(std::move(node), [&] { return Apply(0, max_height - 1, newOp, rng); });
}

op::Operator GrowInit::Apply(std::uint64_t min_height, std::uint64_t max_height, const NewOpFn& newOp,
                             eaopt::Rng& rng) const {
  // With heights 2 to 5, depths 0 and 1 ask for non-leaves, depths 2 to 4 ask for a leaf with
  // probability PLeaf, and depth 5 always asks for one.
  bool leaf = false;
  if (max_height == 0) {
    leaf = true;
  } else if (min_height == 0) {
    leaf = rng.Float64() < PLeaf;
  }
  op::Operator node = newOp(leaf, rng);
  // min_height wraps below zero on purpose: below the minimum height no
  // further leaf draw happens until the maximum height forces leaves.
  return WithOperands(std::move(node), [&] { return Apply(min_height - 1, max_height - 1, newOp, rng); });
}

op::Operator RampedHaldAndHalfInit::Apply(std::uint64_t min_height, std::uint64_t max_height,
                                          const NewOpFn& newOp, eaopt::Rng& rng) const {
  if (rng.Float64() < PFull) {
    // If max is below min the span is 0, so the full tree takes min_height.
    const std::uint64_t span = max_height >= min_height ? max_height - min_height : 0;
    const std::uint64_t h = min_height + rng.Uint64n(span + 1);
    return FullInit.Apply(0, h, newOp, rng);
  }
  return GrowInit.Apply(min_height, max_height, newOp, rng);
}

op::Operator NewOp(const Context& ctx, bool leaf, eaopt::Rng& rng) {
  // Constants are uniform over [ConstMin, ConstMax), variables over the columns, and functions
  // over ctx.Functions.
  if (leaf) {
    if (rng.Float64() < ctx.Config.PConst) {
      return op::Const(ctx.Config.ConstMin + rng.Float64() * (ctx.Config.ConstMax - ctx.Config.ConstMin));
    }
    return op::Var(rng.Uint64n(ctx.NColumns()));
  }
  return ctx.Functions[rng.Uint64n(ctx.Functions.size())];
}

op::Operator NewRandomTree(const Context& ctx, eaopt::Rng& rng) {
  RampedHaldAndHalfInit init{ctx.Config.PFull, FullInit{}, GrowInit{ctx.Config.PLeaf}};
  return init.Apply(ctx.Config.MinHeight, ctx.Config.MaxHeight,
                    [&ctx](bool leaf, eaopt::Rng& r) { return NewOp(ctx, leaf, r); }, rng);
}

op::Operator MutateNode(const Context& ctx, const op::Operator& node, eaopt::Rng& rng) {
  switch (node->kind()) {
    // A variable is redrawn over all columns, possibly to the same one; a constant is scaled by a
    // standard normal draw, so its sign can flip.
    case op::Kind::Var:
      return op::Var(rng.Uint64n(ctx.NColumns()));
    case op::Kind::Const:
      return op::Const(node->value() * rng.NormFloat64());
    default:
      break;
  }
  // A function keeps its operands but swaps its operator for one of the same arity from ctx.fm; if
  // there is none of that arity, the node stays.
  const auto& same = ctx.fm[node->Arity()];
  if (same.empty()) return node;
  op::Operator out = same[rng.Uint64n(same.size())];
  for (unsigned i = 0; i < node->Arity(); ++i) out = out->SetOperand(i, node->Operand(i));
  return out;
}

op::Operator PointMutation(const Context& ctx, const op::Operator& tree, eaopt::Rng& rng) {
  op::Operator out = tree;
  const unsigned arity = tree->Arity();
  // Post-order: operands mutate first, and a node is rebuilt only when an operand comes back as a
  // different handle.
  for (unsigned i = 0; i < arity; ++i) {
    const op::Operator& child = tree->Operand(i);
    op::Operator m = PointMutation(ctx, child, rng);
    if (m != child) out = out->SetOperand(i, std::move(m));
  }
  // Every node, leaves included, is replaced with probability PointMutationRate.
  if (rng.Float64() < ctx.Config.PointMutationRate) out = MutateNode(ctx, out, rng);
  return out;
}

op::Operator HoistMutation(const op::Operator& tree, eaopt::Rng& rng) {
  // The drawn node moves up to the subtree's position, so the tree shrinks unless the node drawn
  // is the subtree itself.
  auto [sub, pos] = op::Sample(tree, kArityWeight, rng);
  const op::Operator inner = op::Sample(sub, FlatWeight, rng).first;
  return op::ReplaceAt(tree, pos, inner);
}

op::Operator SubtreeMutation(const Context& ctx, const op::Operator& tree, eaopt::Rng& rng) {
  const std::size_t pos = op::Sample(tree, kArityWeight, rng).second;
  return op::ReplaceAt(tree, pos, NewRandomTree(ctx, rng));
}

std::pair<op::Operator, op::Operator> SubtreeCrossover(const op::Operator& t1, const op::Operator& t2,
                                                       eaopt::Rng& rng) {
  // Both results are built from the untouched t1 and t2; GAModel::Apply repeats this draw order
  // when it builds only the first child.
  auto [s1, p1] = op::Sample(t1, kArityWeight, rng);
  auto [s2, p2] = op::Sample(t2, kArityWeight, rng);
  return {op::ReplaceAt(t1, p1, s2), op::ReplaceAt(t2, p2, s1)};
}

void ToClassOutputs(std::span<double> y, bool proba) {
  if (proba) {
    // Logistic function: 0 gives 0.5, and 2 gives about 0.88.
    for (double& v : y) v = 1.0 / (1.0 + std::exp(-v));
  } else {
    for (double& v : y) v = v > 0 ? 1.0 : 0.0;
  }
}

}  // namespace gp::xgp
