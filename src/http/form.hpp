#pragma once
// Query-form parsing and binding into typed request records.
#include <limits>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/types.hpp"

namespace http {

// Key -> values in the order given. Parses the URL query and, for
// application/x-www-form-urlencoded bodies, the body (query values first).
using Form = std::map<std::string, std::vector<std::string>>;
core::Result<Form> ParseForm(const Request& req);
// Percent-decoding of one component ('+' is a space); error on a malformed escape.
core::Result<std::string> QueryUnescape(std::string_view s);

// One entry of a binding list: query key, and a text or integer field.
struct Bind {
  const char* key;
  std::string* text = nullptr;
  long long* integer = nullptr;
  long long least = std::numeric_limits<long long>::min();  // integers outside [least, most] do not bind
  long long most = std::numeric_limits<long long>::max();
};
inline Bind TextField(const char* key, std::string& f) { return Bind{key, &f, nullptr}; }
inline Bind IntField(const char* key, long long& f) { return Bind{key, nullptr, &f}; }
// An integer the code keeps in an int: values outside an int fail like any bad integer.
inline Bind Int32Field(const char* key, long long& f) {
  return Bind{key, nullptr, &f, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
}

// First value wins; absent or empty keeps the default; an integer that is not one
// stops binding with an error naming the value.
core::Result<void> BindForm(const Form& form, const std::vector<Bind>& binds);

// ParseForm then BindForm in one pass, without building the form, for the
// endpoints every client calls in a loop: the same fields bound and the same
// errors (a malformed escape anywhere in the query, then the body, comes first;
// then the first bad integer in the order of binds). The step says which of the
// two failed; after a failure the fields may be partly bound.
enum class FormStep { Parse, Bind };
struct FormError {
  FormStep step;
  std::string message;
};
std::expected<void, FormError> ParseAndBind(const Request& req, std::span<const Bind> binds);

// setCors: the four cross-origin headers (kCorsHeaders), written with the reply.
void setCors(Response& res);

// Sets status 400 with "<text>\n" as text/plain.
void BadRequest(Response& res, std::string_view text);

// The doubled 400 form some endpoints use: "<text>\n<text>".
void BadRequestTwice(Response& res, std::string_view text);

// Writes a 200 reply body exactly as given.
void Reply(Response& res, std::string body, std::string content_type = "text/plain; charset=utf-8");

// The shared preamble of work endpoints: debug INFO line named after the endpoint,
// form parsing (400 on failure), CORS headers, binding (400 on failure).
// Returns false when a 400 reply was written and the handler must stop.
bool Preamble(const Request& req, Response& res, std::string_view endpoint_name, const std::vector<Bind>& binds,
              Form* form_out = nullptr);

}  // namespace http
