/*
 * Tests for the evolutionary optimizer: a one-dimensional Point genome scored by (x - 3)^2, and a
 * ToyModel that breeds by tournament plus optional mutation, drive NewGA, random helpers,
 * sampling, selection, hall-of-fame updates, sorting, chunked evaluation over executors and full
 * Minimize runs. ToyConfig builds one small two-population configuration that each test edits
 * before calling NewGA. Configuration errors, reproducibility from a seed and stopping therefore
 * all start from the same base. Point copies share one atomic counter by pointer, so a test can
 * count every evaluation across clones and threads. Failures are checked by their exact message
 * text.
 */
#include "gp/eaopt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sched.h>

namespace {

using gp::eaopt::Individual;
using gp::eaopt::Individuals;

// A point on the line; fitness (x - 3)^2, or an error at x = kBad.
constexpr double kBad = -1000;

// Crossover static_casts the other genome to Point, so it must only ever be paired with Points.
class Point final : public gp::eaopt::Genome {
 public:
  // evals may be null, in which case evaluations are not counted.
  explicit Point(double x, std::atomic<int>* evals = nullptr) : x_(x), evals_(evals) {}
  // The clone keeps the same counter pointer, so evaluations of selected copies are counted too.
  std::unique_ptr<gp::eaopt::Genome> Clone() const override { return std::make_unique<Point>(x_, evals_); }
  void Crossover(gp::eaopt::Genome& other, gp::eaopt::Rng&) override {
    auto& o = static_cast<Point&>(other);
    // Both parents become the midpoint: for example, 1 and 5 both end at 3.
    const double mid = (x_ + o.x_) / 2;
    x_ = o.x_ = mid;
  }
  core::Result<double> Evaluate() override {
    // The count rises before the kBad check, so failed evaluations are counted as well.
    if (evals_) ++*evals_;
    if (x_ == kBad) return core::Fail("bad point");
    return (x_ - 3) * (x_ - 3);
  }
  // Mutation shifts x by one draw from the generator's normal distribution.
  void Mutate(gp::eaopt::Rng& rng) override { x_ += rng.NormFloat64(); }
  double x() const { return x_; }

 private:
  double x_;
  std::atomic<int>* evals_;
};

// Assumes the individual holds a non-null Point genome.
double XOf(const Individual& ind) { return static_cast<const Point&>(*ind.Genome).x(); }

// Tournament of 2, then mutation with probability pMutate.
class ToyModel final : public gp::eaopt::Model {
 public:
  // A contestants value of 0 builds a model whose Validate fails, which is how the configuration
  // test reaches the validation error.
  explicit ToyModel(double pMutate = 0.8, std::uint64_t contestants = 2) : p_(pMutate), sel_(contestants) {}
  // Builds a population of the same size, each child being the single winner of one tournament. A
  // selection error returns at once and leaves pop unchanged.
  core::Result<void> Apply(gp::eaopt::Population& pop) const override {
    Individuals next;
    for (std::size_t i = 0; i < pop.Individuals.size(); ++i) {
      auto s = sel_.Apply(1, pop.Individuals, pop.RNG);
      if (!s) return std::unexpected(s.error());
      Individual child = std::move(s->Winners[0]);
      // Float64 lies in [0, 1), so with p_ = 0 no child ever mutates, although a draw is still
      // taken for each child.
      if (pop.RNG.Float64() < p_) {
        child.Genome->Mutate(pop.RNG);
        // Only mutated children lose their Evaluated flag; unchanged winners keep it, which lets
        // Minimize skip re-evaluating them.
        child.Evaluated = false;
      }
      next.push_back(std::move(child));
    }
    pop.Individuals = std::move(next);
    return {};
  }
  // Delegates to the tournament, so a zero contestant count surfaces through NewGA.
  core::Result<void> Validate() const override { return sel_.Validate(); }

 private:
  double p_;
  gp::eaopt::SelTournament sel_;
};

// Two populations of 12, a hall of fame of one, and parallel evaluation through an inline executor
// built with 4. A given seed reproduces the same run.
gp::eaopt::GAConfig ToyConfig(std::uint64_t seed, std::uint64_t gens) {
  gp::eaopt::GAConfig c;
  c.NPops = 2;
  c.PopSize = 12;
  c.NGenerations = gens;
  c.HofSize = 1;
  c.Model = std::make_shared<ToyModel>();
  c.ParallelEval = true;
  c.RNG = gp::eaopt::Rng(seed);
  c.Executor = std::make_shared<gp::eaopt::InlineExecutor>(4);
  return c;
}

gp::eaopt::GenomeFactory UniformPoints(std::atomic<int>* evals = nullptr) {
  // Float64 lies in [0, 1), so x is uniform in [-20, 20).
  return [evals](gp::eaopt::Rng& rng) { return std::make_unique<Point>(-20 + 40 * rng.Float64(), evals); };
}

// Builds an already evaluated individual whose fitness is set directly and not derived from x.
// Selection and hall-of-fame tests can then fix fitnesses without running Evaluate.
Individual Ind(double x, double fitness, const std::string& id) {
  Individual ind;
  ind.Genome = std::make_unique<Point>(x);
  ind.Fitness = fitness;
  ind.Evaluated = true;
  ind.ID = id;
  return ind;
}

TEST(EaoptNewGA, ConfigurationErrorsInOrder) {
  struct Case {
    const char* what;
    void (*edit)(gp::eaopt::GAConfig&);
    const char* text;
  };
  // Most cases break two fields, and the expected message belongs to the earlier one. This pins
  // the check order: NPops, PopSize, NGenerations, HofSize, Model, then the model's own Validate.
  const Case cases[] = {
      {"no pops", [](gp::eaopt::GAConfig& c) { c.NPops = 0; c.PopSize = 0; }, "NPops has to be strictly higher than 0"},
      {"pop and gens", [](gp::eaopt::GAConfig& c) { c.PopSize = 0; c.NGenerations = 0; },
       "PopSize has to be strictly higher than 0"},
      {"gens", [](gp::eaopt::GAConfig& c) { c.NGenerations = 0; c.HofSize = 0; },
       "NGenerations has to be strictly higher than 0"},
      {"hof", [](gp::eaopt::GAConfig& c) { c.HofSize = 0; c.Model = nullptr; }, "HofSize has to be strictly higher than 0"},
      {"model", [](gp::eaopt::GAConfig& c) { c.Model = nullptr; }, "model has to be provided"},
      {"validate", [](gp::eaopt::GAConfig& c) { c.Model = std::make_shared<ToyModel>(0.5, 0); },
       "NContestants should be higher than 0"},
  };
  for (const auto& c : cases) {
    auto config = ToyConfig(1, 3);
    c.edit(config);
    auto ga = gp::eaopt::NewGA(config);
    ASSERT_FALSE(ga) << c.what;
    EXPECT_EQ(ga.error().message, c.text) << c.what;
  }
  auto fine = gp::eaopt::NewGA(ToyConfig(1, 3));
  ASSERT_TRUE(fine);
  // Without a generator one is seeded from the system.
  auto config = ToyConfig(1, 3);
  // Clearing the optional generator makes NewGA supply one itself.
  config.RNG.reset();
  auto clocked = gp::eaopt::NewGA(config);
  ASSERT_TRUE(clocked);
  EXPECT_TRUE(clocked->Config.RNG.has_value());
}

TEST(EaoptRandom, IdsAreLettersAndDrawsInRange) {
  gp::eaopt::Rng rng(7);
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    const std::string id = gp::eaopt::RandString(6, rng);
    ASSERT_EQ(id.size(), 6u);
    for (char ch : id) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) << id;
    ids.insert(id);
  }
  // 200 six-letter IDs are expected to be nearly all distinct; more than 4 repeats would point to
  // a weak generator.
  EXPECT_GT(ids.size(), 195u);
  for (int i = 0; i < 1000; ++i) {
    const double u = rng.Float64();
    ASSERT_TRUE(u >= 0 && u < 1);
    ASSERT_LT(rng.Uint64n(3), 3u);
  }
  // Same seed, same stream.
  gp::eaopt::Rng a(42), b(42);
  // Two generators with the same seed must produce the same string.
  EXPECT_EQ(gp::eaopt::RandString(12, a), gp::eaopt::RandString(12, b));
}

TEST(EaoptSelection, NotEnoughIndividuals) {
  gp::eaopt::Rng rng(1);
  Individuals two;
  two.push_back(Ind(0, 1, "a"));
  two.push_back(Ind(0, 2, "b"));
  // Three contestants cannot be drawn from two individuals.
  auto s = gp::eaopt::SelTournament(3).Apply(1, two, rng);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "not enough individuals to select 1 with NContestants = 3, have 2 individuals and need at least 3");
  // More winners than individuals.
  auto many = gp::eaopt::SelTournament(1).Apply(3, two, rng);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message,
            "not enough individuals to select 3 with NContestants = 1, have 2 individuals and need at least 3");
  // A zero contestant count is rejected with its own message before any counting.
  auto none = gp::eaopt::SelTournament(0).Apply(1, two, rng);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "NContestants should be higher than 0");

  // Sampling more entries than the list holds fails.
  auto sample = gp::eaopt::SampleInts({1, 2}, 3, rng);
  ASSERT_FALSE(sample);
  EXPECT_EQ(sample.error().message, "cannot sample 3 elements from array of length 2");
}

// The direct draw must give ordered samples with exactly the distribution of
// plain reservoir sampling (one draw per position). The plain algorithm's
// distribution is enumerated over all its equally likely draw sequences and
// compared with the frequencies of many direct samples.
TEST(EaoptSampling, DirectDrawMatchesPlainReservoirSampling) {
  struct Case {
    std::size_t length, k;
  };
  for (const Case c : {Case{6, 3}, Case{7, 2}, Case{5, 1}, Case{9, 4}}) {
    // Plain reservoir: draw j in [0, i] for i = k .. length-1.
    std::map<std::vector<std::size_t>, double> expected;
    // draws holds one draw per position i from k to length-1, and the draw for position i ranges
    // over [0, i].
    std::vector<std::size_t> draws(c.length - c.k, 0);
    double paths = 1;
    // Number of equally likely draw sequences. For length 6 and k 3 it is 4 * 5 * 6 = 120.
    for (std::size_t i = c.k; i < c.length; ++i) paths *= static_cast<double>(i + 1);
    for (;;) {
      std::vector<std::size_t> r(c.k);
      // The reservoir starts as positions 0 .. k-1 in order.
      for (std::size_t j = 0; j < c.k; ++j) r[j] = j;
      for (std::size_t i = c.k; i < c.length; ++i) {
        // A draw below k puts position i into that slot; a larger draw discards i.
        if (draws[i - c.k] < c.k) r[draws[i - c.k]] = i;
      }
      expected[r] += 1 / paths;
      std::size_t d = 0;  // next draw sequence, like an odometer
      while (d < draws.size() && ++draws[d] > c.k + d) draws[d++] = 0;
      // Every digit wrapped, so all sequences have been enumerated.
      if (d == draws.size()) break;
    }

    gp::eaopt::Rng rng(17);
    constexpr int kSamples = 200000;
    std::map<std::vector<std::size_t>, int> seen;
    std::vector<std::size_t> out;
    for (int s = 0; s < kSamples; ++s) {
      gp::eaopt::SamplePositions(c.length, c.k, rng, out);
      ++seen[out];
    }
    for (const auto& [sample, count] : seen) {
      // Samples are compared as ordered vectors, so a right set in the wrong order also fails
      // here.
      ASSERT_TRUE(expected.contains(sample)) << "length " << c.length << " k " << c.k << ": impossible order";
    }
    for (const auto& [sample, p] : expected) {
      const double n = kSamples * p;
      // Binomial spread of the count. For length 5 and k 1, p = 0.2, n = 40000 and sd is about
      // 179, so the tolerance is about 895.
      const double sd = std::sqrt(n * (1 - p));
      EXPECT_NEAR(seen[sample], n, 5 * sd + 1) << "length " << c.length << " k " << c.k;
    }
  }
}

TEST(EaoptSampling, LargeListsGiveDistinctUniformPositions) {
  gp::eaopt::Rng rng(5);
  constexpr std::size_t kLength = 1000;
  std::vector<int> hits(10, 0);
  std::vector<std::size_t> out;
  for (int s = 0; s < 100000; ++s) {
    gp::eaopt::SamplePositions(kLength, 3, rng, out);
    ASSERT_EQ(out.size(), 3u);
    ASSERT_TRUE(out[0] != out[1] && out[0] != out[2] && out[1] != out[2]);
    for (std::size_t p : out) {
      ASSERT_LT(p, kLength);
      // Ten buckets of 100 positions each.
      ++hits[p / 100];
    }
  }
  // 300,000 positions over ten buckets of 100: 30,000 each, sd about 164.
  for (int h : hits) EXPECT_NEAR(h, 30000, 900);
  // The list form maps positions to entries.
  auto s = gp::eaopt::SampleInts({10, 20, 30}, 3, rng);
  ASSERT_TRUE(s);
  // The three entries come back, not their positions.
  EXPECT_EQ(std::set<std::size_t>(s->begin(), s->end()), (std::set<std::size_t>{10, 20, 30}));
}

TEST(EaoptSelection, WinnersAreDistinctAndTheBestOfTheirTournament) {
  gp::eaopt::Rng rng(3);
  Individuals pop;
  // Fitness is 10 - i, so individual 5 (fitness 5) is the best when lower fitness wins.
  for (int i = 0; i < 6; ++i) pop.push_back(Ind(i, 10.0 - i, std::string(1, static_cast<char>('a' + i))));
  // Every individual in the tournament: the best one wins.
  auto all = gp::eaopt::SelTournament(6).Apply(1, pop, rng);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->Indexes, (std::vector<std::size_t>{5}));
  ASSERT_EQ(all->Winners.size(), 1u);
  EXPECT_DOUBLE_EQ(all->Winners[0].Fitness, 5.0);
  // The winner is a clone that has received its own ID.
  EXPECT_NE(all->Winners[0].ID, pop[5].ID);  // a clone with its own ID
  EXPECT_EQ(XOf(all->Winners[0]), 5.0);

  // Several winners: distinct, and each beat three others still free, so
  // it is never among the three worst of those.
  for (int round = 0; round < 50; ++round) {
    auto three = gp::eaopt::SelTournament(4).Apply(3, pop, rng);
    ASSERT_TRUE(three) << three.error().message;
    ASSERT_EQ(three->Indexes.size(), 3u);
    std::set<std::size_t> free = {0, 1, 2, 3, 4, 5};
    for (std::size_t w = 0; w < 3; ++w) {
      const std::size_t at = three->Indexes[w];
      ASSERT_TRUE(free.contains(at)) << "selected twice: " << at;
      // Fitnesses are distinct, so a winner that beat three free contestants has at least three
      // free individuals strictly worse than it.
      const auto worse = std::count_if(free.begin(), free.end(),
                                       [&](std::size_t i) { return pop[i].Fitness > pop[at].Fitness; });
      EXPECT_GE(worse, 3) << "winner " << at;
      EXPECT_EQ(three->Winners[w].Fitness, pop[at].Fitness);
      // Removing each winner from the free set models drawing without replacement, so a repeated
      // winner is caught by the check above.
      free.erase(at);
    }
  }

  // Single contestants: n = m picks everyone exactly once.
  auto each = gp::eaopt::SelTournament(1).Apply(6, pop, rng);
  ASSERT_TRUE(each);
  EXPECT_EQ(std::set<std::size_t>(each->Indexes.begin(), each->Indexes.end()).size(), 6u);
}

TEST(EaoptSelection, FirstContestantEvaluationErrorEndsSelection) {
  gp::eaopt::Rng rng(5);
  Individuals pop;
  // A single unevaluated individual whose evaluation fails during the tournament.
  pop.push_back(gp::eaopt::NewIndividual(std::make_unique<Point>(kBad), rng));
  auto s = gp::eaopt::SelTournament(1).Apply(1, pop, rng);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "bad point");
  // The failure must not leave the individual marked as evaluated.
  EXPECT_FALSE(pop[0].Evaluated);
}

TEST(EaoptSelection, LaterContestantEvaluationErrorIsReportedAndLoses) {
  // Whether the failing contestant is drawn first (the selection fails, as
  // above) or later depends on the draw: try seeds until one draws it later.
  for (std::uint64_t seed = 1; seed < 64; ++seed) {
    gp::eaopt::Rng rng(seed);
    Individuals pop;
    pop.push_back(Ind(0, 1.0, "good"));
    pop.push_back(gp::eaopt::NewIndividual(std::make_unique<Point>(kBad), rng));
    // The error for a later contestant is only logged to stdout, so the output is captured to
    // check it.
    testing::internal::CaptureStdout();
    auto s = gp::eaopt::SelTournament(2).Apply(1, pop, rng);
    const std::string out = testing::internal::GetCapturedStdout();
    // This seed drew the failing contestant first and the selection failed, so the next seed is
    // tried.
    if (!s) continue;
    // The good individual wins once the failing contestant is dropped from the tournament.
    EXPECT_EQ(s->Indexes, (std::vector<std::size_t>{0}));
    EXPECT_FALSE(pop[1].Evaluated);
    EXPECT_NE(out.find("ERROR [SelTournament - a contestant cannot be evaluated: bad point]"), std::string::npos)
        << out;
    return;
  }
  FAIL() << "no seed drew the failing contestant after the first";
}

TEST(EaoptHallOfFame, EqualFitnessNeverDisplacesAnEntry) {
  gp::eaopt::Rng rng(1);
  Individuals hall;
  hall.push_back(Ind(1, 2.0, "first"));
  Individuals later;
  later.push_back(Ind(9, 2.0, "later"));
  // An equal fitness does not push out the entry already held.
  gp::eaopt::UpdateHallOfFame(hall, later, rng);
  EXPECT_EQ(hall[0].ID, "first");
  EXPECT_EQ(XOf(hall[0]), 1.0);

  Individuals better;
  better.push_back(Ind(3, 1.5, "better"));
  // A strictly lower fitness replaces the entry.
  gp::eaopt::UpdateHallOfFame(hall, better, rng);
  EXPECT_EQ(XOf(hall[0]), 3.0);
  EXPECT_DOUBLE_EQ(hall[0].Fitness, 1.5);
}

TEST(EaoptHallOfFame, InsertsAfterEqualsAndDropsTheLast) {
  gp::eaopt::Rng rng(1);
  Individuals hall;
  hall.push_back(Ind(0, 1, "h1"));
  hall.push_back(Ind(0, 3, "h3"));
  // A default individual is treated as an empty slot.
  hall.push_back(Individual{});  // empty slot, fitness +inf
  Individuals sorted;
  sorted.push_back(Ind(2, 2, "p2"));
  sorted.push_back(Ind(3, 3, "p3"));
  sorted.push_back(Ind(0, 0, "p0"));
  // The hall is updated from a population sorted by fitness.
  gp::eaopt::SortByFitness(sorted);  // 0, 2, 3
  gp::eaopt::UpdateHallOfFame(hall, sorted, rng);
  std::vector<double> fit;
  for (const auto& h : hall) fit.push_back(h.Fitness);
  // Trace: 0 enters ahead of h1 and drops the empty slot, giving 0, 1, 3. Then 2 enters between 1
  // and 3 and drops 3. Then 3 is no better than the last entry, 2, and stays out.
  EXPECT_EQ(fit, (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(hall[1].ID, "h1");
}

TEST(EaoptHallOfFame, OnlyTheFirstKIndividualsAreOffered) {
  gp::eaopt::Rng rng(1);
  Individuals hall(2);
  Individuals sorted;
  for (double f : {1.0, 2.0, 3.0}) sorted.push_back(Ind(f, f, "x"));
  // The hall holds two entries, so only fitnesses 1 and 2 end up in it.
  gp::eaopt::UpdateHallOfFame(hall, sorted, rng);
  EXPECT_DOUBLE_EQ(hall[0].Fitness, 1.0);
  EXPECT_DOUBLE_EQ(hall[1].Fitness, 2.0);
  // Infinite and NaN fitnesses never enter.
  Individuals empty(1);
  Individuals bad;
  bad.push_back(Ind(0, std::nan(""), "nan"));
  gp::eaopt::UpdateHallOfFame(empty, bad, rng);
  // The slot stays empty because a NaN fitness never enters.
  EXPECT_EQ(empty[0].Genome, nullptr);
}

TEST(EaoptSort, NanFitnessSortsLastAndTiesKeepTheirOrder) {
  Individuals pop;
  const double nan = std::nan("");
  int n = 0;
  for (double f : {nan, 2.0, gp::eaopt::kInf, 1.0, nan, 2.0}) pop.push_back(Ind(n++, f, "i"));
  gp::eaopt::SortByFitness(pop);
  std::vector<double> xs;
  for (const auto& ind : pop) xs.push_back(XOf(ind));
  // Input fitness by x: 0 NaN, 1 two, 2 inf, 3 one, 4 NaN, 5 two. The sort gives 1 (x3), the two
  // 2s in input order (x1, x5), inf (x2), then the NaNs in input order (x0, x4).
  EXPECT_EQ(xs, (std::vector<double>{3, 1, 5, 2, 0, 4}));
}

TEST(EaoptEvaluate, ChunksOverTheWorkers) {
  using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
  // The chunk size is n divided by the workers, rounded up: 10 over 4 gives chunks of 3, with the
  // last holding the single remainder.
  EXPECT_EQ(gp::eaopt::EvalChunks(10, 4), (Runs{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
  // More workers than individuals gives one individual per chunk, never an empty chunk.
  EXPECT_EQ(gp::eaopt::EvalChunks(3, 8), (Runs{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(gp::eaopt::EvalChunks(8, 1), (Runs{{0, 8}}));
  EXPECT_TRUE(gp::eaopt::EvalChunks(0, 4).empty());
}

// Counts the tasks it is given.
class CountingExecutor final : public gp::eaopt::Executor {
 public:
  // Reports 4 workers, so 10 individuals split into the chunks 0-3, 3-6, 6-9 and 9-10.
  std::size_t Concurrency() const override { return 4; }
  core::Result<void> RunAll(std::vector<Task> tasks) override {
    calls.push_back(tasks.size());
    return inner.RunAll(std::move(tasks));
  }
  std::vector<std::size_t> calls;
  gp::eaopt::InlineExecutor inner{4};
};

TEST(EaoptEvaluate, ErrorInOneTaskIsReturnedAndOtherTasksStillRun) {
  for (const bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "threads" : "inline");
    gp::eaopt::Rng rng(1);
    Individuals pop;
    // Only individual 4 fails, and it sits in the second chunk.
    for (int i = 0; i < 10; ++i) pop.push_back(gp::eaopt::NewIndividual(std::make_unique<Point>(i == 4 ? kBad : i), rng));
    CountingExecutor counting;
    gp::eaopt::ThreadExecutor pool;
    gp::eaopt::Executor& ex = threads ? static_cast<gp::eaopt::Executor&>(pool) : counting;
    auto r = gp::eaopt::Evaluate(pop, true, ex);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "bad point");
    if (!threads) {
      // All four chunks are handed over in one RunAll call.
      EXPECT_EQ(counting.calls, (std::vector<std::size_t>{4}));
    }
    // Task 2 (individuals 3..5) stopped at 4; the other tasks finished.
    EXPECT_TRUE(pop[3].Evaluated);
    EXPECT_FALSE(pop[4].Evaluated);
    if (!threads) {
      // Individual 5 follows 4 in the same chunk, so it is never reached; the other chunks'
      // individuals are checked only for the inline run.
      EXPECT_FALSE(pop[5].Evaluated);
      for (int i : {0, 1, 2, 6, 7, 8, 9}) EXPECT_TRUE(pop[i].Evaluated) << i;
    }
  }
  // Sequential evaluation stops at the first error.
  gp::eaopt::Rng rng(1);
  Individuals pop;
  for (int i = 0; i < 4; ++i) pop.push_back(gp::eaopt::NewIndividual(std::make_unique<Point>(i == 1 ? kBad : i), rng));
  gp::eaopt::InlineExecutor unused;
  // With parallel evaluation off the executor is not used and evaluation runs in order.
  ASSERT_FALSE(gp::eaopt::Evaluate(pop, false, unused));
  EXPECT_TRUE(pop[0].Evaluated);
  // The failure at individual 1 stops evaluation before individual 2.
  EXPECT_FALSE(pop[2].Evaluated);
}

TEST(EaoptEvaluate, ExceptionsInTasksBecomeErrors) {
  gp::eaopt::ThreadExecutor pool;
  std::vector<gp::eaopt::Executor::Task> tasks;
  tasks.emplace_back([]() -> core::Result<void> { return {}; });
  // A thrown exception in a task must come back as an error carrying its message.
  tasks.emplace_back([]() -> core::Result<void> { throw std::runtime_error("boom"); });
  auto r = pool.RunAll(std::move(tasks));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "task failed: boom");
}

// A thread held to one processor evaluates on one task: a second thread
// there would only take turns with the first.
TEST(EaoptEvaluate, ThreadsFollowTheProcessorsTheProcessMayUse) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  gp::eaopt::ThreadExecutor pool;
  // The worker count follows the process's CPU affinity mask, not the machine's CPU count.
  EXPECT_EQ(pool.Concurrency(), static_cast<std::size_t>(CPU_COUNT(&before)));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(pool.Concurrency(), 1u);
  // With one allowed CPU, evaluation is split into a single chunk.
  EXPECT_EQ(gp::eaopt::EvalChunks(10, pool.Concurrency()).size(), 1u);
  // Restores the mask so later tests can use every allowed CPU again.
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
}

TEST(EaoptMinimize, HallOfFameImprovesMonotonicallyAndIsReproducible) {
  double previous = gp::eaopt::kInf;
  // Runs with the same seed share the same early generations, so a longer run's best can only
  // match or beat a shorter run's best.
  for (std::uint64_t gens = 1; gens <= 12; ++gens) {
    auto ga = gp::eaopt::NewGA(ToyConfig(2024, gens));
    ASSERT_TRUE(ga);
    ASSERT_TRUE(ga->Minimize(UniformPoints()));
    ASSERT_EQ(ga->HallOfFame.size(), 1u);
    const double best = ga->HallOfFame[0].Fitness;
    EXPECT_LE(best, previous) << "after " << gens << " generations";
    previous = best;
    EXPECT_EQ(ga->Generations, gens);
    ASSERT_EQ(ga->Populations.size(), 2u);
    for (const auto& pop : ga->Populations) {
      EXPECT_EQ(pop.Generations, gens);
      // Population IDs have 3 letters and hall-of-fame IDs have 6.
      EXPECT_EQ(pop.ID.size(), 3u);
      ASSERT_EQ(pop.Individuals.size(), 12u);
      for (std::size_t i = 1; i < pop.Individuals.size(); ++i) {
        // Each population is left sorted by fitness, best first.
        EXPECT_LE(pop.Individuals[i - 1].Fitness, pop.Individuals[i].Fitness);
      }
      // The hall of fame is never worse than what a population holds.
      EXPECT_LE(best, pop.Individuals[0].Fitness);
    }
    EXPECT_EQ(ga->HallOfFame[0].ID.size(), 6u);
  }
  // After 12 generations the best x is close to 3.
  EXPECT_LT(previous, 0.05);

  // Populations get generators of their own: their first draws differ.
  auto ga = gp::eaopt::NewGA(ToyConfig(2024, 1));
  ASSERT_TRUE(ga->Minimize(UniformPoints()));
  // Each population gets its own generator, so their first draws, and so their IDs, differ.
  EXPECT_NE(ga->Populations[0].ID, ga->Populations[1].ID);
  auto again = gp::eaopt::NewGA(ToyConfig(2024, 1));
  ASSERT_TRUE(again->Minimize(UniformPoints()));
  // The same seed must give the same best point.
  EXPECT_EQ(XOf(ga->HallOfFame[0]), XOf(again->HallOfFame[0]));
}

TEST(EaoptMinimize, UnchangedIndividualsAreNotEvaluatedAgain) {
  std::atomic<int> evals{0};
  auto config = ToyConfig(9, 5);
  // With no mutation, winners are clones that stay evaluated.
  config.Model = std::make_shared<ToyModel>(0.0);  // selection only
  auto ga = gp::eaopt::NewGA(config);
  ASSERT_TRUE(ga->Minimize(UniformPoints(&evals)));
  // Only the two initial populations of 12 are evaluated; none of the five generations adds an
  // evaluation.
  EXPECT_EQ(evals.load(), 2 * 12);
}

TEST(EaoptMinimize, ThreadedRunFindsTheMinimum) {
  auto config = ToyConfig(11, 25);
  config.NPops = 3;
  config.Executor = nullptr;  // threads
  auto ga = gp::eaopt::NewGA(config);
  ASSERT_TRUE(ga);
  ASSERT_TRUE(ga->Minimize(UniformPoints()));
  EXPECT_LT(ga->HallOfFame[0].Fitness, 0.05);
  // The run records a positive elapsed age.
  EXPECT_GT(ga->Age.count(), 0);
}

TEST(EaoptMinimize, EvaluationErrorAbortsTheRun) {
  auto ga = gp::eaopt::NewGA(ToyConfig(1, 3));
  int made = 0;
  // The fifth genome built is bad, so the failure comes while the initial populations are
  // evaluated.
  auto r = ga->Minimize([&](gp::eaopt::Rng&) { return std::make_unique<Point>(++made == 5 ? kBad : 1.0); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bad point");
  // No generation completed.
  EXPECT_EQ(ga->Generations, 0u);

  // A selection error inside breeding ends the generation with that error.
  auto config = ToyConfig(1, 3);
  // One individual cannot feed a two-contestant tournament, so breeding fails.
  config.PopSize = 1;
  auto small = gp::eaopt::NewGA(config);
  auto s = small->Minimize(UniformPoints());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message,
            "not enough individuals to select 1 with NContestants = 2, have 1 individuals and need at least 2");
}

// Breeds like ToyModel and raises a stop flag while breeding generation `at`.
class RaisingModel final : public gp::eaopt::Model {
 public:
  RaisingModel(core::StopToken stop, std::uint64_t at) : stop_(std::move(stop)), at_(at) {}
  core::Result<void> Apply(gp::eaopt::Population& pop) const override {
    // Generations counts completed generations, so the flag goes up while breeding generation at.
    // For at = 0 this never matches, and the test raises the flag before the run instead.
    if (pop.Generations + 1 == at_) stop_.Raise();
    return toy_.Apply(pop);
  }
  core::Result<void> Validate() const override { return toy_.Validate(); }

 private:
  core::StopToken stop_;
  std::uint64_t at_;
  ToyModel toy_;
};

// The stop flag ends the evolution between generations: the generation during
// which it was raised completes, no later one starts, and the hall of fame
// keeps the best found so far.
TEST(EaoptMinimize, StopFlagEndsTheRunBetweenGenerations) {
  for (const std::uint64_t at : {0, 1, 3}) {
    SCOPED_TRACE(at);
    auto config = ToyConfig(7, 10);
    config.Stop = core::StopToken::Manual();
    // A flag raised before Minimize allows no generation at all.
    if (at == 0) config.Stop.Raise();
    config.Model = std::make_shared<RaisingModel>(config.Stop, at);
    auto ga = gp::eaopt::NewGA(config);
    ASSERT_TRUE(ga);
    ASSERT_TRUE(ga->Minimize(UniformPoints()));
    // The generation in which the flag was raised completes, and no later one starts.
    EXPECT_EQ(ga->Generations, at);
    for (const auto& pop : ga->Populations) EXPECT_EQ(pop.Generations, at);
    ASSERT_TRUE(ga->HallOfFame[0].Genome);
    // Even with zero generations, the hall of fame holds an evaluated individual from the initial
    // populations.
    EXPECT_LT(ga->HallOfFame[0].Fitness, gp::eaopt::kInf);
  }
}

}  // namespace

