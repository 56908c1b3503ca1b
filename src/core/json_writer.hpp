#pragma once
// The JSON writer: members in the order written, "<", ">", "&" escaped as
// \u003c, \u003e, \u0026, numbers in FormatJsonNumber form. Compact, or indented
// with one space per level (a newline before every member and closing bracket).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Appends the quoted, escaped form of s.
void JsonQuote(std::string& out, std::string_view s);
std::string JsonQuoted(std::string_view s);
// The quoted form with only what JSON requires escaped: the quote, the backslash
// and control characters; every other byte as it is. For messages whose texts
// peers compare byte for byte (field names, words, paths).
void JsonQuoteMinimal(std::string& out, std::string_view s);
// The same escaping without the quotes, for texts spliced into JSON built by
// hand (log messages, broker messages): ordinary texts ("<", ">", "&" included)
// keep their form.
void JsonEscapePlain(std::string& out, std::string_view s);
std::string JsonEscapedPlain(std::string_view s);

// How the writer escapes strings and keys.
enum class JsonEscaping {
  kWeb,      // as JsonQuote: "<", ">", "&", U+2028 and U+2029 escaped as well
  kMinimal,  // as JsonQuoteMinimal: only what JSON requires
};

class JsonWriter {
 public:
  // indent: "" for compact output, " " for one-space indentation.
  explicit JsonWriter(std::string indent = "", JsonEscaping escaping = JsonEscaping::kWeb);

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Number(double v);
  JsonWriter& Int(long long v);
  JsonWriter& Bool(bool b);
  JsonWriter& Null();
  // Inserts already-encoded JSON as a value (re-indented when indenting).
  JsonWriter& Raw(std::string_view json);
  // Inserts text as a value exactly as given (e.g. a number in a fixed-decimals form).
  JsonWriter& Verbatim(std::string_view text);
  // The next member or value starts with a blank, written after its comma if it
  // has one: "{ ", ", " and ": " for messages whose readers expect those blanks.
  JsonWriter& Blank() {
    blank_ = true;
    return *this;
  }

  // Shorthands for a member.
  JsonWriter& Member(std::string_view k, std::string_view s) { return Key(k).String(s); }
  JsonWriter& Member(std::string_view k, const char* s) { return Key(k).String(s); }
  JsonWriter& MemberNumber(std::string_view k, double v) { return Key(k).Number(v); }
  JsonWriter& MemberInt(std::string_view k, long long v) { return Key(k).Int(v); }

  // Room for n bytes of output, for callers that know about how long it gets.
  void Reserve(std::size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void BeforeValue();
  void PendingBlank();
  void Quote(std::string_view s);
  JsonWriter& End(char close);
  void NewLine();
  std::string indent_;
  JsonEscaping escaping_;
  std::string out_;
  struct Frame {
    bool array;
    bool empty;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
  bool blank_ = false;
};

}  // namespace core
