#pragma once
// The tree set of the evaluation benchmark, shared by the benchmark and by the
// generator of its hand-written (generated) fused loops: 1,000 random trees
// of up to 50 nodes over 5,000 rows of 10 columns, from a fixed seed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "gp/op.hpp"

namespace evalbench {

inline constexpr std::size_t kTrees = 1000;
inline constexpr std::size_t kMaxNodes = 50;
inline constexpr std::size_t kRows = 5000;
inline constexpr std::size_t kCols = 10;

inline const gp::op::Kind kFuncs[] = {gp::op::Kind::Add, gp::op::Kind::Sub, gp::op::Kind::Mul, gp::op::Kind::Div, gp::op::Kind::Max,
                           gp::op::Kind::Min, gp::op::Kind::Abs, gp::op::Kind::Neg, gp::op::Kind::Square, gp::op::Kind::Inv,
                           gp::op::Kind::Sin, gp::op::Kind::Cos, gp::op::Kind::If};

// A random tree of at most budget nodes.
inline gp::op::Operator RandomTree(std::mt19937_64& rng, std::size_t budget) {
  std::uniform_real_distribution<double> u(0, 1);
  if (budget < 4 || u(rng) < 0.03) {
    if (u(rng) < 0.3) return gp::op::Const(std::round(u(rng) * 1000) / 100 - 5);
    return gp::op::Var(rng() % kCols);
  }
  const gp::op::Kind k = kFuncs[rng() % std::size(kFuncs)];
  const unsigned arity = gp::op::KindArity(k);
  std::size_t left = budget - 1;
  std::vector<gp::op::Operator> ops;
  for (unsigned i = 0; i < arity; ++i) {
    const std::size_t share = i + 1 == arity ? left : 1 + rng() % std::max<std::size_t>(1, left - (arity - i - 1));
    gp::op::Operator child = RandomTree(rng, share);
    left -= std::min(left, gp::op::Size(child));
    ops.push_back(std::move(child));
  }
  if (arity == 1) return gp::op::Node::MakeUnary(k, ops[0]);
  if (arity == 2) return gp::op::Node::MakeBinary(k, ops[0], ops[1]);
  return gp::op::Node::MakeIf(ops[0], ops[1], ops[2]);
}

struct BenchSet {
  std::vector<gp::op::Column> X;
  std::vector<gp::op::Operator> trees;
  std::size_t nodes = 0;
};

inline BenchSet MakeBenchSet() {
  BenchSet s;
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(-2, 2);
  s.X.assign(kCols, gp::op::Column(kRows));
  for (auto& c : s.X) {
    for (double& v : c) v = u(rng);
  }
  for (std::size_t i = 0; i < kTrees; ++i) {
    s.trees.push_back(RandomTree(rng, 1 + rng() % kMaxNodes));
    s.nodes += gp::op::Size(s.trees.back());
  }
  return s;
}

// One generated fused loop per tree: out[r] = the tree's value in row r.
using FusedFn = void (*)(const double* const* x, double* out, std::size_t n);
extern const FusedFn kFused[kTrees];

}  // namespace evalbench
