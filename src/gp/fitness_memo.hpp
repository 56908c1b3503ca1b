#pragma once
// Fitness of the programs one search has already scored, by exact shape.
//
// Breeding keeps returning programs the search has seen before: a crossover
// that swaps equal subtrees, a hoist that lands on the same shape, clones of
// the best program that a mutation left as they were after simplification.
// Scoring is a pure function of the program's shape, its variables and the
// bits of its constants, so a program found here gets the very fitness a new
// evaluation would give it, without the pass over the rows.
//
// Safe for concurrent use by the evaluation tasks of one search.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gp/op_flat.hpp"

namespace gp::xgp {

class FitnessMemo {
 public:
  // The exact shape of a compiled program: each node's kind in postfix order,
  // followed by its column (Var) or the bits of its value (Const). Arities
  // fix the operand links, so equal keys mean equal programs.
  using Key = std::vector<std::uint64_t>;

  // Entries kept at most; later programs are scored every time.
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 18;
  // Longest key kept. Programs that come back are small ones (a search
  // converges on them); a large random tree is met once, and copying its key
  // would cost more than the memo saves.
  static constexpr std::size_t kMaxKeyWords = 120;

  // Writes flat's key into key (reusing its capacity); false, with key
  // unfinished, when it would be longer than kMaxKeyWords.
  static bool KeyOf(const op::Flat& flat, Key& key);

  // Room for about n programs up front (at most kMaxEntries), so the table
  // is not rebuilt while the search fills it.
  void Reserve(std::size_t n);

  std::optional<double> Find(const Key& key) const;
  void Insert(const Key& key, double fitness);
  std::size_t Size() const;

 private:
  struct Hash {
    std::size_t operator()(const Key& key) const;
  };
  mutable std::mutex mu_;
  std::unordered_map<Key, double, Hash> fitness_;
};

}  // namespace gp::xgp
