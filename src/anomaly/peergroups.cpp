/*
 * Forms peer groups from each field's observed values during training. Peergroupanalysis sends
 * numeric fields to pga and text fields to pgastring, and both look up the field's training flag
 * list by its name. Numeric values first lose their z-score outliers. Each remaining value's share
 * of the total distance from the mean is then tested against threshnumber. Text values are split
 * into words, and each distinct word's 1 minus its frequency is tested against the same threshold.
 * Every decision is logged to the console as it is made.
 */
#include "anomaly/peergroups.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "anomaly/zscore.hpp"
#include "core/console.hpp"
#include "core/numparse.hpp"
#include "core/numfmt.hpp"

namespace anomaly::peergroupanalysis {
namespace {

constexpr const char* kNumericRatios =
    "NUMERIC DATA DISTANCE RATIOS (smaller the number - the more closer the value is to the centroid - closer "
    "values will be added to peer group):";
constexpr const char* kStringRatios =
    "STRING DATA DISTANCE RATIOS (smaller the number - the more closer the value is to the centroid - closer "
    "values will be added to peer group):";

// A flag parameter as a number; flags were checked when parsed, so a missing or
// unreadable entry only happens for lists built by hand: the numeric default then.
double Param(const std::vector<std::string>& flags, size_t i, double fallback) {
  // Index 1 is threshnumber, 2 lag, 3 zthresh and 4 influence, following the order of the training
  // list after its type.
  if (i >= flags.size()) return fallback;
  auto v = core::ParseFiniteDecimal(flags[i]);
  return v ? *v : fallback;
}

// "Ratio=%.4f,User threshold=%.4f,Topic=%s,<value>"
void AppendMembership(std::string& out, double ratio, double thresh, std::string_view topic) {
  out += "Ratio=";
  core::AppendFixed(out, ratio, 4);
  out += ",User threshold=";
  core::AppendFixed(out, thresh, 4);
  out += ",Topic=";
  out += topic;
}

}  // namespace

double Centre(std::span<const double> values) {
  if (values.empty()) return 0;
  const double n = static_cast<double>(values.size());
  double sum = 0;
  for (double x : values) sum += x;
  // Two values of 1e308 sum to infinity, so the second pass adds 5e307 twice and returns 1e308.
  if (std::isfinite(sum)) return sum / n;
  // Values near the largest double: their sum overflows, their shares do not.
  double mean = 0;
  for (double x : values) mean += x / n;
  return mean;
}

void DistanceRatios(std::span<const double> values, double c, std::vector<double>& ratios) {
  const size_t n = values.size();
  ratios.resize(n);
  // A single value gets root 0 and so a ratio of 0. For more values, sqrt(n-1) scales every
  // distance alike and cancels in the division by the sum below.
  const double root = n > 1 ? std::sqrt(static_cast<double>(n) - 1) : 0;
  double sum = 0, largest = 0;
  for (size_t k = 0; k < n; ++k) {
    const double diff = std::fabs(values[k] - c);
    double t = diff > 0 ? diff * root : 0;
    // A scaled distance that overflows is set to 0, and a NaN difference fails diff > 0. This
    // keeps every t finite.
    if (std::isinf(t)) t = 0;
    ratios[k] = t;
    sum += t;
    largest = std::max(largest, t);
  }
  // All values equal to the centre, or a single value, give all-zero ratios and no division by
  // zero.
  if (sum == 0) {
    std::fill(ratios.begin(), ratios.end(), 0.0);
    return;
  }
  if (std::isinf(sum)) {
    // Every t is finite but their sum is not: share them out at a smaller scale.
    sum = 0;
    for (double& r : ratios) sum += (r /= largest);
  }
  // The ratios are non-negative and sum to 1: values 1, 2, 3 with centre 2 give 0.5, 0, 0.5. So no
  // ratio exceeds 1, and a threshold of 1 or more, such as the default 300, keeps every remaining
  // value.
  for (double& r : ratios) r /= sum;
}

std::vector<double> getpeergroupnumber(std::span<const double> observation, int lag, std::string_view topic,
                                       double thresh, double zthresh, double influence) {
  const std::vector<int> signals = zscore::ZScore(observation, lag, zthresh, influence);
  core::ConsoleBlock block;
  std::vector<double> kept;
  kept.reserve(observation.size());
  for (size_t i = 0; i < observation.size(); ++i) {
    // Only a zero signal keeps a value. Any nonzero signal removes it before the centre is taken.
    if (signals[i] == 0) {
      kept.push_back(observation[i]);
      continue;
    }
    std::string& line = block.Begin(core::Level::Info);
    line += "getpeergroupnumber performing z-score analysis..found outlier:\n Removed=";
    core::AppendDefault(line, observation[i]);
    block.End();
  }

  const size_t n = kept.size();
  std::vector<double> ratios;
  DistanceRatios(kept, Centre(kept), ratios);
  std::string& out = block.raw();
  out += kNumericRatios;
  out += ' ';
  core::AppendList(out, ratios);
  out += '\n';

  std::vector<double> group;
  for (size_t i = 0; i < n; ++i) {
    std::string& line = block.Begin(core::Level::Info);
    // The comparison is inclusive, so a ratio equal to thresh joins the group.
    if (ratios[i] <= thresh) {
      line += "getpeergroupnumber PEER GROUP MEMBER FOUND:";
      AppendMembership(line, ratios[i], thresh, topic);
      line += ",Value=";
      core::AppendFixed(line, kept[i], 3);
      group.push_back(kept[i]);
    } else {
      line += "getpeergroupnumber REMOVED Value From Numeric Array - Does Not Meet Threshold: ";
      AppendMembership(line, ratios[i], thresh, topic);
      line += ",value=";
      core::AppendFixed(line, kept[i], 4);
    }
    block.End();
  }
  return group;
}

Repetition repetition(std::string_view st, std::string_view topic, double thresh) {
  Repetition r;
  size_t total = 0;
  size_t i = 0;
  while (i < st.size()) {
    while (i < st.size() && std::isspace(static_cast<unsigned char>(st[i]))) ++i;
    size_t start = i;
    while (i < st.size() && !std::isspace(static_cast<unsigned char>(st[i]))) ++i;
    if (i > start) {
      // Words are maximal runs of non-space characters, so runs of whitespace never produce empty
      // words.
      ++r.counts[std::string(st.substr(start, i - start))];
      ++total;
    }
  }
  std::map<std::string, double> ratios;
  for (const auto& [word, count] : r.counts)
    ratios[word] = total == 0 ? 0 : 1 - static_cast<double>(count) / static_cast<double>(total);

  core::ConsoleBlock block;
  std::string& out = block.raw();
  out += kStringRatios;
  out += ' ';
  core::AppendMap(out, ratios, [](std::string& o, double v) { core::AppendDefault(o, v); });
  out += '\n';
  for (const auto& [word, ratio] : ratios) {
    std::string& line = block.Begin(core::Level::Info);
    if (ratio <= thresh) {
      line += "repetition PEER GROUP MEMBER FOUND:";
      AppendMembership(line, ratio, thresh, topic);
      line += ",Value=";
      // The group follows the map's sorted word order, not the order in which words appeared.
      r.group.push_back(word);
    } else {
      line += "repetition REMOVED Value From String Array - Does Not Meet Threshold: ";
      AppendMembership(line, ratio, thresh, topic);
      line += ",value=";
    }
    line += word;
    block.End();
  }
  block.raw() += "PEER GROUP Found: ";
  core::AppendTextList(block.raw(), r.group);
  block.raw() += '\n';
  return r;
}

NumberFields pga(const NumberFields& observations, const FlagsMap& flags) {
  core::Info("pga analysing...numeric stream");
  core::Info("pga Flagsmaps:\n" + FormatFlags(flags));
  NumberFields groups;
  for (const auto& [topic, values] : observations) {
    core::Info("pga analysing...numeric stream, Fieldname=" + topic);
    auto f = flags.find(topic);
    // Fields with fewer than five values get an empty group, flagged or not. Fields with enough
    // values but no flag list get no entry.
    if (values.size() < 5) {
      core::Info("pga analysing...numeric stream, Fieldname=" + topic + " - No peers");
      groups[topic];  // an empty group, flagged or not
      continue;
    }
    if (f == flags.end()) continue;
    const auto& list = f->second;
    const double lag = Param(list, 2, 5);
    // The lag is clamped to [-1, 1e9] before the int cast, so a huge flag value still converts to
    // a defined int.
    groups[topic] = getpeergroupnumber(values, static_cast<int>(std::clamp(lag, -1.0, 1e9)), topic,
                                       Param(list, 1, 300), Param(list, 3, 3.5), Param(list, 4, 0.5));
  }
  return groups;
}

TextFields pgastring(const TextFields& observations, const FlagsMap& flags) {
  core::Info("pgastring analysing...string stream");
  TextFields groups;
  for (const auto& [topic, values] : observations) {
    core::Info("pgastring analysing...string stream, Fieldname=" + topic);
    auto f = flags.find(topic);
    if (values.size() < 3) {
      core::Info("pgastring analysing...string stream, Fieldname=" + topic + " No peers found");
      groups[topic];  // an empty group, flagged or not
      continue;
    }
    if (f == flags.end()) continue;
    std::string joined;
    for (const auto& v : values) {
      // Empty values are skipped and the rest are joined by single spaces and upper-cased. Words
      // are therefore counted regardless of case, and a value containing spaces counts as several
      // words.
      if (v.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += v;
    }
    groups[topic] = repetition(Upper(joined), topic, Param(f->second, 1, 300)).group;
  }
  return groups;
}

PeerGroups Peergroupanalysis(const NumberFields& mapnum, const TextFields& mapstring, const FlagsMap& flags) {
  core::Info("Peergroupanalysis");
  PeerGroups out;
  // An empty flags map skips both analyses and leaves both group maps empty.
  if (!mapnum.empty() && !flags.empty()) {
    out.numeric = pga(mapnum, flags);
  } else {
    core::Info("Peergroupanalysis No numeric stream peers found");
  }
  if (!mapstring.empty() && !flags.empty()) {
    out.text = pgastring(mapstring, flags);
  } else {
    core::Info("Peergroupanalysis No string stream peers found");
  }
  core::Info("Peergroupanalysis complete");
  return out;
}

}  // namespace anomaly::peergroupanalysis
