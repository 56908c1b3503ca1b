#pragma once
// Learning peer groups: the values of each field that lie close to the field's
// centre (numbers) or repeat often (words), under the training flags.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/flags.hpp"

namespace anomaly::peergroupanalysis {

// Field (topic) name -> numbers, or -> texts.
using NumberFields = std::map<std::string, std::vector<double>>;
using TextFields = std::map<std::string, std::vector<std::string>>;

struct PeerGroups {
  NumberFields numeric;
  TextFields text;
};

// Numeric groups of every field with flags (pga), text groups likewise (pgastring).
// A field with too few values (numbers: under 5, texts: under 3) gets an empty
// group whether it has flags or not; other fields without flags get none.
PeerGroups Peergroupanalysis(const NumberFields& mapnum, const TextFields& mapstring, const FlagsMap& flags);
NumberFields pga(const NumberFields& observations, const FlagsMap& flags);
TextFields pgastring(const TextFields& observations, const FlagsMap& flags);

// The arithmetic mean of values (0 for none); finite whenever the values are,
// even where their sum is not.
double Centre(std::span<const double> values);

// Each value's distance ratio to centre c: t = |x - c| x sqrt(n - 1) (0 for a
// single value or an infinite t) over the sum of all t (0 when that sum is 0).
// t is the Student-style distance (x - c)^2 / sqrt((x - c)^2 / (n - 1)) written
// so that it stays finite where the square overflows; the ratios stay finite
// where the sum of the distances does not.
void DistanceRatios(std::span<const double> values, double c, std::vector<double>& ratios);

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

}  // namespace anomaly::peergroupanalysis
