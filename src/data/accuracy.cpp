// The accuracy measure by which all model kinds are compared, and the
// plausibility check of single predictions.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "data/algoutils.hpp"

namespace data::algoutils {

double RSquared(std::span<const double> ytrue, std::span<const double> ypred) {
  const std::size_t n = std::min(ytrue.size(), ypred.size());
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double m = Mean(ytrue.first(n));
  double res = 0, tot = 0;
  for (std::size_t i = 0; i < n; ++i) {
    res += (ytrue[i] - ypred[i]) * (ytrue[i] - ypred[i]);
    tot += (ytrue[i] - m) * (ytrue[i] - m);
  }
  const double r2 = 1 - res / tot;
  return tot > 0 && std::isfinite(r2) ? r2 : std::numeric_limits<double>::quiet_NaN();
}

Accuracy Forecastaccuracy(std::span<const double> ytrue, std::span<const double> ypred, double searchtuner) {
  core::Info("Forecastaccuracy Algoutils", core::TimeForm::Short);
  if (ytrue.empty() || ypred.empty()) return {};

  Accuracy a;
  a.r2 = RSquared(ytrue, ypred);
  const double sdt = GetStd(ytrue);
  a.mapestd = sdt == 0 ? 0 : 1 - std::fabs((sdt - GetStd(ypred)) / sdt);
  const double mt = Mean(ytrue);
  a.mapemean = mt == 0 ? 0 : 1 - std::fabs((mt - Mean(ypred)) / mt);

  double total = 0;
  long long count = 0;
  for (size_t i = 0; i < ytrue.size() && i < ypred.size(); ++i) {
    if (ytrue[i] == 0) continue;
    const double k = 1 - std::fabs((ytrue[i] - ypred[i]) / ytrue[i]);
    if (k >= 0 && k <= 1) {
      total += k;
      ++count;
    }
  }

  core::ConsoleRaw("ACTUAL Y:\n" + core::ConsoleList(ytrue) + "\nPREDICTED Y:\n" + core::ConsoleList(ypred) + "\n");
  const std::string t = core::FormatFixed(searchtuner * 100, 0);

  long long d = 0;
  for (size_t i = 0; i + 1 < ypred.size(); ++i)
    if (ypred[i] != ypred[i + 1]) ++d;
  if (d == 0) {
    core::ConsoleRaw("Uniqueness comparison: D= 0 , Must be greater than 0 - It is not.\n");
    core::Info("Forecastaccuracy Algoutils Model discarded MAPE or Quality of Results too low! - Model Search Tuner Set At: " + t,
               core::TimeForm::Short);
    return {.r2 = a.r2};
  }
  if (count > 0) {
    a.accuracy = total / static_cast<double>(count);
    core::Info("Forecastaccuracy Algoutils FOUND A Model MAPE=" + core::FormatFixed(a.accuracy, 3) +
                   " - Model Search Tuner Set At: " + t,
               core::TimeForm::Short);
    return a;
  }
  core::Info("Forecastaccuracy Algoutils NO Model Found - MAPE=0.000 too low with search tuner=" + t + "!",
             core::TimeForm::Short);
  return {.r2 = a.r2};
}

double Checkprediction(double mp, double ymeanfloat, double ystdfloat) {
  const double m = ymeanfloat, s = ystdfloat;
  if (m == -999) return m;  // statistics not read
  // Far beyond the mean, on either side. The distance is measured in |m| so a
  // negative mean does not replace everything above 3m; with a mean of 0 there
  // is no such distance and the band alone decides.
  if (m != 0 && std::fabs(mp) >= 3 * std::fabs(m)) return m;
  const double sd = m != 0 ? (s / m) * m : s;
  const double low = m - sd - 0.2 * sd;
  const double high = sd + m + 0.2 * sd;
  bool near = false;
  if (low != 0 && std::fabs(std::fabs(mp - low) / low) <= 0.1) near = true;
  if (high != 0 && std::fabs(std::fabs(mp - high) / high) <= 0.1) near = true;
  // Written as "outside the band" so that a NaN passes unchanged.
  if (mp < low || mp > high) return near ? mp : m;
  return mp;
}

double GuardTestPrediction(double p, double ymean, double ystd) {
  if (ymean == 0 || std::fabs(ymean) < ystd) return p;
  return 1 - std::fabs((ymean - p) / ymean) <= 0 ? ymean : p;
}

}  // namespace data::algoutils
