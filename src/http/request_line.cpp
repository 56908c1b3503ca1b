/*
 * Checks one request line and, when its query can be lifted out without changing how the rest is
 * read, reports the query's offset and length.
 */
#include "http/request_line.hpp"

namespace http {

std::optional<QueryPlace> MovableQuery(std::string_view line) {
  const std::size_t end = line.find('\n');
  // The line must end in CRLF; a bare '\n' or an incomplete line gives nullopt.
  if (end == std::string_view::npos || end < 1 || line[end - 1] != '\r') return std::nullopt;
  const std::string_view text = line.substr(0, end - 1);
  // Control bytes (a NUL ends the line early for the library) keep the library's reading.
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }

  const std::size_t first = text.find(' ');
  if (first == std::string_view::npos || first == 0) return std::nullopt;
  const std::size_t second = text.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1 || second + 1 == text.size()) return std::nullopt;
  if (text.find(' ', second + 1) != std::string_view::npos) return std::nullopt;

  const std::string_view target = text.substr(first + 1, second - first - 1);
  if (target.front() != '/' || target.find('#') != std::string_view::npos) return std::nullopt;
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos || mark + 1 == target.size()) return std::nullopt;
  if (target.find('?', mark + 1) != std::string_view::npos) return std::nullopt;
  // Worked example for "GET /a?b=1 HTTP/1.1\r\n": first is 3 and mark is 2, so at is 6 and size is
  // 4, covering "?b=1".
  return QueryPlace{first + 1 + mark, target.size() - mark};
}

}  // namespace http
