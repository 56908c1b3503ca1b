/*
 * Builds the metric objects that score predictions against true values, and maps metric names to
 * them. Each metric first checks that the three spans agree in length, then computes its score.
 * Mean-type metrics share one row loop over a per-row term, and the differentiable ones also
 * return per-row gradients. Class-based metrics build a confusion matrix keyed by true then
 * predicted class and derive true-positive, false-positive and false-negative weights from it. A
 * Traits record supplies each metric's name, classification flag, direction and need for
 * probabilities; NegativeMetric wraps any metric to flip its sign and direction, and ParseMetric
 * resolves a name, with an optional "neg_" prefix, through a fixed table.
 */
#include "gp/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace gp::metrics {
namespace {

using Span = std::span<const double>;

core::Result<void> CheckLengths(Span yTrue, Span yPred, Span weights) {
  if (yTrue.size() != yPred.size()) {
    return core::Fail(
        fmt::format("Mismatched lengths: len(yTrue) != len(yPred) ({} != {})", yTrue.size(), yPred.size()));
  }
  // Weights are optional: an empty span means unweighted, any other length must equal the row
  // count.
  if (!weights.empty() && weights.size() != yTrue.size()) {
    return core::Fail(
        fmt::format("Mismatched lengths: len(yTrue) != len(yPred) ({} != {})", yTrue.size(), weights.size()));
  }
  return {};
}

// The one row loop of every mean-type metric. Term::Of(y, p) is the per-row
// term; the weights branch is taken once, outside the loop.
template <class Term>
double MeanOf(Span yTrue, Span yPred, Span weights) {
  const std::size_t n = yTrue.size();
  double sum = 0;
  if (weights.empty()) {
    for (std::size_t i = 0; i < n; ++i) sum += Term::Of(yTrue[i], yPred[i]);
    // With no rows the sum is divided by zero and the result is NaN.
    return sum / static_cast<double>(n);
  }
  double wsum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += weights[i] * Term::Of(yTrue[i], yPred[i]);
    wsum += weights[i];
  }
  // Divided by the weight total, not the row count, e.g. weights {1, 3} on terms {2, 0} give (2 +
  // 0) / 4 = 0.5.
  return sum / wsum;
}

struct AbsTerm {
  static double Of(double y, double p) { return std::fabs(p - y); }
};
struct SquareTerm {
  static double Of(double y, double p) { return (p - y) * (p - y); }
};
struct LogLossTerm {
  static double Of(double y, double p) {
    // Predictions are clamped into [0.00001, 0.99999] so log never sees 0; a prediction of exactly
    // 1 with y = 0 costs -log(0.00001), about 11.5.
    p = std::clamp(p, 0.00001, 0.99999);
    return -(y * std::log(p) + (1 - y) * std::log(1 - p));
  }
};
struct EqualTerm {
  static double Of(double y, double p) { return p == y ? 1.0 : 0.0; }
};

// Row derivatives of the loss terms, for the differentiable metrics.
struct SquareGrad {
  static double Of(double y, double p) { return 2 * (p - y); }
};
struct AbsGrad {
  // The derivative of |p - y| is taken as 0 where p equals y.
  static double Of(double y, double p) { return p > y ? 1.0 : (p < y ? -1.0 : 0.0); }
};
struct LogLossGrad {
  static double Of(double y, double p) {
    p = std::clamp(p, 0.00001, 0.99999);
    // Derivative in p of the log-loss term, on the same clamped p, so it stays finite at 0 and 1;
    // y = 1 and p = 0.5 give -0.5 / 0.25 = -2.
    return (p - y) / (p * (1 - p));
  }
};

template <class Grad>
std::vector<double> GradientsOf(Span yTrue, Span yPred, Span weights) {
  std::vector<double> g(yTrue.size());
  if (weights.empty()) {
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = Grad::Of(yTrue[i], yPred[i]);
  } else {
    // Each gradient is scaled by its row weight but not divided by the weight total, unlike the
    // mean that Apply returns.
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = weights[i] * Grad::Of(yTrue[i], yPred[i]);
  }
  return g;
}

// Flags and names of the table-driven kinds.
struct Traits {
  const char* name;
  bool classification;
  bool bigger;
  bool proba;
};

// The flags and the name of a metric (plain or differentiable) from its traits.
template <class Interface>
class WithTraits : public Interface {
 public:
  explicit WithTraits(Traits t) : t_(t) {}
  bool BiggerIsBetter() const override { return t_.bigger; }
  bool Classification() const override { return t_.classification; }
  bool NeedsProbabilities() const override { return t_.proba; }
  std::string String() const override { return t_.name; }

 private:
  Traits t_;
};
using Base = WithTraits<Metric>;
using DiffBase = WithTraits<DiffMetric>;

// A differentiable mean-of-terms metric.
template <class Term, class Grad>
class DiffMean final : public DiffBase {
 public:
  using DiffBase::DiffBase;
  core::Result<double> Apply(Span yTrue, Span yPred, Span weights) const override {
    if (auto ok = CheckLengths(yTrue, yPred, weights); !ok) return std::unexpected(ok.error());
    return MeanOf<Term>(yTrue, yPred, weights);
  }
  core::Result<std::vector<double>> Gradients(Span yTrue, Span yPred, Span weights) const override {
    if (auto ok = CheckLengths(yTrue, yPred, weights); !ok) return std::unexpected(ok.error());
    return GradientsOf<Grad>(yTrue, yPred, weights);
  }
};

// Metrics computed by a free function after the length check.
using ScoreFn = double (*)(Span, Span, Span);

class Computed final : public Base {
 public:
  // Lets a metric with its own formula reuse the length check and the traits; fn_ receives the
  // spans only after they pass the check.
  Computed(Traits t, ScoreFn fn) : Base(t), fn_(fn) {}
  core::Result<double> Apply(Span yTrue, Span yPred, Span weights) const override {
    if (auto ok = CheckLengths(yTrue, yPred, weights); !ok) return std::unexpected(ok.error());
    return fn_(yTrue, yPred, weights);
  }

 private:
  ScoreFn fn_;
};

double RmseScore(Span yTrue, Span yPred, Span weights) {
  // The root is taken of the weighted mean, so weights act before the root.
  return std::sqrt(MeanOf<SquareTerm>(yTrue, yPred, weights));
}

// Counts exact equality of prediction and truth, so predictions must already be class labels, not
// probabilities.
double AccuracyScore(Span yTrue, Span yPred, Span weights) { return MeanOf<EqualTerm>(yTrue, yPred, weights); }

double R2Score(Span yTrue, Span yPred, Span weights) {
  const std::size_t n = yTrue.size();
  double num = 0;
  double den = 0;
  if (weights.empty()) {
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += yTrue[i];
    mean /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      num += (yPred[i] - yTrue[i]) * (yPred[i] - yTrue[i]);
      den += (yTrue[i] - mean) * (yTrue[i] - mean);
    }
  } else {
    double mean = 0;
    double wsum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      mean += weights[i] * yTrue[i];
      wsum += weights[i];
    }
    mean /= wsum;
    for (std::size_t i = 0; i < n; ++i) {
      num += weights[i] * (yPred[i] - yTrue[i]) * (yPred[i] - yTrue[i]);
      den += weights[i] * (yTrue[i] - mean) * (yTrue[i] - mean);
    }
  }
  // Example: yTrue {1, 3} and yPred {1, 2} give mean 2, num 1 and den 2, so a score of 0.5.
  return 1 - num / den;
}

// Weighted Pearson correlation; unit weights when none are given. Constant
// inputs give NaN (0/0).
double PearsonScore(Span x, Span y, Span weights) {
  const std::size_t n = x.size();
  auto w = [&](std::size_t i) { return weights.empty() ? 1.0 : weights[i]; };
  double wsum = 0;
  double mx = 0;
  double my = 0;
  for (std::size_t i = 0; i < n; ++i) {
    wsum += w(i);
    mx += w(i) * x[i];
    my += w(i) * y[i];
  }
  mx /= wsum;
  my /= wsum;
  double cov = 0;
  double vx = 0;
  double vy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx;
    const double dy = y[i] - my;
    cov += w(i) * dx * dy;
    vx += w(i) * dx * dx;
    vy += w(i) * dy * dy;
  }
  // The absolute value gives a perfect negative correlation the same score, 1, as a perfect
  // positive one.
  return std::fabs(cov / std::sqrt(vx * vy));
}

// Class keys ordered ascending; NaN classes are all one class, placed last, so
// the map's ordering stays a strict weak order whatever the inputs hold.
struct ClassLess {
  bool operator()(double a, double b) const { return a < b || (!std::isnan(a) && std::isnan(b)); }
};
using Row = std::map<double, double, ClassLess>;
using Confusion = std::map<double, Row, ClassLess>;

Confusion ConfusionMatrix(Span yTrue, Span yPred, Span weights) {
  Confusion cm;
  if (weights.empty()) {
    // Cells are created on first use, so rows exist only for true classes and each row holds only
    // the predictions seen for that class.
    for (std::size_t i = 0; i < yTrue.size(); ++i) cm[yTrue[i]][yPred[i]] += 1;
  } else {
    for (std::size_t i = 0; i < yTrue.size(); ++i) cm[yTrue[i]][yPred[i]] += weights[i];
  }
  return cm;
}

struct Counts {
  double tp = 0;
  double fp = 0;
  double fn = 0;
  double Support() const { return tp + fn; }
};

// Example: yTrue {0, 0, 1} and yPred {0, 1, 1} give, for class 1, tp 1, fn 0 and fp 1, so
// precision 0.5 and recall 1.
Counts CountsOf(const Confusion& cm, double c) {
  Counts k;
  const auto own = cm.find(c);
  if (own == cm.end()) {
    // Not a true class: TP and FP are 0, and FN sums an empty row.
    return k;
  }
  const auto cell = own->second.find(c);
  if (cell != own->second.end()) k.tp = cell->second;
  for (const auto& [p, v] : own->second) {
    // Equivalence under ClassLess rather than == lets NaN match NaN; skipping the diagonal makes
    // FN the row's other predictions only.
    if (!ClassLess{}(p, c) && !ClassLess{}(c, p)) continue;
    k.fn += v;
  }
  // FP sums column c over the other true classes; a predicted class that never occurs as a true
  // label has no row, so loops over cm never score it.
  for (const auto& [t, row] : cm) {
    if (!ClassLess{}(t, c) && !ClassLess{}(c, t)) continue;
    if (const auto it = row.find(c); it != row.end()) k.fp += it->second;
  }
  return k;
}

// These two return 0 on a zero denominator, while F1Of divides without that check.
double PrecisionOf(const Counts& k) { return k.tp + k.fp == 0 ? 0.0 : k.tp / (k.tp + k.fp); }
double RecallOf(const Counts& k) { return k.tp + k.fn == 0 ? 0.0 : k.tp / (k.tp + k.fn); }
// The F1 rule: raw quotients, a zero precision or recall gives 0, a NaN one
// propagates.
double F1Of(const Counts& k) {
  const double p = k.tp / (k.tp + k.fp);
  if (p == 0) return 0;
  const double r = k.tp / (k.tp + k.fn);
  if (r == 0) return 0;
  return 2 * p * r / (p + r);
}

using ClassFn = double (*)(const Counts&);

double MacroOf(const Confusion& cm, ClassFn fn) {
  double sum = 0;
  for (const auto& [c, row] : cm) sum += fn(CountsOf(cm, c));
  // Averaged over the true classes only, each counting the same, e.g. recalls 1 and 0.5 give 0.75.
  return sum / static_cast<double>(cm.size());
}

double WeightedOf(const Confusion& cm, ClassFn fn) {
  double sum = 0;
  double support = 0;
  for (const auto& [c, row] : cm) {
    const Counts k = CountsOf(cm, c);
    sum += fn(k) * k.Support();
    support += k.Support();
  }
  // Each class counts by its support, the weight of its true rows, so the divisor is the total
  // weight of all rows.
  return sum / support;
}

Counts MicroCounts(const Confusion& cm) {
  Counts total;
  // An off-diagonal cell (t, p) always adds to FN, and to FP only when p is itself a true class,
  // so micro precision and recall coincide when every predicted class occurs among the true
  // labels.
  for (const auto& [c, row] : cm) {
    const Counts k = CountsOf(cm, c);
    total.tp += k.tp;
    total.fp += k.fp;
    total.fn += k.fn;
  }
  return total;
}

double HarmonicMean(double p, double r) { return 2 * p * r / (p + r); }

// The class-wise metrics (Precision, Recall, F1 of one class).
class OfClass final : public Base {
 public:
  OfClass(Traits t, ClassFn fn, double cls) : Base(t), fn_(fn), cls_(cls) {}
  core::Result<double> Apply(Span yTrue, Span yPred, Span weights) const override {
    if (auto ok = CheckLengths(yTrue, yPred, weights); !ok) return std::unexpected(ok.error());
    // The whole matrix is built on every call, then reduced to the counts of the one class cls_.
    return fn_(CountsOf(ConfusionMatrix(yTrue, yPred, weights), cls_));
  }

 private:
  ClassFn fn_;
  double cls_;
};

double MacroPrecisionScore(Span t, Span p, Span w) { return MacroOf(ConfusionMatrix(t, p, w), PrecisionOf); }
double MacroRecallScore(Span t, Span p, Span w) { return MacroOf(ConfusionMatrix(t, p, w), RecallOf); }
double WeightedPrecisionScore(Span t, Span p, Span w) { return WeightedOf(ConfusionMatrix(t, p, w), PrecisionOf); }
double WeightedRecallScore(Span t, Span p, Span w) { return WeightedOf(ConfusionMatrix(t, p, w), RecallOf); }
double WeightedF1Score(Span t, Span p, Span w) { return WeightedOf(ConfusionMatrix(t, p, w), F1Of); }
double MicroPrecisionScore(Span t, Span p, Span w) {
  const Counts k = MicroCounts(ConfusionMatrix(t, p, w));
  return k.tp / (k.tp + k.fp);
}
double MicroRecallScore(Span t, Span p, Span w) {
  const Counts k = MicroCounts(ConfusionMatrix(t, p, w));
  return k.tp / (k.tp + k.fn);
}
double MacroF1Score(Span t, Span p, Span w) {
  const Confusion cm = ConfusionMatrix(t, p, w);
  // The harmonic mean of macro precision and macro recall, not the mean of per-class F1 scores,
  // e.g. 0.5 and 1 give 2/3.
  return HarmonicMean(MacroOf(cm, PrecisionOf), MacroOf(cm, RecallOf));
}
double MicroF1Score(Span t, Span p, Span w) {
  const Counts k = MicroCounts(ConfusionMatrix(t, p, w));
  return HarmonicMean(k.tp / (k.tp + k.fp), k.tp / (k.tp + k.fn));
}

class NegativeMetric final : public Metric {
 public:
  explicit NegativeMetric(MetricPtr m) : m_(std::move(m)) {}
  core::Result<double> Apply(Span yTrue, Span yPred, Span weights) const override {
    auto s = m_->Apply(yTrue, yPred, weights);
    if (!s) return s;
    // An error from the wrapped metric passes through unchanged; only a score is negated.
    return -*s;
  }
  bool BiggerIsBetter() const override { return !m_->BiggerIsBetter(); }
  bool Classification() const override { return m_->Classification(); }
  bool NeedsProbabilities() const override { return m_->NeedsProbabilities(); }
  std::string String() const override { return "neg_" + m_->String(); }

 private:
  MetricPtr m_;
};

// Fields in order: name, classification, bigger is better, needs probabilities; log loss is the
// one metric built here that needs probabilities.
constexpr Traits kLogLoss{"logloss", true, false, true};
constexpr Traits kMAE{"mae", false, false, false};
constexpr Traits kMSE{"mse", false, false, false};

template <class T, class... Args>
MetricPtr Make(Args&&... args) {
  return std::make_shared<const T>(std::forward<Args>(args)...);
}

}  // namespace

MetricPtr MAE() { return Make<DiffMean<AbsTerm, AbsGrad>>(kMAE); }
MetricPtr MSE() { return Make<DiffMean<SquareTerm, SquareGrad>>(kMSE); }
MetricPtr RMSE() { return Make<Computed>(Traits{"rmse", false, false, false}, RmseScore); }
MetricPtr R2() { return Make<Computed>(Traits{"r2", false, true, false}, R2Score); }
MetricPtr AbsolutePearson() { return Make<Computed>(Traits{"pearson", false, true, false}, PearsonScore); }
MetricPtr LogLoss() { return Make<DiffMean<LogLossTerm, LogLossGrad>>(kLogLoss); }
MetricPtr Accuracy() { return Make<Computed>(Traits{"accuracy", true, true, false}, AccuracyScore); }
MetricPtr Precision(double cls) { return Make<OfClass>(Traits{"precision", true, true, false}, PrecisionOf, cls); }
MetricPtr MacroPrecision() {
  return Make<Computed>(Traits{"macro_precision", true, true, false}, MacroPrecisionScore);
}
MetricPtr MicroPrecision() {
  return Make<Computed>(Traits{"micro_precision", true, true, false}, MicroPrecisionScore);
}
MetricPtr WeightedPrecision() {
  return Make<Computed>(Traits{"weighted_precision", true, true, false}, WeightedPrecisionScore);
}
MetricPtr Recall(double cls) { return Make<OfClass>(Traits{"recall", true, true, false}, RecallOf, cls); }
MetricPtr MacroRecall() { return Make<Computed>(Traits{"macro_recall", true, true, false}, MacroRecallScore); }
MetricPtr MicroRecall() { return Make<Computed>(Traits{"micro_recall", true, true, false}, MicroRecallScore); }
MetricPtr WeightedRecall() {
  return Make<Computed>(Traits{"weighted_recall", true, true, false}, WeightedRecallScore);
}
MetricPtr F1(double cls) { return Make<OfClass>(Traits{"f1", true, true, false}, F1Of, cls); }
MetricPtr MacroF1() { return Make<Computed>(Traits{"macro_f1", true, true, false}, MacroF1Score); }
MetricPtr MicroF1() { return Make<Computed>(Traits{"micro_f1", true, true, false}, MicroF1Score); }
MetricPtr WeightedF1() { return Make<Computed>(Traits{"weighted_f1", true, true, false}, WeightedF1Score); }

MetricPtr Negative(MetricPtr m) { return Make<NegativeMetric>(std::move(m)); }

// Differentiability is decided by the object's class, so a Negative wrapper around MSE is not
// differentiable.
bool IsDifferentiable(const Metric& m) { return dynamic_cast<const DiffMetric*>(&m) != nullptr; }

core::Result<MetricPtr> ParseMetric(std::string_view name, double cls) {
  bool negate = false;
  if (name.starts_with("neg_")) {
    negate = true;
    // Removes the leading run of the characters "n", "e", "g" and "_", so "neg_mse" becomes "mse"
    // with negate set.
    name.remove_prefix(std::min(name.find_first_not_of("neg_"), name.size()));
  }
  using Factory = MetricPtr (*)(double);
  // Search order of the names.
  static constexpr std::pair<std::string_view, Factory> kTable[] = {
      {"logloss", [](double) { return LogLoss(); }},
      {"accuracy", [](double) { return Accuracy(); }},
      {"precision", [](double c) { return Precision(c); }},
      {"macro_precision", [](double) { return MacroPrecision(); }},
      {"micro_precision", [](double) { return MicroPrecision(); }},
      {"weighted_precision", [](double) { return WeightedPrecision(); }},
      {"recall", [](double c) { return Recall(c); }},
      {"macro_recall", [](double) { return MacroRecall(); }},
      {"micro_recall", [](double) { return MicroRecall(); }},
      {"weighted_recall", [](double) { return WeightedRecall(); }},
      {"f1", [](double c) { return F1(c); }},
      {"macro_f1", [](double) { return MacroF1(); }},
      {"micro_f1", [](double) { return MicroF1(); }},
      {"weighted_f1", [](double) { return WeightedF1(); }},
      {"mae", [](double) { return MAE(); }},
      {"mse", [](double) { return MSE(); }},
      {"rmse", [](double) { return RMSE(); }},
      {"r2", [](double) { return R2(); }},
      {"pearson", [](double) { return AbsolutePearson(); }},
  };
  // A linear scan with exact, case-sensitive matching; cls reaches only the class-wise precision,
  // recall and f1 factories.
  for (const auto& [n, make] : kTable) {
    if (n == name) {
      MetricPtr m = make(cls);
      return negate ? Negative(std::move(m)) : m;
    }
  }
  // The name in the message is what remains once the prefix was removed.
  return core::Fail(fmt::format("Unknown metric name: '{}'", name));
}

}  // namespace gp::metrics
