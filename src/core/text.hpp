#pragma once
// Splitting and joining of the comma- and colon-separated texts AVLO reads and writes.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Every piece between separators, empty pieces included: Split("a,,b", ',') is
// {"a", "", "b"}; Split("", ',') is {""}.
std::vector<std::string_view> Split(std::string_view text, char sep);

// The pieces joined by sep.
std::string Join(std::span<const std::string> parts, char sep);

// Without blanks (space, tab, line ends, vertical tab, form feed) at both ends.
std::string_view Trim(std::string_view text);

// Appends the UTF-8 bytes of one code point (at most U+10FFFF).
void AppendUtf8(std::string& out, unsigned long cp);

}  // namespace core
