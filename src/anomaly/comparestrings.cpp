/*
 * Computes a similarity from 0 to 1 for two texts from the adjacent byte pairs they share once
 * blanks are removed; Teststringpeers uses it to compare a test value with each peer.
 */
#include "anomaly/comparestrings.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace anomaly::comparestrings {

std::string removeSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

float CompareTwoStrings(std::string_view stringOne, std::string_view stringTwo) {
  const std::string a = removeSpaces(stringOne);
  const std::string b = removeSpaces(stringTwo);
  if (a.empty() && b.empty()) return 1;
  if (a.empty() || b.empty()) return 0;
  if (a == b) return 1;
  if (a.size() < 2 || b.size() < 2) return 0;
  // The pairs of a as a sorted multiset; each pair of b takes one matching pair out.
  auto pair_at = [](const std::string& s, size_t i) {
    // Two bytes packed into one 16-bit key, so pairs sort and compare as integers.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[i]) << 8 | static_cast<unsigned char>(s[i + 1]));
  };
  std::vector<std::uint16_t> pairs;
  pairs.reserve(a.size() - 1);
  for (size_t i = 0; i + 1 < a.size(); ++i) pairs.push_back(pair_at(a, i));
  std::sort(pairs.begin(), pairs.end());
  // taken lets each pair of a match only once: "AAA" against "AA" finds 1 match, 2 / (3 + 2 - 2) =
  // 0.667.
  std::vector<bool> taken(pairs.size(), false);
  int matches = 0;
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    std::uint16_t p = pair_at(b, i);
    auto it = std::lower_bound(pairs.begin(), pairs.end(), p);
    for (; it != pairs.end() && *it == p; ++it) {
      size_t k = static_cast<size_t>(it - pairs.begin());
      if (!taken[k]) {
        taken[k] = true;
        ++matches;
        break;
      }
    }
  }
  // The denominator is the pair count of both texts. Example: NIGHT and NACHT share only HT, so 2
  // x 1 / (5 + 5 - 2) = 0.25.
  return static_cast<float>(2 * matches) / static_cast<float>(a.size() + b.size() - 2);
}

}  // namespace anomaly::comparestrings
