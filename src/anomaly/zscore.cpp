#include "anomaly/zscore.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/console.hpp"
#include "core/numfmt.hpp"

namespace zscore {
namespace {

// Whole part of |x|, saturated so that huge or non-finite values cannot overflow.
std::int64_t WholeAbs(double x) {
  double a = std::fabs(x);
  if (!(a < 9.0e15)) return std::isnan(a) ? 0 : static_cast<std::int64_t>(9.0e15);
  return static_cast<std::int64_t>(a);
}

// The window mean: whole parts of the absolute values, summed, divided by the
// window length in whole-number division.
double WholeMean(std::span<const double> window) {
  std::int64_t sum = 0;
  for (double x : window) sum += WholeAbs(x);
  return static_cast<double>(sum / static_cast<std::int64_t>(window.size()));
}

}  // namespace

double Std(std::span<const double> values) {
  if (values.empty()) return 0;
  double mean = 0;
  for (double v : values) mean += v;
  mean /= static_cast<double>(values.size());
  double sq = 0;
  for (double v : values) sq += (v - mean) * (v - mean);
  return std::sqrt(sq / static_cast<double>(values.size()));
}

std::vector<int> ZScore(std::span<const double> samples, int lag, double threshold, double influence) {
  std::string line = "ZScore Using LAG=";
  core::AppendInt(line, lag);
  line += ", Threshold=";
  core::AppendFixed(line, threshold, 2);
  line += ", Influence=";
  core::AppendFixed(line, influence, 2);
  core::Info(line);

  const size_t n = samples.size();
  std::vector<int> signals(n, 0);
  if (lag <= 0 || n <= static_cast<size_t>(lag)) return signals;
  const size_t L = static_cast<size_t>(lag);
  std::vector<double> filtered(n, 0.0), mean(n, 0.0), dev(n, 0.0);
  for (size_t k = 0; k < L; ++k) filtered[k] = samples[k];
  // filtered[lag] stays 0: the first window after it includes that zero.
  mean[L] = WholeMean(samples.subspan(0, L));
  dev[L] = Std(samples.subspan(0, L));
  for (size_t i = L + 1; i < n; ++i) {
    if (std::fabs(samples[i] - mean[i - 1]) > dev[i - 1] * threshold) {
      signals[i] = samples[i] > mean[i - 1] ? 1 : -1;
      filtered[i] = influence * samples[i] + (1 - influence) * filtered[i - 1];
    } else {
      filtered[i] = samples[i];
    }
    std::span<const double> window(filtered.data() + (i - L), L);
    mean[i] = WholeMean(window);
    dev[i] = Std(window);
  }
  return signals;
}

}  // namespace zscore
