#pragma once
// Text similarity of two words: the share of adjacent byte pairs they have in common.
#include <string>
#include <string_view>

namespace anomaly::comparestrings {

// Dice coefficient over the byte pairs of the two texts with their blanks removed:
// 2 x common pairs / (pairs of a + pairs of b). Two empty texts are alike (1), an
// empty and a non-empty one are not (0); equal texts give 1, and a one-byte text
// that is not equal to the other gives 0.
float CompareTwoStrings(std::string_view stringOne, std::string_view stringTwo);

// The text without its blanks.
std::string removeSpaces(std::string_view s);

}  // namespace anomaly::comparestrings
