// Tree evaluation throughput: node-by-node column evaluation against per-row
// evaluators that walk the same expressions once per row.
//
// 1,000 random trees of up to 50 nodes over 5,000 rows of 10 columns, one
// core. Figures are node·row evaluations per second.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "gp/op.hpp"

namespace {

// Fixed sizes for the run: tree count, node budget per tree, rows and columns.
constexpr std::size_t kTrees = 1000;
constexpr std::size_t kMaxNodes = 50;
constexpr std::size_t kRows = 5000;
constexpr std::size_t kCols = 10;

// Inner-node kinds, drawn uniformly; each takes the operand count that KindArity reports.
const op::Kind kFuncs[] = {op::Kind::Add, op::Kind::Sub, op::Kind::Mul, op::Kind::Div, op::Kind::Max,
                           op::Kind::Min, op::Kind::Abs, op::Kind::Neg, op::Kind::Square, op::Kind::Inv,
                           op::Kind::Sin, op::Kind::Cos, op::Kind::If};

// A random tree of at most budget nodes.
op::Operator RandomTree(std::mt19937_64& rng, std::size_t budget) {
  // Produces a leaf when the budget is below 4, or otherwise with a 3% chance.
  std::uniform_real_distribution<double> u(0, 1);
  if (budget < 4 || u(rng) < 0.03) {
    // 30% of leaves are constants on a 0.01 grid from -5 to 5. For example, u = 0.123456 gives
    // round(123.456) = 123, then 1.23 - 5 = -3.77.
    if (u(rng) < 0.3) return op::Const(std::round(u(rng) * 1000) / 100 - 5);
    return op::Var(rng() % kCols);
  }
  const op::Kind k = kFuncs[rng() % std::size(kFuncs)];
  const unsigned arity = op::KindArity(k);
  // One unit of the budget goes to this node itself.
  std::size_t left = budget - 1;
  std::vector<op::Operator> ops;
  for (unsigned i = 0; i < arity; ++i) {
    // Each operand except the last draws a share from 1 up to what remains after reserving one
    // node for each later operand; the last operand takes the rest. For example, budget 10 with a
    // binary kind gives left 9 and a first share of 1 + rng() % 8, which ranges from 1 to 8.
    const std::size_t share = i + 1 == arity ? left : 1 + rng() % std::max<std::size_t>(1, left - (arity - i - 1));
    op::Operator child = RandomTree(rng, share);
    // Clamping at zero keeps the unsigned count from wrapping if a child is larger than what is
    // left.
    left -= std::min(left, op::Size(child));
    ops.push_back(std::move(child));
  }
  if (arity == 1) return op::Node::MakeUnary(k, ops[0]);
  if (arity == 2) return op::Node::MakeBinary(k, ops[0], ops[1]);
  // Among kFuncs, only If has three operands.
  return op::Node::MakeIf(ops[0], ops[1], ops[2]);
}

// Per-row recursive evaluation of one node.
double EvalRow(const op::Node& n, const std::vector<op::Column>& X, std::size_t row) {
  switch (n.kind()) {
    case op::Kind::Const:
      return n.value();
    case op::Kind::Var:
      // An index past the last column reads the last column.
      return X[std::min<std::size_t>(n.index(), X.size() - 1)][row];
    case op::Kind::Abs:
      return std::fabs(EvalRow(*n.Operand(0), X, row));
    case op::Kind::Cos:
      return std::cos(EvalRow(*n.Operand(0), X, row));
    case op::Kind::Sin:
      return std::sin(EvalRow(*n.Operand(0), X, row));
    case op::Kind::Inv: {
      const double a = EvalRow(*n.Operand(0), X, row);
      // A zero operand gives 1 instead of an infinity.
      return a != 0 ? 1 / a : 1;
    }
    case op::Kind::Neg:
      return -EvalRow(*n.Operand(0), X, row);
    case op::Kind::Square: {
      const double a = EvalRow(*n.Operand(0), X, row);
      return a * a;
    }
    // The condition and both branches are all evaluated. A condition above zero picks the third
    // operand; zero, negative or NaN picks the second.
    case op::Kind::If: {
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
    case op::Kind::Add:
      return a + b;
    case op::Kind::Sub:
      return a - b;
    case op::Kind::Mul:
      return a * b;
    case op::Kind::Div:
      // A zero divisor gives 1, so 3 / 0 yields 1.
      return b != 0 ? a / b : 1;
    case op::Kind::Max:
      // When b is NaN, a is kept. EvalPostfix keeps the same operand, so NaN results match.
      return b > a ? b : a;
    case op::Kind::Min:
      return b < a ? b : a;
    default:
      // A kind listed in neither switch yields 0.
      return 0;
  }
}

// The same tree flattened to postfix for a per-row stack machine.
struct Instr {
  op::Kind kind;
  double value;
  const double* col;
};

// Emits operands before their node (post-order), so each instruction finds its operands on top of
// the stack. The pointers are valid only while X is unchanged.
void Flatten(const op::Operator& n, const std::vector<op::Column>& X, std::vector<Instr>& code) {
  for (unsigned i = 0; i < n->Arity(); ++i) Flatten(n->Operand(i), X, code);
  const double* col = n->kind() == op::Kind::Var ? X[std::min<std::size_t>(n->index(), X.size() - 1)].data() : nullptr;
  code.push_back({n->kind(), n->value(), col});
}

void EvalPostfix(const std::vector<Instr>& code, std::size_t rows, double* out) {
  // The depth reached is at most the number of instructions, since each instruction pushes at most
  // one entry. The array assumes that count stays below kMaxNodes + 4.
  double stack[kMaxNodes + 4];
  for (std::size_t r = 0; r < rows; ++r) {
    std::size_t sp = 0;
    for (const Instr& in : code) {
      switch (in.kind) {
        case op::Kind::Const: stack[sp++] = in.value; break;
        case op::Kind::Var: stack[sp++] = in.col[r]; break;
        case op::Kind::Abs: stack[sp - 1] = std::fabs(stack[sp - 1]); break;
        case op::Kind::Cos: stack[sp - 1] = std::cos(stack[sp - 1]); break;
        case op::Kind::Sin: stack[sp - 1] = std::sin(stack[sp - 1]); break;
        case op::Kind::Inv: stack[sp - 1] = stack[sp - 1] != 0 ? 1 / stack[sp - 1] : 1; break;
        case op::Kind::Neg: stack[sp - 1] = -stack[sp - 1]; break;
        case op::Kind::Square: stack[sp - 1] *= stack[sp - 1]; break;
        // Binary steps pop the right operand into the left one beneath it; for a - b, b was pushed
        // last.
        case op::Kind::Add: --sp; stack[sp - 1] += stack[sp]; break;
        case op::Kind::Sub: --sp; stack[sp - 1] -= stack[sp]; break;
        case op::Kind::Mul: --sp; stack[sp - 1] *= stack[sp]; break;
        case op::Kind::Div: --sp; stack[sp - 1] = stack[sp] != 0 ? stack[sp - 1] / stack[sp] : 1; break;
        case op::Kind::Max: --sp; if (stack[sp] > stack[sp - 1]) stack[sp - 1] = stack[sp]; break;
        case op::Kind::Min: --sp; if (stack[sp] < stack[sp - 1]) stack[sp - 1] = stack[sp]; break;
        // After the drop, stack[sp - 1] is the condition, stack[sp] the second operand and
        // stack[sp + 1] the third, which matches c > 0 ? u : l.
        case op::Kind::If: sp -= 2; stack[sp - 1] = stack[sp - 1] > 0 ? stack[sp + 1] : stack[sp]; break;
      }
    }
    // A finished program leaves one entry, which is the row's value.
    out[r] = stack[0];
  }
}

// Measures the wall seconds of one call of f on the steady clock.
template <class F>
double Seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  // The fixed seed makes the columns and trees identical on every run, so figures can be compared
  // between builds.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(-2, 2);
  // Creates ten columns of 5,000 values, uniform in [-2, 2].
  std::vector<op::Column> X(kCols, op::Column(kRows));
  for (auto& c : X) {
    for (double& v : c) v = u(rng);
  }
  std::vector<op::Operator> trees;
  std::size_t nodes = 0;
  for (std::size_t i = 0; i < kTrees; ++i) {
    // Each tree gets a budget from 1 to kMaxNodes nodes.
    trees.push_back(RandomTree(rng, 1 + rng() % kMaxNodes));
    nodes += op::Size(trees.back());
  }
  std::vector<std::vector<Instr>> code(kTrees);
  for (std::size_t i = 0; i < kTrees; ++i) Flatten(trees[i], X, code[i]);
  // Node·row evaluations per pass; for example, 25,000 nodes × 5,000 rows = 1.25e8. The rates
  // divide this by seconds.
  const double work = static_cast<double>(nodes) * kRows;

  std::vector<double> out(kRows);
  std::vector<double> ref(kRows);
  double checksum = 0;
  // Columns and per-row evaluators agree before anything is timed.
  for (std::size_t i = 0; i < kTrees; ++i) {
    trees[i]->Eval(X, out);
    for (std::size_t r = 0; r < kRows; ++r) ref[r] = EvalRow(*trees[i], X, r);
    for (std::size_t r = 0; r < kRows; ++r) {
      // The check is exact, so both evaluators must perform identical floating-point operations.
      // Both-NaN counts as agreement because NaN never equals itself.
      if (!(out[r] == ref[r] || (std::isnan(out[r]) && std::isnan(ref[r])))) {
        std::fprintf(stderr, "mismatch in tree %zu row %zu: %g vs %g\n", i, r, out[r], ref[r]);
        return 1;
      }
    }
  }

  constexpr int kReps = 3;
  // Each timing keeps the fastest of kReps passes; 1e300 ensures the first pass replaces it.
  double t_col = 1e300;
  double t_alloc = 1e300;
  double t_rec = 1e300;
  double t_post = 1e300;
  for (int rep = 0; rep < kReps; ++rep) {
    t_col = std::min(t_col, Seconds([&] {
      for (const auto& t : trees) {
        t->Eval(X, out);
        // Folding one result per tree into checksum, which is printed at the end, keeps the work
        // observable.
        checksum += out[0];
      }
    }));
    t_alloc = std::min(t_alloc, Seconds([&] {
      // Uses the overload that returns its result instead of writing into out.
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
  std::printf("column evaluation (span form):       %8.1f M node-rows/s\n", work / t_col / 1e6);
  std::printf("column evaluation (allocating form): %8.1f M node-rows/s\n", work / t_alloc / 1e6);
  std::printf("per-row recursive evaluator:         %8.1f M node-rows/s\n", work / t_rec / 1e6);
  std::printf("per-row postfix stack machine:       %8.1f M node-rows/s\n", work / t_post / 1e6);
  // A ratio of 3.00 means the per-row evaluator took three times as long as column evaluation.
  std::printf("ratio column / recursive: %.2f, column / postfix: %.2f (checksum %g)\n", t_rec / t_col,
              t_post / t_col, checksum);
  return 0;
}
