#pragma once
// Reply headers as the adapter hands them to the HTTP library.
//
// The library keeps a reply's headers in a table ordered by name (letters compared
// without case; equal names in the order added) and writes one formatted line per
// entry. The cross-origin headers that most replies carry are a fixed set whose
// names all begin with "Access-Control-", so no other name sorts between two of
// them: they are handed over as one entry whose value goes on with the other
// lines, which writes the same bytes with one entry instead of four.
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace http {

using Header = std::pair<std::string, std::string>;

// The cross-origin headers every reply after a parsed form carries, in the order
// they are announced.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCorsHeaders = {{
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Methods", "GET,HEAD,OPTIONS,POST,PUT"},
    {"Access-Control-Allow-Headers",
     "Access-Control-Allow-Headers, Access-Control-Allow-Origin,Accept, X-Requested-With, "
     "Content-Type, Access-Control-Request-Method, Access-Control-Request-Headers"},
}};

// The library's order of header names.
bool HeaderNameLess(std::string_view a, std::string_view b);

// kCorsHeaders as one entry {first name, "value\r\nName: value..."} in the
// library's order; built once.
const Header& CorsEntry();

}  // namespace http
