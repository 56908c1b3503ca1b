#pragma once
// Scoring a vector of predictions against the true values. The evolutionary
// search minimises one of these as its loss; model files store the loss by name
// and ParseMetric turns the name back into a metric.
//
// Weights are optional everywhere: an empty span means "no weights". When given,
// they must have the length of yTrue, and every mean becomes a weighted mean.
// Empty inputs give NaN scores (0/0); callers decide what a NaN loss means.
//
// Metrics are immutable and stateless (the class of Precision/Recall/F1 and the
// wrapped metric of Negative are fixed at construction), so one metric may be
// applied from many threads at once.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace gp::metrics {

class Metric {
 public:
  virtual ~Metric() = default;
  // The score of yPred against yTrue; fails on mismatched lengths.
  virtual core::Result<double> Apply(std::span<const double> yTrue, std::span<const double> yPred,
                                     std::span<const double> weights = {}) const = 0;
  // Whether a larger score means a better model.
  virtual bool BiggerIsBetter() const = 0;
  // Whether the metric scores class labels (binary classification).
  virtual bool Classification() const = 0;
  // Whether yPred must hold probabilities rather than labels.
  virtual bool NeedsProbabilities() const = 0;
  // The metric's name, as ParseMetric reads it.
  virtual std::string String() const = 0;
};

// A metric with derivatives: exactly MSE, MAE and LogLoss.
class DiffMetric : public Metric {
 public:
  // Per-row derivative of the loss term with respect to yPred (times the row's
  // weight when weights are given). Fails on mismatched lengths.
  virtual core::Result<std::vector<double>> Gradients(std::span<const double> yTrue,
                                                      std::span<const double> yPred,
                                                      std::span<const double> weights = {}) const = 0;
};

using MetricPtr = std::shared_ptr<const Metric>;

// Regression metrics.
MetricPtr MAE();
MetricPtr MSE();
MetricPtr RMSE();
MetricPtr R2();
MetricPtr AbsolutePearson();
// Classification metrics.
MetricPtr LogLoss();
MetricPtr Accuracy();
MetricPtr Precision(double cls);
MetricPtr MacroPrecision();
MetricPtr MicroPrecision();
MetricPtr WeightedPrecision();
MetricPtr Recall(double cls);
MetricPtr MacroRecall();
MetricPtr MicroRecall();
MetricPtr WeightedRecall();
MetricPtr F1(double cls);
MetricPtr MacroF1();
MetricPtr MicroF1();
MetricPtr WeightedF1();

// score = -(score of m); BiggerIsBetter flipped; name "neg_" + m's name.
MetricPtr Negative(MetricPtr m);

// Whether m has derivatives (is a DiffMetric). A Negative never has.
bool IsDifferentiable(const Metric& m);

// "neg_mse" -> Negative(MSE). The leading run of the letters n, e, g and '_' is
// dropped when the name starts with "neg_"; the rest must match a metric name
// exactly. cls is the class of "precision", "recall" and "f1".
// Unknown names fail with "Unknown metric name: '<rest>'".
core::Result<MetricPtr> ParseMetric(std::string_view name, double cls);

}  // namespace gp::metrics
