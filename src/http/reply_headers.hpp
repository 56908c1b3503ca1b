#pragma once
// Reply headers as the adapter hands them to the HTTP library.
//
// The library keeps a reply's headers in a table ordered by name (letters compared
// without case; equal names in the order added) and writes one formatted line per
// entry. The cross-origin headers that most replies carry all begin with
// "Access-Control-", so no other name sorts between two of them: they are handed
// over as one entry whose value goes on with the other lines, which writes the same
// bytes with one entry instead of several.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace http {

using Header = std::pair<std::string, std::string>;

// The library's order of header names.
bool HeaderNameLess(std::string_view a, std::string_view b);

// True when s holds a CR or an LF; the library drops a header whose name or value
// does.
bool HasLineBreak(std::string_view s);

// The "Access-Control-" headers without line breaks, among the first 64 of headers,
// as one entry {first name, "value\r\nName: value..."} in the library's order, when
// there are at least two; bit i of taken is set when headers[i] is part of it.
struct JoinedHeaders {
  Header entry;
  std::uint64_t taken = 0;
};
std::optional<JoinedHeaders> JoinAccessControl(std::span<const Header> headers);

}  // namespace http
