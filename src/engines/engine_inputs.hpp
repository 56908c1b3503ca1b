#pragma once
// Small helpers of the neural and logistic kinds: model keys and paths, number
// parsing of request inputs and parameter files, and the generator seed.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/algoutils.hpp"

namespace engineinputs {

// "<base>_json" + kind: ("/data/sales.csv", "nn") -> "sales_jsonnn".
inline std::string ModelKey(std::string_view filename, std::string_view kind) {
  return algoutils::AlgorithmKey(filename) + std::string(kind);
}

// filepathtomodels + "/deploy/" + pk when usedeploy is not 0, else + "/" + pk.
inline std::string ModelPath(std::string_view pk, long long usedeploy, std::string_view filepathtomodels) {
  return std::string(filepathtomodels) + (usedeploy != 0 ? "/deploy/" : "/") + std::string(pk);
}

// The whole text must be a decimal number ("inf" and "nan" included).
inline std::optional<double> ParseDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view t = text;
  if (t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Splits at "," and parses each piece; a piece that is not a number counts as 0.
inline std::vector<double> ParseInputs(std::string_view inputdata) {
  std::vector<double> out;
  while (true) {
    auto c = inputdata.find(',');
    out.push_back(ParseDouble(inputdata.substr(0, c)).value_or(0.0));
    if (c == std::string_view::npos) break;
    inputdata = inputdata.substr(c + 1);
  }
  return out;
}

// Lower-cased and split at "-": exactly two parts, the second "log".
inline bool IsLogTransform(std::string_view transformtype) {
  std::string t(transformtype);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto dash = t.find('-');
  return dash != std::string::npos && t.find('-', dash + 1) == std::string::npos && t.substr(dash + 1) == "log";
}

// Request inputs of a regression prediction: only when minmax is not empty and
// fromhyper is 1, scale with the min-max text, then the optional log transform.
inline void ScaleInputs(std::vector<double>& inputs, std::string_view minmax, std::string_view transformtype,
                        int fromhyper) {
  if (minmax.empty() || fromhyper != 1) return;
  inputs = algoutils::NormalizeBetween01PointMinMax(inputs, minmax);
  if (!transformtype.empty() && IsLogTransform(transformtype)) inputs = algoutils::Dolog(inputs);
}

inline std::uint64_t TimeSeed() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace engineinputs
