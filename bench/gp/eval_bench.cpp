// Tree evaluation throughput: node-by-node column evaluation against fused
// loops written out for each expression (generated at build time, compiled
// with the same flags), and against per-row evaluators that walk the same
// expressions once per row.
//
// 1,000 random trees of up to 50 nodes over 5,000 rows of 10 columns, one
// core. Figures are node·row evaluations per second.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "eval_trees.hpp"
#include "gp/op.hpp"

namespace {

using namespace evalbench;

// Per-row recursive evaluation of one node.
double EvalRow(const gp::op::Node& n, const std::vector<gp::op::Column>& X, std::size_t row) {
  // Computes one row's value by recursing through the operands, using the same guards as the
  // column evaluator and the fused loops, because main compares all three for exact equality. Leaf
  // kinds, unary kinds and If return from this switch; every other kind falls through to the
  // two-operand switch below.
  switch (n.kind()) {
    case gp::op::Kind::Const:
      return n.value();
    case gp::op::Kind::Var:
      // An index past the last column reads the last column instead of going out of range.
      return X[std::min<std::size_t>(n.index(), X.size() - 1)][row];
    case gp::op::Kind::Abs:
      return std::fabs(EvalRow(*n.Operand(0), X, row));
    case gp::op::Kind::Cos:
      return std::cos(EvalRow(*n.Operand(0), X, row));
    case gp::op::Kind::Sin:
      return std::sin(EvalRow(*n.Operand(0), X, row));
    case gp::op::Kind::Inv: {
      const double a = EvalRow(*n.Operand(0), X, row);
      // A zero operand gives 1 instead of an infinity.
      return a != 0 ? 1 / a : 1;
    }
    case gp::op::Kind::Neg:
      return -EvalRow(*n.Operand(0), X, row);
    case gp::op::Kind::Square: {
      const double a = EvalRow(*n.Operand(0), X, row);
      return a * a;
    }
    // All three operands are evaluated, as in the postfix machine. A condition above zero selects
    // the third operand and anything else selects the second, so a NaN condition also selects the
    // second.
    case gp::op::Kind::If: {
      const double c = EvalRow(*n.Operand(0), X, row);
      const double l = EvalRow(*n.Operand(1), X, row);
      const double u = EvalRow(*n.Operand(2), X, row);
      return c > 0 ? u : l;
    }
    default:
      break;
  }
  const double a = EvalRow(*n.Operand(0), X, row);
  const double b = EvalRow(*n.Operand(1), X, row);
  switch (n.kind()) {
    case gp::op::Kind::Add:
      return a + b;
    case gp::op::Kind::Sub:
      return a - b;
    case gp::op::Kind::Mul:
      return a * b;
    case gp::op::Kind::Div:
      // A zero divisor gives 1; for example, 3 / 0 yields 1.
      return b != 0 ? a / b : 1;
    case gp::op::Kind::Max:
      // When b is NaN the comparison is false and a is kept. EvalPostfix keeps the same operand,
      // so the two evaluators agree bit for bit.
      return b > a ? b : a;
    case gp::op::Kind::Min:
      return b < a ? b : a;
    default:
      // A kind listed in neither switch gives 0.
      return 0;
  }
}

// The same tree flattened to postfix for a per-row stack machine.
struct Instr {
  gp::op::Kind kind;
  double value;
  const double* col;
};

// The walk is post-order: operands are emitted before their node, so when an instruction runs, its
// operands are the top entries of the stack. The column pointers stay valid only while X is not
// resized.
void Flatten(const gp::op::Operator& n, const std::vector<gp::op::Column>& X, std::vector<Instr>& code) {
  for (unsigned i = 0; i < n->Arity(); ++i) Flatten(n->Operand(i), X, code);
  const double* col = n->kind() == gp::op::Kind::Var ? X[std::min<std::size_t>(n->index(), X.size() - 1)].data() : nullptr;
  code.push_back({n->kind(), n->value(), col});
}

void EvalPostfix(const std::vector<Instr>& code, std::size_t rows, double* out) {
  // Each instruction pushes at most one entry, so the depth reached never exceeds the tree's
  // instruction count. The array size assumes that count stays below kMaxNodes + 4.
  double stack[kMaxNodes + 4];
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t sp = 0;
    for (const Instr& in : code) {
      switch (in.kind) {
        case gp::op::Kind::Const: stack[sp++] = in.value; break;
        case gp::op::Kind::Var: stack[sp++] = in.col[r]; break;
        case gp::op::Kind::Abs: stack[sp - 1] = std::fabs(stack[sp - 1]); break;
        case gp::op::Kind::Cos: stack[sp - 1] = std::cos(stack[sp - 1]); break;
        case gp::op::Kind::Sin: stack[sp - 1] = std::sin(stack[sp - 1]); break;
        case gp::op::Kind::Inv: stack[sp - 1] = stack[sp - 1] != 0 ? 1 / stack[sp - 1] : 1; break;
        case gp::op::Kind::Neg: stack[sp - 1] = -stack[sp - 1]; break;
        case gp::op::Kind::Square: stack[sp - 1] *= stack[sp - 1]; break;
        // Each binary step pops the right operand and combines it into the left operand beneath
        // it; for a - b, b was pushed last.
        case gp::op::Kind::Add: --sp; stack[sp - 1] += stack[sp]; break;
        case gp::op::Kind::Sub: --sp; stack[sp - 1] -= stack[sp]; break;
        case gp::op::Kind::Mul: --sp; stack[sp - 1] *= stack[sp]; break;
        case gp::op::Kind::Div: --sp; stack[sp - 1] = stack[sp] != 0 ? stack[sp - 1] / stack[sp] : 1; break;
        case gp::op::Kind::Max: --sp; if (stack[sp] > stack[sp - 1]) stack[sp - 1] = stack[sp]; break;
        case gp::op::Kind::Min: --sp; if (stack[sp] < stack[sp - 1]) stack[sp - 1] = stack[sp]; break;
        // After two entries are dropped, stack[sp - 1] is the condition, stack[sp] the second
        // operand and stack[sp + 1] the third, which matches EvalRow's c > 0 ? u : l.
        case gp::op::Kind::If: sp -= 2; stack[sp - 1] = stack[sp - 1] > 0 ? stack[sp + 1] : stack[sp]; break;
      }
    }
    // A complete program leaves exactly one entry, which is the row's value.
    out[r] = stack[0];
  }
}

// Measures the wall time of one call of f on the steady clock.
template <class F>
double Seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  // The verification loop below fails unless kFused[i] computes the same values as trees[i] from
  // this set.
  const BenchSet set = MakeBenchSet();
  const std::vector<gp::op::Column>& X = set.X;
  const std::vector<gp::op::Operator>& trees = set.trees;
  const std::size_t nodes = set.nodes;
  // Raw column pointers, in the form the generated fused functions take.
  std::vector<const double*> xp;
  for (const auto& c : X) xp.push_back(c.data());
  std::vector<std::vector<Instr>> code(kTrees);
  for (std::size_t i = 0; i < kTrees; ++i) Flatten(trees[i], X, code[i]);
  // Total node·row evaluations per pass; for example, 25,000 nodes × 5,000 rows = 1.25e8. Dividing
  // this by a pass's seconds gives the printed rates.
  const double work = static_cast<double>(nodes) * kRows;

  std::vector<double> out(kRows);
  std::vector<double> ref(kRows);
  double checksum = 0;
  // Columns, fused loops and per-row evaluators agree before anything is timed.
  std::vector<double> fused(kRows);
  for (std::size_t i = 0; i < kTrees; ++i) {
    trees[i]->Eval(X, out);
    kFused[i](xp.data(), fused.data(), kRows);
    for (std::size_t r = 0; r < kRows; ++r) ref[r] = EvalRow(*trees[i], X, r);
    for (std::size_t r = 0; r < kRows; ++r) {
      // Equality is exact, so all three evaluators must perform the same floating-point operations
      // in the same order. NaN never equals itself, so it is matched separately.
      auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
      if (!same(out[r], ref[r]) || !same(out[r], fused[r])) {
        std::fprintf(stderr, "mismatch in tree %zu row %zu: %g vs %g vs %g\n", i, r, out[r], ref[r], fused[r]);
        return 1;
      }
    }
  }

  constexpr int kReps = 3;
  // Each timing keeps the fastest of kReps passes; starting at 1e300 ensures the first pass always
  // replaces it.
  double t_col = 1e300;
  double t_alloc = 1e300;
  double t_rec = 1e300;
  double t_post = 1e300;
  double t_fused = 1e300;
  for (int rep = 0; rep < kReps; ++rep) {
    t_fused = std::min(t_fused, Seconds([&] {
      for (std::size_t i = 0; i < kTrees; ++i) {
        kFused[i](xp.data(), out.data(), kRows);
        // Adding one result per expression to checksum, which is printed at the end, keeps each
        // pass's work observable.
        checksum += out[0];
      }
    }));
    t_col = std::min(t_col, Seconds([&] {
      for (const auto& t : trees) {
        t->Eval(X, out);
        checksum += out[0];
      }
    }));
    t_alloc = std::min(t_alloc, Seconds([&] {
      // Uses the overload that returns its result instead of filling out.
      for (const auto& t : trees) checksum += t->Eval(X)[0];
    }));
    t_rec = std::min(t_rec, Seconds([&] {
      for (const auto& t : trees) {
        for (std::size_t r = 0; r < kRows; ++r) out[r] = EvalRow(*t, X, r);
        checksum += out[0];
      }
    }));
    t_post = std::min(t_post, Seconds([&] {
      for (const auto& c : code) {
        EvalPostfix(c, kRows, out.data());
        checksum += out[0];
      }
    }));
  }
  std::printf("trees %zu, nodes %zu (mean %.1f), rows %zu\n", kTrees, nodes,
              static_cast<double>(nodes) / kTrees, kRows);
  std::printf("fused loop per expression:           %8.1f M node-rows/s\n", work / t_fused / 1e6);
  std::printf("column evaluation (span form):       %8.1f M node-rows/s\n", work / t_col / 1e6);
  std::printf("column evaluation (allocating form): %8.1f M node-rows/s\n", work / t_alloc / 1e6);
  std::printf("per-row recursive evaluator:         %8.1f M node-rows/s\n", work / t_rec / 1e6);
  std::printf("per-row postfix stack machine:       %8.1f M node-rows/s\n", work / t_post / 1e6);
  // Times become throughput ratios. For example, t_fused 0.1 s against t_col 0.2 s prints 0.50,
  // meaning column evaluation runs at half the fused speed.
  std::printf("ratio column / fused: %.2f (goal >= 0.5), column / recursive: %.2f, column / postfix: %.2f\n",
              t_fused / t_col, t_rec / t_col, t_post / t_col);
  std::printf("(checksum %g)\n", checksum);
  return 0;
}
