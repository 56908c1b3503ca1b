// Flat postfix programs: compilation and blocked column evaluation.
#include "gp/op_flat.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace gp::op {

namespace {

std::uint32_t Emit(const Node& node, std::vector<Flat::Instr>& code, std::vector<double>& consts) {
  Flat::Instr in{node.kind()};
  switch (node.kind()) {
    case Kind::Const:
      in.arg = consts.size();
      consts.push_back(node.value());
      break;
    case Kind::Var:
      in.arg = node.index();
      break;
    default: {
      const unsigned arity = node.Arity();
      assert(node.Operand(0) && (arity < 2 || node.Operand(1)) && (arity < 3 || node.Operand(2)));
      in.a = Emit(*node.Operand(0), code, consts);
      if (arity > 1) in.b = Emit(*node.Operand(1), code, consts);
      if (arity > 2) in.c = Emit(*node.Operand(2), code, consts);
      break;
    }
  }
  code.push_back(in);
  return static_cast<std::uint32_t>(code.size() - 1);
}

// Per-thread buffers, reused between evaluations: one block per node, and
// each node's operand pointers for the current block.
struct Scratch {
  std::vector<double> values;
  std::vector<const double*> rows;
};

Scratch& ThreadScratch(std::size_t nodes) {
  thread_local Scratch s;
  if (s.values.size() < nodes * Flat::kBlock) s.values.resize(nodes * Flat::kBlock);
  if (s.rows.size() < nodes) s.rows.resize(nodes);
  return s;
}

// The kernels compute exactly what the tree evaluator computes per row.
template <class F>
void Map1(double* __restrict out, const double* __restrict a, std::size_t n, F f) {
  for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i]);
}

template <class F>
void Map2(double* __restrict out, const double* __restrict a, const double* __restrict b, std::size_t n, F f) {
  for (std::size_t i = 0; i < n; ++i) out[i] = f(a[i], b[i]);
}

// The protected division in separate passes, each without a branch, so that
// the vectoriser takes them: every row is divided (by 1 where the divisor is
// 0), then the protected rows take 1. A compiler would put a per-row test
// around the division of a single loop and keep it scalar. Same values as
// the tree evaluator: 1 where the divisor is 0 (either sign), else a / b.
[[gnu::always_inline]] inline void DivBlock(double* __restrict out, const double* __restrict a, const double* __restrict b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = b[i] == 0 ? 1.0 : b[i];
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] / out[i];
  for (std::size_t i = 0; i < n; ++i) out[i] = b[i] == 0 ? 1.0 : out[i];
}

// 1 / a, and 1 where a is 0: 1/1 gives that 1 by itself.
[[gnu::always_inline]] inline void InvBlock(double* __restrict out, const double* __restrict a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = a[i] == 0 ? 1.0 : a[i];
  for (std::size_t i = 0; i < n; ++i) out[i] = 1.0 / out[i];
}

void Select3(double* __restrict out, const double* __restrict c, const double* __restrict l,
             const double* __restrict u, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = c[i] > 0 ? u[i] : l[i];
}

}  // namespace

Flat Flat::Compile(const Operator& tree) {
  Flat f;
  f.Assign(tree);
  return f;
}

void Flat::Assign(const Operator& tree) {
  code_.clear();
  consts_.clear();
  Emit(*tree, code_, consts_);
}

void Flat::SetConsts(std::span<const double> values) {
  assert(values.size() == consts_.size());
  std::copy(values.begin(), values.end(), consts_.begin());
}

Operator Flat::ToTree() const {
  std::vector<Operator> built(code_.size());
  for (std::size_t i = 0; i < code_.size(); ++i) {
    const Instr& in = code_[i];
    switch (KindArity(in.kind)) {
      case 0:
        built[i] = in.kind == Kind::Const ? Const(consts_[in.arg]) : Var(in.arg);
        break;
      case 1:
        built[i] = Node::MakeUnary(in.kind, built[in.a]);
        break;
      case 2:
        built[i] = Node::MakeBinary(in.kind, built[in.a], built[in.b]);
        break;
      default:
        built[i] = Node::MakeIf(built[in.a], built[in.b], built[in.c]);
        break;
    }
  }
  return built.empty() ? Operator{} : built.back();
}

Column Flat::Eval(Columns X) const {
  assert(!X.empty());
  Column out(X[0].size());
  Eval(X, out, consts_);
  return out;
}

namespace {

// Under ThreadSanitizer the clones' resolver would run while the program is
// being relocated, before the sanitizer's runtime is up, and crash the start;
// that build keeps the baseline loop alone. AVX2 exists on x86-64 only: other
// processors (arm64) get the baseline loop, which their compiler vectorises.
#if defined(AVLO_NO_TARGET_CLONES) || !defined(__x86_64__)
#define AVLO_TARGET_CLONES
#else
#define AVLO_TARGET_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// The block loop, compiled twice: for AVX2 (four rows per instruction) and
// for the baseline, chosen once at load time by the processor. Neither
// contracts a multiply and an add, so both give the same bits.
AVLO_TARGET_CLONES void EvalBlocks(const Flat::Instr* code, std::size_t nodes,
                                                                   Columns X, std::span<double> out,
                                                                   std::span<const double> consts, double* values,
                                                                   const double** rows) {
  constexpr std::size_t kBlock = Flat::kBlock;
  const std::size_t n = out.size();
  const std::size_t root = nodes - 1;

  // A constant's block never changes: filled once per evaluation.
  for (std::size_t i = 0; i < nodes; ++i) {
    if (code[i].kind != Kind::Const) continue;
    double* buf = values + i * kBlock;
    std::fill(buf, buf + kBlock, consts[code[i].arg]);
    rows[i] = buf;
  }
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t len = std::min(kBlock, n - start);
    for (std::size_t i = 0; i < nodes; ++i) {
      const Flat::Instr& in = code[i];
      if (in.kind == Kind::Var) {
        const Column& col = in.arg < X.size() ? X[in.arg] : X.back();
        assert(col.size() == n);
        rows[i] = col.data() + start;
        continue;
      }
      if (in.kind == Kind::Const) continue;
      double* o = i == root ? out.data() + start : values + i * kBlock;
      rows[i] = o;
      const double* a = rows[in.a];
      switch (in.kind) {
        case Kind::Abs:
          Map1(o, a, len, [](double x) { return std::fabs(x); });
          break;
        case Kind::Cos:
          Map1(o, a, len, [](double x) { return std::cos(x); });
          break;
        case Kind::Sin:
          Map1(o, a, len, [](double x) { return std::sin(x); });
          break;
        case Kind::Inv:
          InvBlock(o, a, len);
          break;
        case Kind::Neg:
          Map1(o, a, len, [](double x) { return -x; });
          break;
        case Kind::Square:
          Map1(o, a, len, [](double x) { return x * x; });
          break;
        case Kind::Add:
          Map2(o, a, rows[in.b], len, [](double x, double y) { return x + y; });
          break;
        case Kind::Sub:
          Map2(o, a, rows[in.b], len, [](double x, double y) { return x - y; });
          break;
        case Kind::Mul:
          Map2(o, a, rows[in.b], len, [](double x, double y) { return x * y; });
          break;
        case Kind::Div:
          DivBlock(o, a, rows[in.b], len);
          break;
        case Kind::Max:
          Map2(o, a, rows[in.b], len, [](double x, double y) { return y > x ? y : x; });
          break;
        case Kind::Min:
          Map2(o, a, rows[in.b], len, [](double x, double y) { return y < x ? y : x; });
          break;
        case Kind::If:
          Select3(o, a, rows[in.b], rows[in.c], len);
          break;
        case Kind::Const:
        case Kind::Var:
          break;
      }
    }
    // A lone leaf: its rows are the result.
    if (code[root].kind == Kind::Const || code[root].kind == Kind::Var) {
      std::copy(rows[root], rows[root] + len, out.data() + start);
    }
  }
}

}  // namespace

void Flat::Eval(Columns X, std::span<double> out, std::span<const double> consts) const {
  assert(!X.empty() && out.size() == X[0].size() && consts.size() == consts_.size());
  const std::size_t nodes = code_.size();
  if (nodes == 0 || out.empty()) return;
  Scratch& s = ThreadScratch(nodes);
  EvalBlocks(code_.data(), nodes, X, out, consts, s.values.data(), s.rows.data());
}

AVLO_TARGET_CLONES bool HasNaN(std::span<const double> values) {
  const double* v = values.data();
  const std::size_t n = values.size();
  std::int64_t nan = 0;
  for (std::size_t i = 0; i < n; ++i) nan |= v[i] != v[i] ? 1 : 0;
  return nan != 0;
}

}  // namespace gp::op
