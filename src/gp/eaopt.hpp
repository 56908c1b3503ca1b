#pragma once
// A generic genetic-algorithm driver that minimises fitness.
//
// The driver knows nothing about what it evolves: the genome operations, the
// breeding model, the random generator and the executor that runs concurrent
// tasks are all handed in, so the driver can be exercised with a toy genome.
//
// Minimize: every population gets its own generator (seeded from the driver's
// generator) and is filled by the genome factory, evaluated and sorted; then
// each generation the populations are bred by the model on one task each,
// re-evaluated (in parallel chunks when ParallelEval is set) and sorted, and
// the hall of fame takes what beats its entries. Lower fitness is better.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/rng.hpp"
#include "core/stop_token.hpp"

namespace gp::eaopt {

// The server's one generator (core/rng.hpp).
using Rng = core::Rng;

// n letters of [a-zA-Z], each uniform (6-bit chunks of 63-bit draws, chunk
// values 52 to 63 rejected).
std::string RandString(std::size_t n, Rng& rng);

// A candidate solution. Evaluate may run concurrently on different genomes
// (that share read-only data); the other operations run on one task at a time.
class Genome {
 public:
  virtual ~Genome() = default;
  // An independent copy.
  virtual std::unique_ptr<Genome> Clone() const = 0;
  // Crosses this genome with other; both are modified in place.
  virtual void Crossover(Genome& other, Rng& rng) = 0;
  // Fitness of the genome; lower is better.
  virtual core::Result<double> Evaluate() = 0;
  // Mutates the genome in place.
  virtual void Mutate(Rng& rng) = 0;
};

// Runs tasks concurrently. Implementations must run every task, wait for all of
// them and return the error of the lowest-numbered task that failed.
class Executor {
 public:
  using Task = std::function<core::Result<void>()>;
  virtual ~Executor() = default;
  // How many tasks may usefully run at once (at least 1).
  virtual std::size_t Concurrency() const = 0;
  virtual core::Result<void> RunAll(std::vector<Task> tasks) = 0;
};

// One thread per task; Concurrency() is the number of processors the process
// may run on (its affinity mask, else the processor count). An exception
// escaping a task becomes that task's error.
class ThreadExecutor final : public Executor {
 public:
  std::size_t Concurrency() const override;
  core::Result<void> RunAll(std::vector<Task> tasks) override;
};

// Runs the tasks one after the other on the calling thread, all of them, and
// claims the given concurrency (for deterministic runs and tests).
class InlineExecutor final : public Executor {
 public:
  explicit InlineExecutor(std::size_t concurrency = 1) : concurrency_(concurrency ? concurrency : 1) {}
  std::size_t Concurrency() const override { return concurrency_; }
  core::Result<void> RunAll(std::vector<Task> tasks) override;

 private:
  std::size_t concurrency_;
};

inline constexpr double kInf = std::numeric_limits<double>::infinity();

struct Individual {
  std::unique_ptr<eaopt::Genome> Genome;  // null only in a fresh hall of fame
  double Fitness = kInf;
  bool Evaluated = false;  // Fitness is valid
  std::string ID;          // 6 random letters; only a label

  // A copy with the genome's Clone, the same Fitness and Evaluated, a new ID.
  Individual Clone(Rng& rng) const;
  // Evaluates the genome unless already evaluated; on error the individual is
  // left unchanged.
  core::Result<void> Evaluate();
};

// Fitness +infinity, not evaluated, a new 6-letter ID.
Individual NewIndividual(std::unique_ptr<Genome> genome, Rng& rng);

using Individuals = std::vector<Individual>;

// Evaluates every individual that needs it. parallel: ceil(count / w) consecutive
// individuals per task, w = executor.Concurrency(); each task stops at its first
// error; the first error (lowest task) is returned. Otherwise one pass in order.
core::Result<void> Evaluate(Individuals& individuals, bool parallel, Executor& executor);
// The [begin, end) runs that parallel evaluation hands to separate tasks.
std::vector<std::pair<std::size_t, std::size_t>> EvalChunks(std::size_t count, std::size_t workers);
// Ascending fitness; NaN fitnesses sort last; ties keep their order.
void SortByFitness(Individuals& individuals);
Individuals Clone(const Individuals& individuals, Rng& rng);

struct Population {
  eaopt::Individuals Individuals;
  std::chrono::nanoseconds Age{0};  // total time spent evolving it
  std::uint64_t Generations = 0;
  std::string ID;  // 3 random letters
  Rng RNG{0};      // the population's own generator
};

struct Selection {
  Individuals Winners;                // clones of the selected individuals
  std::vector<std::size_t> Indexes;  // their positions in the input
};

class Selector {
 public:
  virtual ~Selector() = default;
  // Selects n distinct individuals; may evaluate the ones it looks at.
  virtual core::Result<Selection> Apply(std::uint64_t n, Individuals& individuals, Rng& rng) const = 0;
  virtual core::Result<void> Validate() const = 0;
};

class SelTournament final : public Selector {
 public:
  explicit SelTournament(std::uint64_t nContestants) : NContestants(nContestants) {}
  core::Result<Selection> Apply(std::uint64_t n, Individuals& individuals, Rng& rng) const override;
  // The position of one winner, as Apply(1, ...) selects it, without the
  // clone: for a caller that only reads the winner.
  core::Result<std::size_t> Winner(Individuals& individuals, Rng& rng) const;
  // "NContestants should be higher than 0" when NContestants is 0.
  core::Result<void> Validate() const override;

  std::uint64_t NContestants;

 private:
  // Validate, then whether n winners can be drawn from m individuals.
  core::Result<void> Check(std::uint64_t n, std::uint64_t m) const;
};

// k distinct positions below length by reservoir sampling, in reservoir order.
// The reservoir is filled with 0 .. k-1; each later position i enters with
// probability k/(i+1) into a uniformly chosen slot. Instead of one draw per
// position, the final reservoir is drawn directly (about 2k draws, see the
// definition), with the same distribution of samples, order included:
// tournaments over large populations stay cheap. Requires k <= length.
void SamplePositions(std::size_t length, std::size_t k, Rng& rng, std::vector<std::size_t>& out);

// k distinct entries of list by reservoir sampling, in reservoir order;
// "cannot sample %d elements from array of length %d" when list is shorter.
core::Result<std::vector<std::size_t>> SampleInts(const std::vector<std::size_t>& list, std::uint64_t k,
                                                  Rng& rng);

// Breeds the next generation of a population in place, with the population's
// generator. Apply runs concurrently for different populations.
class Model {
 public:
  virtual ~Model() = default;
  virtual core::Result<void> Apply(Population& population) const = 0;
  virtual core::Result<void> Validate() const = 0;
};

struct GAConfig {
  std::uint64_t NPops = 1;
  std::uint64_t PopSize = 0;
  std::uint64_t NGenerations = 0;
  std::uint64_t HofSize = 1;
  std::shared_ptr<const eaopt::Model> Model;
  bool ParallelEval = false;
  std::optional<Rng> RNG;                      // absent: seeded from the system
  std::shared_ptr<eaopt::Executor> Executor;  // absent: a ThreadExecutor
  core::StopToken Stop;                        // asked before each generation; default: never stops
};

using GenomeFactory = std::function<std::unique_ptr<Genome>(Rng&)>;

class GA {
 public:
  GAConfig Config;
  std::vector<Population> Populations;
  Individuals HallOfFame;  // ascending fitness; HallOfFame[0] is the best seen
  std::chrono::nanoseconds Age{0};
  std::uint64_t Generations = 0;

  // Initialises the populations from newGenome and runs NGenerations
  // generations, fewer once Config.Stop is raised. An evaluation, breeding or selection error ends the run with
  // that error; the populations keep the state they reached.
  // Build it with NewGA, which checks the configuration and sets the RNG.
  core::Result<void> Minimize(const GenomeFactory& newGenome);
};

// Checks, in order: NPops, PopSize, NGenerations, HofSize ("<name> has to be
// strictly higher than 0"), "model has to be provided", the model's Validate.
core::Result<GA> NewGA(GAConfig config);

// The hall-of-fame rule on its own: each of the first min(k, size) sorted
// individuals goes before the first entry it strictly beats; the last entry
// drops out. Equal fitness never displaces an entry.
void UpdateHallOfFame(Individuals& hall, const Individuals& sorted, Rng& rng);

}  // namespace gp::eaopt
