#pragma once
// Nesting depth of JSON text, measured without parsing it: the readers of model
// files, stored configurations and broker messages refuse text nested deeper
// than they could ever have written or been sent, before any recursive code
// walks it.
#include <cstddef>
#include <string_view>

namespace core {

// Deepest nesting of "[" and "{" outside strings (0 for a scalar or non-JSON text).
std::size_t JsonNesting(std::string_view text);

// The deepest nesting a stored model or configuration may hold. Program trees
// are at most 12 levels high (two JSON levels each) inside a few wrappers;
// anything far beyond is not a file this server wrote.
inline constexpr std::size_t kMaxStoredNesting = 256;

// The deepest nesting a stream message (training or event data, a peer-group
// message) or the JSON text of an array inside one may hold. The platform's
// messages nest five levels; the bound keeps every walk of a parsed message
// shallow whatever a topic or a data file holds.
inline constexpr std::size_t kMaxMessageNesting = 64;

}  // namespace core
