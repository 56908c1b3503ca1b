#pragma once
// The request line as the adapter reads it before the HTTP library does.
//
// The library splits every query into its own table of parameters, which nothing
// here reads: handlers parse the raw query text themselves. The adapter therefore
// takes a plain query out of the request line, lets the library parse the rest, and
// puts the query back into the request target before any handler sees it.
#include <cstddef>
#include <optional>
#include <string_view>

namespace http {

// Where "?query" sits in a request line.
struct QueryPlace {
  std::size_t at = 0;    // offset of the '?'
  std::size_t size = 0;  // bytes of "?query", the '?' included
  bool operator==(const QueryPlace&) const = default;
};

// The query of line (the bytes up to and including the first '\n') when taking it
// out leaves the library's reading of the line unchanged apart from the query:
// "METHOD SP /target?query SP VERSION CRLF" with single spaces, no control byte, exactly one
// '?' followed by at least one byte, and no '#'. Any other line (no line end yet,
// a fragment, several '?', unusual spacing) gives nullopt and goes to the library
// as it is, so that the library keeps answering it exactly as before.
std::optional<QueryPlace> MovableQuery(std::string_view line);

}  // namespace http
