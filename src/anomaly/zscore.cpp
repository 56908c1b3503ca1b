#include "anomaly/zscore.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/console.hpp"
#include "core/numfmt.hpp"

namespace anomaly::zscore {
namespace {

// Whole part of |x| as a 64-bit integer, saturated at the largest one so that
// huge or non-finite values cannot overflow (nanosecond time stamps fit).
std::int64_t WholeAbs(double x) {
  double a = std::fabs(x);
  if (std::isnan(a)) return 0;
  if (!(a < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(a);
}

// The window mean: whole parts of the absolute values, summed, divided by the
// window length in whole-number division. The sum is kept in 128 bits: a
// window of up to 2^31 values near 2^63 still fits.
double WholeMean(std::span<const double> window) {
  __extension__ using Wide = __int128;
  Wide sum = 0;
  for (double x : window) sum += WholeAbs(x);
  return static_cast<double>(static_cast<std::int64_t>(sum / static_cast<Wide>(window.size())));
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

}  // namespace anomaly::zscore
