// Evolved programs: scoring, breeding operations, prediction, serial form.
#include <cmath>
#include <limits>

#include "gp/op_json.hpp"
#include "gp/xgp.hpp"

namespace gp::xgp {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

// The copy shares the same context GP and starts from the same tree Op.
std::unique_ptr<eaopt::Genome> Program::Clone() const { return std::make_unique<Program>(GP, Op); }

void Program::Mutate(eaopt::Rng& rng) {
  const GPConfig& c = GP->Config;
  // dice is uniform over the sum of the three probabilities, so they act as weights. With 0.1, 0.2
  // and 0.3, dice below 0.1 hoists, below 0.3 swaps in a new subtree, and anything else gets point
  // mutation; all three at 0 also give point mutation.
  const double dice = rng.Float64() * (c.PHoistMutation + c.PSubtreeMutation + c.PPointMutation);
  if (dice < c.PHoistMutation) {
    Op = HoistMutation(Op, rng);
  } else if (dice < c.PHoistMutation + c.PSubtreeMutation) {
    Op = SubtreeMutation(*GP, Op, rng);
  } else {
    Op = PointMutation(*GP, Op, rng);
  }
  Op = Op->Simplify();
}

void Program::Crossover(eaopt::Genome& other, eaopt::Rng& rng) {
  // Precondition: other is a Program, since the cast is static.
  auto& o = static_cast<Program&>(other);
  auto [a, b] = SubtreeCrossover(Op, o.Op, rng);
  Op = a->Simplify();
  o.Op = b->Simplify();
}

namespace {

core::Result<void> CheckNoNaN(std::span<const double> y) {
  if (op::HasNaN(y)) return core::Fail("yPred contains NaNs");
  return {};
}

}  // namespace

core::Result<std::vector<double>> Program::Predict(op::Columns X, bool proba) const {
  if (X.empty()) return core::Fail("Program.go Length of X is < 1");
  for (const op::Column& c : X) {
    if (c.size() != X[0].size()) return core::Fail("Every column of X must hold the same number of rows");
  }
  std::vector<double> y = op::Flat::Compile(Op).Eval(X);
  if (auto ok = CheckNoNaN(y); !ok) return std::unexpected(ok.error());
  // Without a metric, or with a regression one, raw outputs are returned; classification turns
  // them into labels or, with proba, into probabilities.
  if (GP->LossMetric && GP->LossMetric->Classification()) ToClassOutputs(y, proba);
  return y;
}

core::Result<double> Program::Evaluate() {
  // The flat form and the memo key are kept per thread and reused across calls, being reassigned
  // from Op each time.
  thread_local op::Flat flat;
  thread_local FitnessMemo::Key key;
  flat.Assign(Op);
  FitnessMemo* memo = GP->Memo.get();
  // The memo is skipped for this call when no key can be made for the tree.
  if (memo != nullptr && !FitnessMemo::KeyOf(flat, key)) memo = nullptr;
  if (memo != nullptr) {
    if (const auto known = memo->Find(key)) return *known;
  }
  auto fitness = Evaluate(flat, flat.Consts());
  // Only successful fitnesses are stored, so a failing tree is evaluated again each time.
  if (memo != nullptr && fitness) memo->Insert(key, *fitness);
  return fitness;
}

// Scores the flattened tree against GP's X, Y and W, using consts as its constants, which may
// differ from flat's own.
core::Result<double> Program::Evaluate(const op::Flat& flat, std::span<const double> consts) const {
  if (!GP->LossMetric) return core::Fail("The program has no loss metric to be evaluated with");
  const op::Columns X = GP->X;
  if (X.empty()) return core::Fail("Program.go Length of X is < 1");
  for (const op::Column& c : X) {
    if (c.size() != X[0].size()) return core::Fail("Every column of X must hold the same number of rows");
  }
  // The predictions of one evaluation: a buffer per thread, reused.
  thread_local std::vector<double> y;
  y.resize(X[0].size());
  flat.Eval(X, y, consts);
  if (auto ok = CheckNoNaN(y); !ok) return std::unexpected(ok.error());
  if (GP->LossMetric->Classification()) ToClassOutputs(y, GP->LossMetric->NeedsProbabilities());
  auto loss = GP->LossMetric->Apply(GP->Y, y, GP->W);
  if (!loss) return std::unexpected(loss.error());
  // A NaN loss counts as infinitely bad rather than as an error, unlike NaN predictions above.
  if (std::isnan(*loss)) return kInf;
  // Parsimony adds the coefficient times the tree's size: loss 0.5, coefficient 0.001 and size 20
  // give 0.52.
  if (GP->Config.ParsimonyCoeff != 0) {
    return *loss + GP->Config.ParsimonyCoeff * static_cast<double>(flat.Size());
  }
  return *loss;
}

// Writes {"op": ..., "loss_metric": ...}; a missing metric is written as an empty string.
void Program::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Key("op");
  op::WriteSerialOp(w, op::SerializeOp(Op));
  w.Member("loss_metric", GP->LossMetric ? GP->LossMetric->String() : std::string());
  w.EndObject();
}

std::string Program::MarshalJSON() const {
  core::JsonWriter w;
  WriteJSON(w);
  return w.take();
}

core::Result<Program> Program::FromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return core::Fail("A program must be a JSON object");
  auto name_it = j.find("loss_metric");
  std::string name;
  // A missing or null loss_metric leaves the name empty for ParseMetric; a non-string one is
  // refused.
  if (name_it != j.end() && !name_it->is_null()) {
    if (!name_it->is_string()) return core::Fail("Program member 'loss_metric' must be a string");
    name = name_it->get<std::string>();
  }
  auto op_it = j.find("op");
  if (op_it == j.end() || op_it->is_null()) return core::Fail("Program has no 'op' member");
  auto serial = op::SerialOpFromJson(*op_it);
  if (!serial) return std::unexpected(serial.error());
  auto metric = metrics::ParseMetric(name, 1);
  if (!metric) return std::unexpected(metric.error());
  auto tree = op::ParseOp(*serial);
  if (!tree) return std::unexpected(tree.error());
  // The new context holds only the metric, set both as LossMetric and in its Config.
  auto ctx = std::make_shared<Context>();
  ctx->LossMetric = *metric;
  ctx->Config.LossMetric = *metric;
  return Program(std::move(ctx), std::move(*tree));
}

core::Result<Program> Program::UnmarshalJSON(std::string_view json) {
  // Parsed without exceptions: malformed text yields a discarded value, which is reported as an
  // error.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return core::Fail("Invalid JSON for a program");
  return FromJSON(j);
}

// Replaces the population with one child per individual. Each child is a selected copy that is
// mutated with probability pMutate_, crossed with probability pCrossover_, or otherwise kept as is
// with its evaluation.
core::Result<void> GAModel::Apply(eaopt::Population& population) const {
  eaopt::Individuals& pop = population.Individuals;
  eaopt::Rng& rng = population.RNG;
  // The next generation is built in a vector the thread keeps; it takes the
  // population's place and keeps the old one's storage for the next call.
  // Whatever it holds on leaving (the old generation, or a partial one after
  // an error) is released then.
  thread_local eaopt::Individuals offspring;
  struct Release {
    ~Release() { offspring.clear(); }
  } release;
  offspring.clear();
  offspring.reserve(pop.size());
  // A tournament selector names its winner without cloning it: the second
  // parent of a crossover is only read.
  const auto* tournament = dynamic_cast<const eaopt::SelTournament*>(selector_.get());
  // With a tournament, the winner is cloned from the population by index; any other selector hands
  // over its single winner.
  auto select = [&]() -> core::Result<eaopt::Individual> {
    if (tournament != nullptr) {
      auto at = tournament->Winner(pop, rng);
      if (!at) return std::unexpected(at.error());
      return pop[*at].Clone(rng);
    }
    auto sel = selector_->Apply(1, pop, rng);
    if (!sel) return std::unexpected(sel.error());
    return std::move(sel->Winners[0]);
  };
  for (std::size_t i = 0; i < pop.size(); ++i) {
    auto first = select();
    // An error returns before the swap, so the population is left as it was.
    if (!first) return std::unexpected(first.error());
    eaopt::Individual child = std::move(*first);
    const double dice = rng.Float64();
    // Changed genomes are marked for re-evaluation; untouched copies keep their score.
    if (dice < pMutate_) {
      child.Genome->Mutate(rng);
      child.Evaluated = false;
    } else if (dice < pMutate_ + pCrossover_) {
      auto* mine = dynamic_cast<Program*>(child.Genome.get());
      // The fast path needs both a tournament selector and a Program genome. Otherwise a second
      // copy is selected, both genomes are crossed, and the second is then discarded.
      if (tournament != nullptr && mine != nullptr) {
        auto at = tournament->Winner(pop, rng);
        if (!at) return std::unexpected(at.error());
        const auto* theirs = dynamic_cast<const Program*>(pop[*at].Genome.get());
        if (theirs == nullptr) return core::Fail("a population of programs holds another genome");
        // The second offspring would be dropped: only this one is built,
        // with the same draws as a full crossover.
        const std::size_t p1 = op::Sample(mine->Op, kArityWeight, rng).second;
        const op::Operator s2 = op::Sample(theirs->Op, kArityWeight, rng).first;
        mine->Op = op::ReplaceAt(mine->Op, p1, s2)->Simplify();
      } else {
        auto second = select();
        if (!second) return std::unexpected(second.error());
        child.Genome->Crossover(*second->Genome, rng);
      }
      child.Evaluated = false;
    }
    offspring.push_back(std::move(child));
  }
  pop.swap(offspring);
  return {};
}

}  // namespace gp::xgp
