// Function-name parsing and the serial form of trees.
#include <charconv>
#include <string>

#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "gp/op.hpp"
#include "gp/op_json.hpp"

namespace gp::op {

// Case-sensitive exact match, searched linearly. Each call returns a new function node with unset
// operands. An empty or unknown name fails with the name quoted in the message.
core::Result<Operator> ParseFunc(std::string_view name) {
  struct Entry {
    std::string_view name;
    Kind kind;
  };
  static constexpr Entry kFuncs[] = {
      {"abs", Kind::Abs}, {"add", Kind::Add}, {"cos", Kind::Cos}, {"div", Kind::Div},
      {"if", Kind::If},   {"inv", Kind::Inv}, {"max", Kind::Max}, {"min", Kind::Min},
      {"mul", Kind::Mul}, {"neg", Kind::Neg}, {"sin", Kind::Sin}, {"square", Kind::Square},
      {"sub", Kind::Sub},
  };
  for (const Entry& e : kFuncs) {
    if (e.name == name) return Node::MakeFunc(e.kind);
  }
  return core::Fail("Unknown function name '" + std::string(name) + "'");
}

// Pieces are not trimmed, so "add, mul" fails on " mul". An empty string or a trailing separator
// yields an empty piece, which fails. An empty sep treats the whole string as one name. Duplicates
// are kept.
core::Result<std::vector<Operator>> ParseFuncs(std::string_view names, std::string_view sep) {
  std::vector<Operator> funcs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = sep.empty() ? std::string_view::npos : names.find(sep, start);
    const std::string_view piece = names.substr(start, end == std::string_view::npos ? names.npos : end - start);
    auto f = ParseFunc(piece);
    if (!f) return std::unexpected(f.error());
    funcs.push_back(std::move(*f));
    if (end == std::string_view::npos) break;
    start = end + sep.size();
  }
  return funcs;
}

// Operands are serialised before the node's own record, so recursion goes as deep as the tree.
// Every operand slot must be filled. A Var's value is its decimal index, e.g. "3". A Const's value
// is its formatted text.
SerialOp SerializeOp(const Operator& op) {
  SerialOp s;
  const unsigned arity = op->Arity();
  s.operands.reserve(arity);
  for (unsigned i = 0; i < arity; ++i) s.operands.push_back(SerializeOp(op->Operand(i)));
  switch (op->kind()) {
    case Kind::Var:
      s.type = "var";
      s.value = std::to_string(op->index());
      break;
    case Kind::Const:
      s.type = "const";
      s.value = op->String();
      break;
    default:
      s.type = "func";
      s.value = op->Name();
      break;
  }
  return s;
}

namespace {

core::Result<std::uint64_t> ParseIndex(const std::string& text) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  // The whole text must be an unsigned decimal number: "-1", " 3" and "3x" fail, and empty text
  // fails.
  if (ec != std::errc() || p != end || text.empty()) {
    return core::Fail("Cannot parse '" + text + "' as a column index");
  }
  return v;
}

// core::ParseDouble's rule with one sign at most: "+-1" is no constant the
// serial form writes.
core::Result<double> ParseNumber(const std::string& text) {
  // Text starting with "+-" is rejected before core::ParseDouble sees it.
  auto v = text.starts_with("+-") ? std::nullopt : core::ParseDouble(text);
  if (!v) return core::Fail("Cannot parse '" + text + "' as a number");
  return *v;
}

}  // namespace

// Any type other than "var" or "const", including an empty one, is read as a function name, which
// ParseFunc must know.
core::Result<Operator> ParseOp(const SerialOp& serial) {
  Operator node;
  if (serial.type == "var") {
    auto i = ParseIndex(serial.value);
    if (!i) return std::unexpected(i.error());
    node = Var(*i);
  } else if (serial.type == "const") {
    auto v = ParseNumber(serial.value);
    if (!v) return std::unexpected(v.error());
    node = Const(*v);
  } else {
    auto f = ParseFunc(serial.value);
    if (!f) return std::unexpected(f.error());
    node = std::move(*f);
  }
  const unsigned arity = node->Arity();
  // Every operand record is parsed, so an error in an extra one still fails. Operands past the
  // arity are dropped: a var record with one operand parses to the bare var.
  for (std::size_t i = 0; i < serial.operands.size(); ++i) {
    auto child = ParseOp(serial.operands[i]);
    if (!child) return std::unexpected(child.error());
    if (i < arity) node = node->SetOperand(i, std::move(*child));
  }
  // A function without all its operands could not be evaluated.
  if (serial.operands.size() < arity) {
    return core::Fail("Function '" + serial.value + "' needs " + std::to_string(arity) + " operands, got " +
                      std::to_string(serial.operands.size()));
  }
  return node;
}

void WriteSerialOp(core::JsonWriter& w, const SerialOp& serial) {
  w.BeginObject();
  w.Member("type", serial.type);
  w.Member("value", serial.value);
  w.Key("operands").BeginArray();
  for (const SerialOp& o : serial.operands) WriteSerialOp(w, o);
  w.EndArray();
  w.EndObject();
}

// Unknown members are ignored. An absent type or value reads as empty, and ParseOp then looks it
// up as a function name, which fails.
core::Result<SerialOp> SerialOpFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return core::Fail("A tree node must be a JSON object");
  SerialOp s;
  for (const char* key : {"type", "value"}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return core::Fail(std::string("Tree node member '") + key + "' must be a string");
    (std::string_view(key) == "type" ? s.type : s.value) = it->get<std::string>();
  }
  auto ops = j.find("operands");
  if (ops != j.end() && !ops->is_null()) {
    if (!ops->is_array()) return core::Fail("Tree node member 'operands' must be an array");
    for (const auto& child : *ops) {
      auto c = SerialOpFromJson(child);
      if (!c) return std::unexpected(c.error());
      s.operands.push_back(std::move(*c));
    }
  }
  return s;
}

std::string SerialOpJson(const SerialOp& serial) {
  core::JsonWriter w;
  WriteSerialOp(w, serial);
  return w.take();
}

core::Result<SerialOp> ParseSerialOpJson(std::string_view json) {
  // The exception-free overload returns a discarded value for invalid text, and this line checks
  // for that value.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return core::Fail("Invalid JSON for a tree");
  return SerialOpFromJson(j);
}

std::string OpToJson(const Operator& op) { return SerialOpJson(SerializeOp(op)); }

core::Result<Operator> OpFromJson(std::string_view json) {
  auto s = ParseSerialOpJson(json);
  if (!s) return std::unexpected(s.error());
  return ParseOp(*s);
}

}  // namespace gp::op
