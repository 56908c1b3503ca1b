// Pre-order toolkit: selection, replacement, constant extraction and injection.
#include "gp/op.hpp"

namespace gp::op {

std::size_t Size(const Operator& op) {
  return Count(op, [](const Operator&) { return true; });
}

Operator Select(const Operator& op, std::size_t pos) {
  Operator found;
  walk(op, [&](const Operator& node, unsigned, std::size_t p) {
    if (p != pos) return false;
    found = node;
    return true;
  });
  return found;
}

namespace {

struct Rebuilt {
  Operator node;
  bool stop;
};

Rebuilt ReplaceRec(const Operator& node, const NodeTest& when, const NodeMap& how, bool stop_at_first) {
  if (when(node)) return {how(node), stop_at_first};
  Operator out = node;
  const unsigned arity = node->Arity();
  for (unsigned i = 0; i < arity; ++i) {
    const Operator& child = node->Operand(i);
    Rebuilt r = ReplaceRec(child, when, how, stop_at_first);
    if (r.node != child) out = out->SetOperand(i, std::move(r.node));
    if (r.stop) return {out, true};
  }
  return {out, false};
}

}  // namespace

Operator Replace(const Operator& op, const NodeTest& when, const NodeMap& how, bool stop_at_first) {
  return ReplaceRec(op, when, how, stop_at_first).node;
}

namespace {

// Replace with a position counter as its test, without the function
// wrappers: counter reaches 0 at the node to replace, and the rebuild stops
// there.
Rebuilt ReplaceAtRec(const Operator& node, std::size_t& counter, const Operator& with) {
  if (counter == 0) return {with, true};
  --counter;
  Operator out = node;
  const unsigned arity = node->Arity();
  for (unsigned i = 0; i < arity; ++i) {
    const Operator& child = node->Operand(i);
    Rebuilt r = ReplaceAtRec(child, counter, with);
    if (r.node != child) out = out->SetOperand(i, std::move(r.node));
    if (r.stop) return {out, true};
  }
  return {out, false};
}

}  // namespace

Operator ReplaceAt(const Operator& op, std::size_t pos, Operator with) {
  std::size_t counter = pos;
  return ReplaceAtRec(op, counter, with).node;
}

std::vector<double> GetConsts(const Operator& op) {
  std::vector<double> values;
  walk(op, [&](const Operator& node, unsigned, std::size_t) {
    if (node->kind() == Kind::Const) values.push_back(node->value());
    return false;
  });
  return values;
}

namespace {

// Returns the rebuilt node; k counts the constants used so far.
Operator SetConstsRec(const Operator& node, std::span<const double> values, std::size_t& k) {
  if (node->kind() == Kind::Const) {
    if (k >= values.size()) return node;
    return Const(values[k++]);
  }
  Operator out = node;
  const unsigned arity = node->Arity();
  for (unsigned i = 0; i < arity; ++i) {
    const Operator& child = node->Operand(i);
    Operator r = SetConstsRec(child, values, k);
    if (r != child) out = out->SetOperand(i, std::move(r));
    if (k >= values.size()) break;  // every value placed: the rest stays shared
  }
  return out;
}

}  // namespace

Operator SetConsts(const Operator& op, std::span<const double> values) {
  std::size_t k = 0;
  return SetConstsRec(op, values, k);
}

}  // namespace gp::op
