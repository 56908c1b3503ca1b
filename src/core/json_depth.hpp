#pragma once
// Nesting depth of JSON text, measured without parsing it: the readers of model
// files and stored configurations refuse text nested deeper than they could
// ever have written, before any recursive code walks it.
#include <cstddef>
#include <string_view>

namespace core {

// Deepest nesting of "[" and "{" outside strings (0 for a scalar or non-JSON text).
std::size_t JsonNesting(std::string_view text);

// The deepest nesting a stored model or configuration may hold. Program trees
// are at most 12 levels high (two JSON levels each) inside a few wrappers;
// anything far beyond is not a file this server wrote.
inline constexpr std::size_t kMaxStoredNesting = 256;

}  // namespace core
