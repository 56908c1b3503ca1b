// The estimator: construction, training, polishing, prediction.
#include <algorithm>
#include <limits>
#include <set>

#include "gp/xgp.hpp"

namespace gp::xgp {

// Each function is filed under its arity: "add,sin,if" gives fm[1] = {sin}, fm[2] = {add} and
// fm[3] = {if}.
core::Result<GP> NewGP(const GPConfig& config) {
  GP gp;
  auto ctx = std::make_shared<Context>();
  ctx->Config = config;
  ctx->EvalMetric = config.EvalMetric ? config.EvalMetric : metrics::MSE();
  ctx->LossMetric = config.LossMetric ? config.LossMetric : metrics::MSE();
  // The search always minimises.
  if (ctx->LossMetric->BiggerIsBetter()) ctx->LossMetric = metrics::Negative(ctx->LossMetric);

  auto funcs = op::ParseFuncs(config.Funcs, ",");
  if (!funcs) return std::unexpected(funcs.error());
  ctx->Functions = std::move(*funcs);
  for (const op::Operator& f : ctx->Functions) ctx->fm[f->Arity()].push_back(f);

  gp.init_ = RampedHaldAndHalfInit{config.PFull, FullInit{}, GrowInit{config.PLeaf}};

  eaopt::GAConfig ga;
  ga.NPops = config.NPopulations;
  ga.PopSize = config.NIndividuals;
  ga.NGenerations = config.NGenerations;
  ga.HofSize = 1;
  ga.ParallelEval = true;
  // DriverRNG wins for the driver. The polishing generator is taken from RNG alone, so setting
  // only DriverRNG leaves polishing without constant search.
  ga.RNG = config.DriverRNG ? config.DriverRNG : config.RNG;
  ga.Executor = config.Executor;
  ga.Stop = config.Stop;
  // The three mutation weights are summed into one mutation probability. For example, 0.1 + 0.2 +
  // 0.3 gives 0.6.
  ga.Model = std::make_shared<GAModel>(std::make_shared<eaopt::SelTournament>(3),
                                       config.PHoistMutation + config.PPointMutation + config.PSubtreeMutation,
                                       config.PSubtreeCrossover);
  auto driver = eaopt::NewGA(std::move(ga));
  if (!driver) return std::unexpected(driver.error());
  gp.ga_.emplace(std::move(*driver));
  gp.polish_rng_ = config.RNG;
  gp.ctx_ = std::move(ctx);
  return gp;
}

core::Result<void> GP::Fit(op::Columns X, std::span<const double> Y, std::span<const double> W, op::Columns XVal,
                           std::span<const double> YVal, std::span<const double> WVal, bool /*verbose*/) {
  // Only the training rows are checked. The validation sets are stored as given.
  for (const op::Column& c : X) {
    if (c.size() != Y.size()) {
      return core::Fail("Every column of X must hold one value per target (" + std::to_string(c.size()) +
                        " != " + std::to_string(Y.size()) + ")");
    }
  }
  // A fresh context: programs of an earlier fit keep theirs.
  auto ctx = std::make_shared<Context>(*ctx_);
  // The data is copied into the context, so programs do not depend on the caller's spans staying
  // alive.
  ctx->X.assign(X.begin(), X.end());
  ctx->Y.assign(Y.begin(), Y.end());
  ctx->W.assign(W.begin(), W.end());
  x_val_.assign(XVal.begin(), XVal.end());
  y_val_.assign(YVal.begin(), YVal.end());
  w_val_.assign(WVal.begin(), WVal.end());

  if (ctx->LossMetric->Classification()) {
    // Counts distinct target values: Y {0, 1, 1, 0} gives 2. If this check fails, ctx_ still holds
    // the earlier context, while the validation copies have already been replaced.
    ctx->nClasses = static_cast<int>(std::set<double>(Y.begin(), Y.end()).size());
    if (ctx->nClasses > 2) return core::Fail("Multi-class classification is not supported");
  }
  ctx->Memo = std::make_shared<FitnessMemo>();
  const GPConfig& c = ctx->Config;
  // Room for one entry per program the driver can score, e.g. 2 × 50 × (10 + 1) = 1100.
  ctx->Memo->Reserve(c.NPopulations * c.NIndividuals * (c.NGenerations + 1));
  ctx_ = ctx;

  std::shared_ptr<const Context> shared = ctx;
  // Every random program shares this context read-only.
  auto factory = [shared](eaopt::Rng& rng) -> std::unique_ptr<eaopt::Genome> {
    return std::make_unique<Program>(shared, NewRandomTree(*shared, rng));
  };
  auto result = ga_->Minimize(factory);
  // Polishing runs only after a successful search, when PolishBest is set and no stop was raised.
  if (result && ctx_->Config.PolishBest && !ctx_->Config.Stop.Stopped()) result = PolishBestProgram();
  // The memo served this search only; the programs it keeps score anew.
  ctx_->Memo.reset();
  return result;
}

const Program* GP::Best() const {
  if (!ga_ || ga_->HallOfFame.empty()) return nullptr;
  // HofSize is 1 in NewGP, so entry 0 is the best program.
  const eaopt::Individual& best = ga_->HallOfFame[0];
  if (!best.Genome) return nullptr;
  return static_cast<const Program*>(best.Genome.get());
}

core::Result<std::vector<double>> GP::Predict(op::Columns X, bool proba) const {
  const Program* best = Best();
  if (best == nullptr) return core::Fail("The GP has not been trained yet");
  return best->Predict(X, proba);
}

core::Result<void> GP::PolishBestProgram() {
  const Program* best = Best();
  if (best == nullptr) return core::Fail("The GP has not been trained yet");
  Program polished = *best;
  const op::Flat flat = op::Flat::Compile(best->Op);
  if (!flat.Consts().empty() && polish_rng_) {
    // Drawing the seed advances polish_rng_, so each later polish starts from a different seed.
    const std::uint64_t seed = (*polish_rng_)();
    // Each trial point only swaps the constants array: the tree is rebuilt
    // once, for the best point.
    auto objective = [&](std::span<const double> x) {
      auto f = best->Evaluate(flat, x);
      // A failed evaluation counts as +infinity, the worst value for the minimiser.
      return f ? *f : std::numeric_limits<double>::infinity();
    };
    // Polishing costs at most what the evolution it follows cost: as many
    // evaluations as the driver's populations had programs to score.
    const GPConfig& c = ctx_->Config;
    CmaesOptions options;
    // For example, 2 populations × 50 programs × (10 + 1) generations allow 1100 calls of
    // objective.
    options.max_evaluations = c.NPopulations * c.NIndividuals * (c.NGenerations + 1);
    auto x = MinimizeCmaes(objective, flat.Consts(), seed, options);
    if (!x) return std::unexpected(x.error());
    polished.Op = op::SetConsts(best->Op, *x);
  }
  // With no constants or no generator, polished equals best and costs this one evaluation. The
  // hall of fame is replaced only on strictly lower fitness, so a tie keeps the original.
  auto fitness = polished.Evaluate();
  eaopt::Individual& hof = ga_->HallOfFame[0];
  if (fitness && *fitness < hof.Fitness) hof.Genome = std::make_unique<Program>(std::move(polished));
  return {};
}

std::string GP::String() const {
  GPConfig shown = ctx_->Config;
  // The effective metrics are shown: the default MSE where none was set, and the negated loss
  // where bigger was better.
  shown.LossMetric = ctx_->LossMetric;
  shown.EvalMetric = ctx_->EvalMetric;
  return shown.String();
}

}  // namespace gp::xgp
