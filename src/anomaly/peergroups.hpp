#pragma once
// Learning peer groups: the values of each field that lie close to the field's
// centre (numbers) or repeat often (words), under the training flags.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/flags.hpp"

namespace peergroupanalysis {

// Field (topic) name -> numbers, or -> texts.
using NumberFields = std::map<std::string, std::vector<double>>;
using TextFields = std::map<std::string, std::vector<std::string>>;

struct PeerGroups {
  NumberFields numeric;
  TextFields text;
};

// Numeric groups of every field with flags (pga), text groups likewise (pgastring).
// Only fields with flags get a group: an empty one when they have too few values
// (numbers: under 5, texts: under 3).
PeerGroups Peergroupanalysis(const NumberFields& mapnum, const TextFields& mapstring, const FlagsMap& flags);
NumberFields pga(const NumberFields& observations, const FlagsMap& flags);
TextFields pgastring(const TextFields& observations, const FlagsMap& flags);

// Outliers by z-score are dropped first; each kept value's distance ratio is
// |x - centre| over the sum of all distances; values with ratio <= thresh are the
// group, in input order.
std::vector<double> getpeergroupnumber(std::span<const double> observation, int lag, std::string_view topic,
                                       double thresh, double zthresh, double influence);

// Words of st (split at white space): ratio = 1 - count / words; words with
// ratio <= thresh are the group (in word order).
struct Repetition {
  std::map<std::string, int> counts;
  std::vector<std::string> group;
};
Repetition repetition(std::string_view st, std::string_view topic, double thresh);

}  // namespace peergroupanalysis
