#pragma once
// A program tree compiled to a flat postfix array with its constants apart.
//
// Compile walks the tree once; afterwards the program is evaluated over the
// columns block by block (kBlock rows at a time), node by node within a block,
// one dispatch per node per block, into per-thread buffers that are reused
// between evaluations. Constants live in their own array, in the tree's
// pre-order (leaves keep their left-to-right order in postfix), so a caller
// that tries new constants evaluates with another array and never rebuilds
// the tree. Each node computes exactly what Node::Eval computes for it, so
// both give the same values bit for bit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gp/op.hpp"

namespace gp::op {

class Flat {
 public:
  // Rows evaluated per block.
  static constexpr std::size_t kBlock = 64;

  // One node. Operands are earlier entries of the code; `arg` is the column
  // of a Var and the slot in the constants array of a Const.
  struct Instr {
    Kind kind;
    std::uint64_t arg = 0;
    std::uint32_t a = 0, b = 0, c = 0;  // operand positions in field order
  };

  Flat() = default;
  // The tree must be complete (every operand set).
  static Flat Compile(const Operator& tree);
  // Compiles tree into this object, keeping its capacity (a per-thread Flat
  // then compiles without allocating once it has seen a tree as large).
  void Assign(const Operator& tree);

  std::size_t Size() const { return code_.size(); }
  const std::vector<Instr>& Code() const { return code_; }
  // The constants in the tree's pre-order (as GetConsts gives them).
  const std::vector<double>& Consts() const { return consts_; }
  // Replaces the constants; values holds exactly Consts().size() entries.
  void SetConsts(std::span<const double> values);
  // The tree this program was compiled from, with the current constants.
  Operator ToTree() const;

  // Allocating form: a new vector of n values (n = length of X[0]).
  // X must hold at least one column.
  Column Eval(Columns X) const;
  // Span-writing form: out holds exactly n values.
  void Eval(Columns X, std::span<double> out) const { Eval(X, out, consts_); }
  // With other constants (Consts().size() entries), e.g. a trial point.
  void Eval(Columns X, std::span<double> out, std::span<const double> consts) const;

 private:
  std::vector<Instr> code_;
  std::vector<double> consts_;
};

// Whether any value is NaN (a branch-free pass over the values).
bool HasNaN(std::span<const double> values);

}  // namespace gp::op
