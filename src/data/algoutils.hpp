#pragma once
#include <limits>
// Numeric utilities shared by training and prediction: min-max scaling with its
// text record, log transforms, standard deviation, rounding, random lists, the
// accuracy measure and the plausibility check of predictions.
//
// Everything here is safe to call from several tasks at once.
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rng.hpp"

namespace data::algoutils {

using Rows = std::vector<std::vector<double>>;
using Cols = std::vector<std::vector<double>>;

// Algorithm key of a data file: last path element without its extension + "_json".
std::string AlgorithmKey(std::string_view filename);

// Scaled vector, min and max ((0, 0) for an empty vector; all zeros when max == min).
struct PointScale {
  std::vector<double> scaled;
  double min = 0;
  double max = 0;
};
PointScale NormalizeBetween01Point(std::span<const double> v);

// Min-max text ("%.3f:%.3f" per column joined by ",") and the scaled rows. Rows whose
// length differs from the first row's are left out of the scaling.
std::pair<std::string, Rows> NormalizeBetween01(const Rows& rows);
std::pair<std::string, Cols> NormalizeBetween01Cols(const Cols& cols);

// Scales with a recorded min-max text. A text whose entry count differs from the
// input (or an entry that is not "min:max") prints one ERROR line and returns the
// input unscaled.
std::vector<double> NormalizeBetween01PointMinMax(const std::vector<double>& v, std::string_view minmax);
Cols NormalizeBetween01PointMinMaxCols(const Cols& cols, std::string_view minmax);

// Same scaling, for a whole set of rows or columns at once, with a text made by
// NormalizeBetween01 (used to scale test rows like the training rows).
Rows ScaleRowsWithMinMax(const Rows& rows, std::string_view minmax);
// Scales rows of `cols` values laid one after the other, in place; false (rows
// untouched) when the text does not hold `cols` pairs.
bool ScaleFlatRowsWithMinMax(std::span<double> flat, size_t cols, std::string_view minmax);
Cols ScaleColsWithMinMax(const Cols& cols, std::string_view minmax);

// Natural logarithm of each value; empty when any result is not finite.
std::vector<double> Dolog(const std::vector<double>& v);
// Logarithm of the first value of each column, as one-value columns; empty on failure.
Cols DologCols(const Cols& cols);

// Population standard deviation (divides by n); 0 for an empty vector.
double GetStd(std::span<const double> v);
double Mean(std::span<const double> v);
// Rounds half away from zero to `precision` decimals.
double ToFixed(double num, int precision);

// Random lists from the caller's generator: n values uniform in [min, max); the
// integers min..max in random order; one value of each kind.
std::vector<double> RandFloats(double min, double max, int n, core::Rng& rng);
double RandFloatsSingle(double min, double max, core::Rng& rng);
std::vector<long long> RandInts(long long min, long long max, core::Rng& rng);
long long RandIntsSingle(long long min, long long max, core::Rng& rng);

// The accuracy of no usable model (ten nines); the model kinds' kNoModel.
inline constexpr double kNoAccuracy = -9999999999.0;

struct Accuracy {
  double accuracy = kNoAccuracy;
  double mapemean = -1;
  double mapestd = -1;
  double r2 = std::numeric_limits<double>::quiet_NaN();  // coefficient of determination; NaN: none
};
// 1 - residual sum of squares / total sum of squares of ytrue about its mean;
// NaN when ytrue has no spread, when there are no pairs or the sums are not finite.
double RSquared(std::span<const double> ytrue, std::span<const double> ypred);
// Point, mean and spread accuracy of predictions, with its console lines.
Accuracy Forecastaccuracy(std::span<const double> ytrue, std::span<const double> ypred, double searchtuner);

// Plausibility check of a prediction against the training targets' mean and
// standard deviation.
double Checkprediction(double mp, double ymeanfloat, double ystdfloat);

// Guard of the search's predictions file: a prediction further from the
// training mean than the mean itself (1 - |(ymean - p) / ymean| <= 0) becomes
// the mean. Applied only when |ymean| >= ystd: for a mean near 0 against the
// spread of the data the rule would replace nearly every prediction.
double GuardTestPrediction(double p, double ymean, double ystd);

}  // namespace data::algoutils
