#pragma once
// The symbolic-regression estimator: evolves expression trees with the
// genetic-algorithm driver, scoring each tree by a loss metric plus a size
// penalty, and keeps the best tree found.
//
// Ownership: the estimator's read-only context (configuration, functions,
// metrics, training data) lives in one Context shared by every Program scored
// in it. Programs never write it, so populations can evaluate them
// concurrently. Fit builds a fresh context, so programs of an earlier fit keep
// theirs.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "gp/eaopt.hpp"
#include "gp/fitness_memo.hpp"
#include "gp/metrics.hpp"
#include "gp/op.hpp"
#include "gp/op_flat.hpp"

namespace gp::xgp {

struct GPConfig {
  metrics::MetricPtr LossMetric;  // loss minimised by the search
  metrics::MetricPtr EvalMetric;  // only displayed; absent means MSE
  double ParsimonyCoeff = 0;      // penalty per tree node added to the loss
  bool PolishBest = false;        // polish the best program's constants after the search
  std::string Funcs;              // comma-separated function names
  double ConstMin = 0;            // range of new random constants
  double ConstMax = 0;
  double PConst = 0;  // probability that a new leaf is a constant
  double PFull = 0;   // probability of full (rather than grow) initialisation
  double PLeaf = 0;   // leaf probability of grow initialisation
  std::uint64_t MinHeight = 0;
  std::uint64_t MaxHeight = 0;
  std::uint64_t NPopulations = 0;
  std::uint64_t NIndividuals = 0;
  std::uint64_t NGenerations = 0;
  double PHoistMutation = 0;  // relative weights of the three mutations
  double PSubtreeMutation = 0;
  double PPointMutation = 0;
  double PointMutationRate = 0;  // per-node probability inside a point mutation
  double PSubtreeCrossover = 0;
  // Seeds constant polishing (and the driver when DriverRNG is absent); absent:
  // polishing leaves programs unchanged and costs one evaluation.
  std::optional<eaopt::Rng> RNG;
  // Seeds the evolution driver alone, without switching polishing on; absent:
  // the driver takes RNG, or seeds its own generator from the clock.
  std::optional<eaopt::Rng> DriverRNG;
  // Runs the driver's concurrent tasks; absent: one thread per task.
  std::shared_ptr<eaopt::Executor> Executor;
  // Ends the evolution between generations and skips polishing once raised.
  core::StopToken Stop;

  // Twenty "Label: value" lines joined by newlines (no trailing newline).
  std::string String() const;
};

// A randomised configuration: fresh (oldvalid == 0) or a +/-20 % perturbation
// of oldprog (oldvalid != 0), drawn from rng.
GPConfig NewDefaultGPConfig(const GPConfig& oldprog, int oldvalid, core::Rng& rng);

// Node weights for sampling: 0.9 for a node with operands, 0.1 for a leaf; and
// 1 for every node.
double ArityWeight(const op::Operator& node, unsigned depth, eaopt::Rng& rng);
// ArityWeight as a function object, which the sampler can inline.
inline constexpr auto kArityWeight = [](const op::Operator& node, unsigned, eaopt::Rng&) {
  return node->Arity() > 0 ? 0.9 : 0.1;
};
double FlatWeight(const op::Operator& node, unsigned depth, eaopt::Rng& rng);

// The read-only context programs are built and scored in.
struct Context {
  GPConfig Config;
  metrics::MetricPtr LossMetric;  // effective loss (negated when bigger is better)
  metrics::MetricPtr EvalMetric;  // effective evaluation metric
  std::vector<op::Operator> Functions;
  std::array<std::vector<op::Operator>, 4> fm;  // functions by arity, in Functions order
  std::vector<op::Column> X;                     // training columns
  std::vector<double> Y;                         // training targets
  std::vector<double> W;                         // row weights (empty: none)
  int nClasses = 0;
  // Fitness of the programs this search has scored (set by Fit; null: every
  // program is scored anew).
  std::shared_ptr<FitnessMemo> Memo;

  std::size_t NColumns() const { return X.size(); }
};

// Returns a fresh leaf (leaf == true) or a function with unset operands.
using NewOpFn = std::function<op::Operator(bool leaf, eaopt::Rng& rng)>;

// Tree initialisers; heights count from 0 at the root.
struct FullInit {
  op::Operator Apply(std::uint64_t min_height, std::uint64_t max_height, const NewOpFn& newOp,
                     eaopt::Rng& rng) const;
};
struct GrowInit {
  double PLeaf = 0;
  op::Operator Apply(std::uint64_t min_height, std::uint64_t max_height, const NewOpFn& newOp,
                     eaopt::Rng& rng) const;
};
struct RampedHaldAndHalfInit {
  double PFull = 0;
  xgp::FullInit FullInit;
  xgp::GrowInit GrowInit;
  op::Operator Apply(std::uint64_t min_height, std::uint64_t max_height, const NewOpFn& newOp,
                     eaopt::Rng& rng) const;
};

// The new-node generator of a context: constants in [ConstMin, ConstMax) with
// probability PConst, otherwise variables; functions drawn from Functions.
op::Operator NewOp(const Context& ctx, bool leaf, eaopt::Rng& rng);
// A new random tree of the context's configuration.
op::Operator NewRandomTree(const Context& ctx, eaopt::Rng& rng);

// Mutations and crossover; none of them simplifies (Program does).
op::Operator MutateNode(const Context& ctx, const op::Operator& node, eaopt::Rng& rng);
op::Operator PointMutation(const Context& ctx, const op::Operator& tree, eaopt::Rng& rng);
op::Operator HoistMutation(const op::Operator& tree, eaopt::Rng& rng);
op::Operator SubtreeMutation(const Context& ctx, const op::Operator& tree, eaopt::Rng& rng);
std::pair<op::Operator, op::Operator> SubtreeCrossover(const op::Operator& t1, const op::Operator& t2,
                                                       eaopt::Rng& rng);

// Classification outputs: sigmoid for probabilities, else 1 where y > 0.
void ToClassOutputs(std::span<double> y, bool proba);

// The genome handed to the driver: a tree scored in an estimator's context.
class Program final : public eaopt::Genome {
 public:
  Program(std::shared_ptr<const Context> ctx, op::Operator tree) : GP(std::move(ctx)), Op(std::move(tree)) {}

  std::unique_ptr<eaopt::Genome> Clone() const override;
  void Crossover(eaopt::Genome& other, eaopt::Rng& rng) override;
  // Loss on the training data plus ParsimonyCoeff per node; +infinity (with
  // the error) when prediction or scoring fails, +infinity for a NaN loss.
  core::Result<double> Evaluate() override;
  // The same fitness for this program compiled to flat form, evaluated with
  // the constants consts (flat.Consts().size() entries) in place of its own:
  // a trial point of constant polishing costs one pass over the columns.
  core::Result<double> Evaluate(const op::Flat& flat, std::span<const double> consts) const;
  void Mutate(eaopt::Rng& rng) override;

  std::string String() const { return Op->String(); }
  // Predictions for X (columns); classification losses give labels or, with
  // proba, probabilities.
  core::Result<std::vector<double>> Predict(op::Columns X, bool proba) const;

  // {"op": <tree>, "loss_metric": "<name>"}.
  std::string MarshalJSON() const;
  void WriteJSON(core::JsonWriter& w) const;
  // A program with a fresh context that holds only the named loss metric: it
  // predicts but cannot be evaluated.
  static core::Result<Program> UnmarshalJSON(std::string_view json);
  static core::Result<Program> FromJSON(const nlohmann::json& j);

  std::shared_ptr<const Context> GP;
  op::Operator Op;
};

// The breeding model: tournament selection, then mutation or crossover.
class GAModel final : public eaopt::Model {
 public:
  GAModel(std::shared_ptr<const eaopt::Selector> selector, double pMutate, double pCrossover)
      : selector_(std::move(selector)), pMutate_(pMutate), pCrossover_(pCrossover) {}
  core::Result<void> Apply(eaopt::Population& population) const override;
  core::Result<void> Validate() const override { return {}; }

 private:
  std::shared_ptr<const eaopt::Selector> selector_;
  double pMutate_;
  double pCrossover_;
};

// The estimator.
class GP {
 public:
  // Trains on X (columns) and Y; W and the validation sets are optional and
  // unused by the search itself. verbose has no visible effect.
  core::Result<void> Fit(op::Columns X, std::span<const double> Y, std::span<const double> W = {},
                         op::Columns XVal = {}, std::span<const double> YVal = {},
                         std::span<const double> WVal = {}, bool verbose = false);
  // Prediction by the best program; "The GP has not been trained yet" without one.
  core::Result<std::vector<double>> Predict(op::Columns X, bool proba) const;
  // The best program, or null before a successful search found one.
  const Program* Best() const;
  std::string String() const;

  const Context& context() const { return *ctx_; }
  const std::optional<eaopt::GA>& ga() const { return ga_; }

 private:
  friend core::Result<GP> NewGP(const GPConfig& config);
  core::Result<void> PolishBestProgram();

  std::shared_ptr<Context> ctx_;
  std::optional<eaopt::GA> ga_;
  RampedHaldAndHalfInit init_;
  std::optional<eaopt::Rng> polish_rng_;  // absent: polishing changes nothing
  std::vector<op::Column> x_val_;
  std::vector<double> y_val_;
  std::vector<double> w_val_;
};

core::Result<GP> NewGP(const GPConfig& config);

// Minimises f from x0 with a covariance-matrix-adaptation evolution strategy
// (Cholesky form). Candidates for which f fails count as +infinity. Returns
// the best point seen.
struct CmaesOptions {
  std::size_t population = 0;  // 0: floor(3 ln n) + 15
  double sigma = 0.5;          // initial step size
  std::size_t max_generations = 1000;
  // Calls of f at most (the starting point included); 0: no limit. A
  // generation that would pass it is not started.
  std::size_t max_evaluations = 0;
};
core::Result<std::vector<double>> MinimizeCmaes(const std::function<double(std::span<const double>)>& f,
                                                std::vector<double> x0, std::uint64_t seed,
                                                const CmaesOptions& options = {});

// How many constant optimisations (MinimizeCmaes runs) this process started:
// a count for tests and benches, never a timing.
std::uint64_t ConstantOptimisations();

}  // namespace gp::xgp
