/*
 * Turns the query string and, for POST, PUT or PATCH requests with a urlencoded body, the body
 * into keyed values, and copies the first value of chosen keys into caller fields. ParseForm
 * builds a full Form and BindForm reads it. ParseAndBind walks the same text with ForEachPair and
 * binds straight from it, with the same results and error order. Preamble chains parsing, the CORS
 * flag and binding, and writes a 400 when a step fails.
 */
#include "http/form.hpp"

#include <utility>

#include "core/console.hpp"
#include "core/numparse.hpp"

namespace http {
namespace {

// Value of one hex digit of either case, or -1, which QueryUnescape treats as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls on_pair(raw key, raw value) for each non-empty piece of "a=1&b=2", in order;
// a piece without "=" has an empty value. The first error on_pair returns stops the walk.
template <class OnPair>
core::Result<void> ForEachPair(std::string_view text, OnPair&& on_pair) {
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2" or after a trailing '&', are skipped. With no '=' the whole
    // piece is the key, so "a&b=" gives ("a", "") and ("b", "").
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (auto r = on_pair(piece.substr(0, eq), raw_value); !r) return r;
  }
  return {};
}

// Splits "a=1&b=2" into the form, keeping the order of values per key. Every piece is
// decoded; the first malformed escape is the error, as the request cannot be trusted.
core::Result<void> ParseQueryInto(std::string_view text, Form& form) {
  return ForEachPair(text, [&](std::string_view raw_key, std::string_view raw_value) -> core::Result<void> {
    auto key = QueryUnescape(raw_key);
    if (!key) return std::unexpected(key.error());
    auto value = QueryUnescape(raw_value);
    if (!value) return std::unexpected(value.error());
    // A repeated key appends, so "k=1&k=2" keeps ["1", "2"] and BindForm later takes "1".
    form[std::move(*key)].push_back(std::move(*value));
    return {};
  });
}

bool IsFormBody(const Request& req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return false;
  std::string_view ct = req.content_type;
  // Parameters after ';' and the blanks around the type are dropped, and letters are compared
  // without case, so "Application/X-WWW-Form-Urlencoded ; charset=utf-8" matches.
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && (ct.back() == ' ' || ct.back() == '\t')) ct.remove_suffix(1);
  while (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t')) ct.remove_prefix(1);
  static constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  if (ct.size() != kForm.size()) return false;
  for (size_t i = 0; i < ct.size(); ++i) {
    char c = ct[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kForm[i]) return false;
  }
  return true;
}

}  // namespace

core::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the bytes not yet copied: plain bytes go in runs
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Worked example for "a%2Fb+c": "a" is copied when '%' is met and "%2F" becomes '/'. "b" is
    // copied before '+' becomes a space, and the final append adds "c", giving "a/b c".
    if (c != '+' && c != '%') continue;
    out.append(s.data() + run, i - run);
    if (c == '+') {
      out += ' ';
    } else {
      int hi = i + 1 < s.size() ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string bad(s.substr(i, 3));
        return core::Fail("invalid URL escape \"" + bad + "\"");
      }
      // Any byte value can result, NUL and non-UTF-8 bytes included; i += 2 skips the two digits,
      // and run then starts after them.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

core::Result<Form> ParseForm(const Request& req) {
  Form form;
  // Query first, then body, so for a key present in both, the query's values lead its list and win
  // in BindForm.
  if (auto r = ParseQueryInto(req.query, form); !r) return std::unexpected(r.error());
  if (IsFormBody(req)) {
    if (auto r = ParseQueryInto(req.body, form); !r) return std::unexpected(r.error());
  }
  return form;
}

namespace {

// Percent-decoding when the text holds anything to decode; a view of the text
// itself when it does not.
core::Result<std::string_view> Unescaped(std::string_view raw, std::string& buf) {
  bool plain = true;
  for (char c : raw) plain &= c != '%' && c != '+';
  // With no '%' or '+', the result views raw itself. Otherwise it views buf, which the next call
  // with the same buffer overwrites.
  if (plain) return raw;
  auto d = QueryUnescape(raw);
  if (!d) return std::unexpected(d.error());
  buf = std::move(*d);
  return std::string_view(buf);
}

// One bound field's value, checked and stored as BindForm does.
core::Result<void> BindValue(const Bind& b, std::string_view v) {
  // text is checked first, so a Bind with both pointers set fills only text. With neither set, the
  // value is ignored.
  if (b.text != nullptr) {
    b.text->assign(v);
  } else if (b.integer != nullptr) {
    const auto n = core::ParseWholeInteger(v);
    // With Int32Field, "3000000000" parses but lies outside the int range, so it fails here with
    // the same message as a non-number.
    if (!n || *n < b.least || *n > b.most) {
      return core::Fail(std::string(b.key) + ": \"" + std::string(v) + "\" is not a valid integer");
    }
    *b.integer = *n;
  }
  return {};
}

}  // namespace

std::expected<void, FormError> ParseAndBind(const Request& req, std::span<const Bind> binds) {
  constexpr std::size_t kMaxBinds = 32;
  // More binds than the fixed arrays hold take the two-step path on a copied vector.
  if (binds.size() > kMaxBinds) {
    auto form = ParseForm(req);
    if (!form) return std::unexpected(FormError{FormStep::Parse, form.error().message});
    auto bound = BindForm(*form, std::vector<Bind>(binds.begin(), binds.end()));
    if (!bound) return std::unexpected(FormError{FormStep::Bind, bound.error().message});
    return {};
  }
  // The first value of each bound key, in the order ParseForm lists values: a view of
  // the request's own text, or of decoded[i] when it had escapes.
  bool seen[kMaxBinds] = {};
  std::string_view first[kMaxBinds];
  std::string decoded[kMaxBinds];
  std::string key_buf, value_buf;
  auto scan = [&](std::string_view text) {
    return ForEachPair(text, [&](std::string_view raw_key, std::string_view raw_value) -> core::Result<void> {
      auto key = Unescaped(raw_key, key_buf);
      if (!key) return std::unexpected(key.error());
      auto value = Unescaped(raw_value, value_buf);
      if (!value) return std::unexpected(value.error());
      for (std::size_t i = 0; i < binds.size(); ++i) {
        // seen makes the first occurrence win across query and body. Several binds with the same
        // key each take it.
        if (seen[i] || *key != binds[i].key) continue;
        seen[i] = true;
        // A value pointing into value_buf was decoded and would be overwritten by the next pair,
        // so it is copied into decoded[i]. A plain value stays a view of the request text, which
        // outlives this call.
        if (value->data() == value_buf.data()) {
          decoded[i] = *value;
          first[i] = decoded[i];
        } else {
          first[i] = *value;
        }
      }
      return {};
    });
  };
  // Every malformed escape in the query, then the body, is reported before any integer is checked,
  // as ParseForm followed by BindForm would.
  if (auto r = scan(req.query); !r) return std::unexpected(FormError{FormStep::Parse, r.error().message});
  if (IsFormBody(req)) {
    if (auto r = scan(req.body); !r) return std::unexpected(FormError{FormStep::Parse, r.error().message});
  }
  for (std::size_t i = 0; i < binds.size(); ++i) {
    // An empty first value leaves the field at its default. As in BindForm, a later non-empty
    // value of that key does not replace it.
    if (!seen[i] || first[i].empty()) continue;
    if (auto r = BindValue(binds[i], first[i]); !r) {
      return std::unexpected(FormError{FormStep::Bind, r.error().message});
    }
  }
  return {};
}

core::Result<void> BindForm(const Form& form, const std::vector<Bind>& binds) {
  for (const Bind& b : binds) {
    auto it = form.find(b.key);
    if (it == form.end() || it->second.empty() || it->second.front().empty()) continue;
    if (auto r = BindValue(b, it->second.front()); !r) return r;
  }
  return {};
}

// Only sets the flag on the reply; the header lines are not written here.
void setCors(Response& res) { res.cors = true; }

void BadRequest(Response& res, std::string_view text) {
  res.status = 400;
  res.body = std::string(text) + "\n";
  res.content_type = "text/plain; charset=utf-8";
  res.handled = true;
}

void BadRequestTwice(Response& res, std::string_view text) {
  BadRequest(res, text);
  res.body += text;
}

void Reply(Response& res, std::string body, std::string content_type) {
  res.status = 200;
  res.body = std::move(body);
  res.content_type = std::move(content_type);
  res.handled = true;
}

bool Preamble(const Request& req, Response& res, std::string_view endpoint_name, const std::vector<Bind>& binds,
              Form* form_out) {
  core::DebugInfo(endpoint_name);
  auto form = ParseForm(req);
  // A parse failure answers before setCors, so that 400 carries no CORS flag, while a binding
  // failure's 400 does.
  if (!form) {
    BadRequest(res, form.error().message);
    return false;
  }
  setCors(res);
  if (auto bound = BindForm(*form, binds); !bound) {
    BadRequest(res, bound.error().message);
    return false;
  }
  // The form is moved out only on success; on failure form_out is left as it was.
  if (form_out != nullptr) *form_out = std::move(*form);
  return true;
}

}  // namespace http
