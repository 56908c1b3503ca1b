// Fitness memo of one search.
#include "gp/fitness_memo.hpp"

#include <bit>

namespace gp::xgp {

// Cleared first, so the buffer's capacity is reused from call to call while no word of the
// previous program survives.
bool FitnessMemo::KeyOf(const op::Flat& flat, Key& key) {
  key.clear();
  // Every node takes one or two words.
  if (flat.Size() > kMaxKeyWords) return false;
  const auto& consts = flat.Consts();
  for (const op::Flat::Instr& in : flat.Code()) {
    key.push_back(static_cast<std::uint64_t>(in.kind));
    if (in.kind == op::Kind::Var) key.push_back(in.arg);
    if (in.kind == op::Kind::Const) key.push_back(std::bit_cast<std::uint64_t>(consts[in.arg]));
  }
  // Var and Const nodes take a second word, so a program of 70 nodes with 60 leaves passes the
  // node check but needs 130 words and is refused here.
  return key.size() <= kMaxKeyWords;
}

std::size_t FitnessMemo::Hash::operator()(const Key& key) const {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
  for (const std::uint64_t w : key) {
    // Each word is mixed in by xor, multiply and shift, so word order changes the hash; the key
    // length is folded into the seed.
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 32;
  }
  return static_cast<std::size_t>(h);
}

void FitnessMemo::Reserve(std::size_t n) {
  std::lock_guard lock(mu_);
  fitness_.reserve(n < kMaxEntries ? n : kMaxEntries);
}

std::optional<double> FitnessMemo::Find(const Key& key) const {
  std::lock_guard lock(mu_);
  const auto it = fitness_.find(key);
  if (it == fitness_.end()) return std::nullopt;
  return it->second;
}

void FitnessMemo::Insert(const Key& key, double fitness) {
  std::lock_guard lock(mu_);
  // Once the table holds kMaxEntries, new keys are dropped; emplace also keeps the first fitness
  // stored for a key already present.
  if (fitness_.size() < kMaxEntries) fitness_.emplace(key, fitness);
}

std::size_t FitnessMemo::Size() const {
  std::lock_guard lock(mu_);
  return fitness_.size();
}

}  // namespace gp::xgp
