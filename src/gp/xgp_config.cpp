// The estimator's configuration: randomised defaults, perturbation, text form.
#include <algorithm>

#include "core/numfmt.hpp"
#include "data/algoutils.hpp"
#include "gp/xgp.hpp"

namespace gp::xgp {

namespace {

using data::algoutils::RandFloats;
using data::algoutils::RandFloatsSingle;
using data::algoutils::RandInts;
using data::algoutils::RandIntsSingle;

// +/-20 % of v, n truncated toward zero at both bounds.
double Around(double v, core::Rng& rng) { return RandFloatsSingle(v - 0.2 * v, v + 0.2 * v, rng); }
// Same ±20 % window for a count, drawn as an integer and clamped at zero by the max; for n = 50
// the bounds are 40 and 60, for n = 3 they are 2 and 3.
std::uint64_t AroundCount(std::uint64_t n, core::Rng& rng) {
  const double d = static_cast<double>(n);
  const auto lo = static_cast<long long>(d - 0.2 * d);
  const auto hi = static_cast<long long>(d + 0.2 * d);
  return static_cast<std::uint64_t>(std::max(0LL, RandIntsSingle(lo, hi, rng)));
}

// Settings shared by both branches of NewDefaultGPConfig: MSE loss, polishing on, the four
// arithmetic functions, heights 2 to 5 and one population.
GPConfig Template() {
  GPConfig c;
  c.LossMetric = metrics::MSE();
  c.PolishBest = true;
  c.Funcs = "add,sub,mul,div";
  c.MinHeight = 2;
  c.MaxHeight = 5;
  c.NPopulations = 1;
  return c;
}

}  // namespace

// A nonzero oldvalid redraws each numeric tuning field of oldprog within ±20 % of its value, and
// zero draws them from fixed ranges. In both cases the metric, functions, heights and population
// count come from Template, not from oldprog.
GPConfig NewDefaultGPConfig(const GPConfig& oldprog, int oldvalid, core::Rng& rng) {
  GPConfig c = Template();
  if (oldvalid != 0) {
    c.ParsimonyCoeff = Around(oldprog.ParsimonyCoeff, rng);
    c.ConstMin = Around(oldprog.ConstMin, rng);
    c.ConstMax = Around(oldprog.ConstMax, rng);
    c.PConst = Around(oldprog.PConst, rng);
    c.PFull = Around(oldprog.PFull, rng);
    c.PLeaf = Around(oldprog.PLeaf, rng);
    c.PHoistMutation = Around(oldprog.PHoistMutation, rng);
    c.PPointMutation = Around(oldprog.PPointMutation, rng);
    c.PSubtreeMutation = Around(oldprog.PSubtreeMutation, rng);
    c.PointMutationRate = Around(oldprog.PointMutationRate, rng);
    c.PSubtreeCrossover = Around(oldprog.PSubtreeCrossover, rng);
    c.NIndividuals = AroundCount(oldprog.NIndividuals, rng);
    c.NGenerations = AroundCount(oldprog.NGenerations, rng);
    return c;
  }
  c.ParsimonyCoeff = 0.00001;
  // Positions are chosen once and shared: every field of a kind reads the same position, each from
  // its own freshly drawn vector, so the values still differ.
  const std::size_t a = static_cast<std::size_t>(rng.Uint64n(4));
  const std::size_t b = static_cast<std::size_t>(rng.Uint64n(449));
  const std::size_t cc = static_cast<std::size_t>(rng.Uint64n(89));
  const std::size_t d = static_cast<std::size_t>(rng.Uint64n(96));
  // a is 0 to 3, so the element read is at position 1 to 4 of the vector drawn for 2 to 7, or for
  // −7 to −2 in the case of the minimum.
  c.ConstMax = static_cast<double>(RandInts(2, 7, rng)[a + 1]);
  c.ConstMin = static_cast<double>(RandInts(-7, -2, rng)[a + 1]);
  // b is 0 to 448, so b + 1 (1 to 449) stays inside the 450 values drawn.
  c.PConst = RandFloats(0.025, 0.75, 450, rng)[b + 1];
  c.PFull = RandFloats(0.025, 0.75, 450, rng)[b + 1];
  c.PLeaf = RandFloats(0.015, 0.545, 450, rng)[b + 1];
  // cc is 0 to 88 and d is 0 to 95, giving positions 1 to 89 and 1 to 96.
  c.NIndividuals = static_cast<std::uint64_t>(RandInts(10, 100, rng)[cc + 1]);
  c.NGenerations = static_cast<std::uint64_t>(RandInts(3, 100, rng)[d + 1]);
  c.PHoistMutation = RandFloats(0.05, 0.615, 450, rng)[b + 1];
  c.PPointMutation = RandFloats(0.05, 0.615, 450, rng)[b + 1];
  c.PSubtreeMutation = RandFloats(0.05, 0.615, 450, rng)[b + 1];
  c.PointMutationRate = RandFloats(0.015, 0.55, 450, rng)[b + 1];
  c.PSubtreeCrossover = RandFloats(0.025, 0.75, 450, rng)[b + 1];
  return c;
}

// One "label: value" line per field in the table's fixed order, joined by newlines with none after
// the last; a missing metric prints as "none".
std::string GPConfig::String() const {
  auto metric = [](const metrics::MetricPtr& m) { return m ? m->String() : std::string("none"); };
  auto num = [](double v) { return core::FormatDefault(v); };
  auto count = [](std::uint64_t v) { return std::to_string(v); };
  const std::pair<const char*, std::string> lines[] = {
      {"Loss metric", metric(LossMetric)},
      {"Evaluation metric", metric(EvalMetric)},
      {"Parsimony coefficient", num(ParsimonyCoeff)},
      {"Polish best program", PolishBest ? "true" : "false"},
      {"Functions", Funcs},
      {"Constant minimum", num(ConstMin)},
      {"Constant maximum", num(ConstMax)},
      {"Constant probability", num(PConst)},
      {"Full initialization probability", num(PFull)},
      {"Terminal probability", num(PLeaf)},
      {"Minimum height", count(MinHeight)},
      {"Maximum height", count(MaxHeight)},
      {"Number of populations", count(NPopulations)},
      {"Number of individuals per population", count(NIndividuals)},
      {"Number of generations", count(NGenerations)},
      {"Hoist mutation probability", num(PHoistMutation)},
      {"Subtree mutation probability", num(PSubtreeMutation)},
      {"Point mutation probability", num(PPointMutation)},
      {"Point mutation rate", num(PointMutationRate)},
      {"Subtree crossover probability", num(PSubtreeCrossover)},
  };
  std::string out;
  for (const auto& [label, value] : lines) {
    if (!out.empty()) out += '\n';
    out += label;
    out += ": ";
    out += value;
  }
  return out;
}

}  // namespace gp::xgp
