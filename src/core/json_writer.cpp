#include "core/json_writer.hpp"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/numfmt.hpp"

namespace core {

namespace {
// The bytes JsonQuote does not copy as they are: the quote, the backslash, "<",
// ">", "&", control bytes and 0xE2 (the first byte of U+2028 and U+2029).
struct QuoteTable {
  bool special[256] = {};
  constexpr QuoteTable() {
    for (int c = 0; c < 0x20; ++c) special[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) special[c] = true;
    special[0xE2] = true;
  }
};
constexpr QuoteTable kQuote;
}  // namespace

namespace {

// True when s goes into JSON as it is, between quotes.
bool Plain(std::string_view s) {
  for (char c : s) {
    if (kQuote.special[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// n more bytes at the end of out, to be written through the pointer returned.
char* Grow(std::string& out, size_t n) {
  const size_t old = out.size();
  const size_t size = old + n;
  // The new size is returned as asked: g++ 12 passes the grown capacity, not the
  // size asked for, when the string has to grow.
  out.resize_and_overwrite(size, [size](char*, size_t) { return size; });
  return out.data() + old;
}

char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// How both escapers write a byte a JSON string does not hold as it is: the
// short form where JSON has one, \u00XX otherwise.
void EscapeByte(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789abcdef";
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
  }
}

}  // namespace

void JsonQuote(std::string& out, std::string_view s) {
  if (Plain(s)) {
    char* p = Grow(out, s.size() + 2);
    *p++ = '"';
    p = Put(p, s);
    *p = '"';
    return;
  }
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied: plain bytes go in runs
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kQuote.special[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (c == 0xE2) {
      if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        // U+2028 and U+2029 break JavaScript string literals.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        run = i + 1;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    EscapeByte(out, c);  // '<', '>' and '&' as \u00XX too
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void JsonEscapePlain(std::string& out, std::string_view s) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    EscapeByte(out, c);
  }
  out.append(s.data() + run, s.size() - run);
}

void JsonQuoteMinimal(std::string& out, std::string_view s) {
  out += '"';
  JsonEscapePlain(out, s);
  out += '"';
}

std::string JsonEscapedPlain(std::string_view s) {
  std::string out;
  JsonEscapePlain(out, s);
  return out;
}

std::string JsonQuoted(std::string_view s) {
  std::string out;
  JsonQuote(out, s);
  return out;
}

JsonWriter::JsonWriter(std::string indent, JsonEscaping escaping)
    : indent_(std::move(indent)), escaping_(escaping) {}

void JsonWriter::PendingBlank() {
  if (!blank_) return;
  blank_ = false;
  out_ += ' ';
}

void JsonWriter::Quote(std::string_view s) {
  if (escaping_ == JsonEscaping::kMinimal)
    JsonQuoteMinimal(out_, s);
  else
    JsonQuote(out_, s);
}

void JsonWriter::NewLine() {
  if (indent_.empty()) return;
  out_ += '\n';
  if (indent_.size() == 1) {
    out_.append(stack_.size(), indent_[0]);
    return;
  }
  for (size_t i = 0; i < stack_.size(); ++i) out_ += indent_;
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
  } else if (!stack_.empty()) {
    Frame& f = stack_.back();
    if (!f.empty) out_ += ',';
    f.empty = false;
    NewLine();
  }
  PendingBlank();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::End(char close) {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) NewLine();
  out_ += close;
  return *this;
}

JsonWriter& JsonWriter::EndObject() { return End('}'); }

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::EndArray() { return End(']'); }

JsonWriter& JsonWriter::Key(std::string_view k) {
  // The usual case in one write: a plain key of an object, compact or indented by
  // one character a level.
  if (!after_key_ && !blank_ && !stack_.empty() && indent_.size() <= 1 && Plain(k)) {
    Frame& f = stack_.back();
    const bool comma = !f.empty;
    f.empty = false;
    const size_t depth = indent_.empty() ? 0 : stack_.size();
    const size_t line = indent_.empty() ? 0 : 1 + depth;
    char* p = Grow(out_, (comma ? 1 : 0) + line + k.size() + 3 + (indent_.empty() ? 0 : 1));
    if (comma) *p++ = ',';
    if (line != 0) {
      *p++ = '\n';
      std::memset(p, indent_[0], depth);
      p += depth;
    }
    *p++ = '"';
    p = Put(p, k);
    *p++ = '"';
    *p++ = ':';
    if (!indent_.empty()) *p = ' ';
    after_key_ = true;
    return *this;
  }
  BeforeValue();
  Quote(k);
  out_.append(indent_.empty() ? std::string_view(":") : std::string_view(": "));
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  Quote(s);
  return *this;
}

JsonWriter& JsonWriter::Number(double v) {
  BeforeValue();
  // JSON has no NaN or infinity: such a value is written as null, never as a
  // bare word that no reader accepts.
  if (std::isfinite(v))
    AppendJsonNumber(out_, v);
  else
    out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Int(long long v) {
  BeforeValue();
  AppendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

namespace {
// Re-emits parsed JSON through the writer so indentation and escaping match ours.
void Emit(JsonWriter& w, const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::object:
      w.BeginObject();
      for (auto it = j.begin(); it != j.end(); ++it) {
        w.Key(it.key());
        Emit(w, it.value());
      }
      w.EndObject();
      break;
    case nlohmann::ordered_json::value_t::array:
      w.BeginArray();
      for (const auto& v : j) Emit(w, v);
      w.EndArray();
      break;
    case nlohmann::ordered_json::value_t::string:
      w.String(j.get_ref<const std::string&>());
      break;
    case nlohmann::ordered_json::value_t::boolean:
      w.Bool(j.get<bool>());
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      w.Int(j.get<long long>());
      break;
    case nlohmann::ordered_json::value_t::number_unsigned:
      w.Int(static_cast<long long>(j.get<unsigned long long>()));
      break;
    case nlohmann::ordered_json::value_t::number_float:
      w.Number(j.get<double>());
      break;
    default:
      w.Null();
  }
}
}  // namespace

JsonWriter& JsonWriter::Verbatim(std::string_view text) {
  BeforeValue();
  out_ += text;
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  auto parsed = nlohmann::ordered_json::parse(json, nullptr, false);
  if (parsed.is_discarded()) {
    BeforeValue();
    out_ += json;
    return *this;
  }
  Emit(*this, parsed);
  return *this;
}

}  // namespace core
