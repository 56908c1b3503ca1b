#pragma once
// Smoothed z-score signal: marks the samples of a series that stand out from the
// mean of the samples before them.
#include <span>
#include <vector>

namespace anomaly::zscore {

// One signal per sample: +1 above, -1 below the window, 0 inside it. Samples
// 0 ... lag always get 0. Window means are whole numbers: the truncated absolute
// values of the window summed and divided by lag in whole-number division.
// A lag of 0 or below, or lag or fewer samples, give no window: every signal is 0.
std::vector<int> ZScore(std::span<const double> samples, int lag, double threshold, double influence);

// Population standard deviation; 0 for no values.
double Std(std::span<const double> values);

}  // namespace anomaly::zscore
