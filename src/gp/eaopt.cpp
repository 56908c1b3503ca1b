#include "gp/eaopt.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <functional>
#include <thread>

#include <sched.h>

#include <fmt/format.h>

#include "core/console.hpp"

namespace gp::eaopt {

std::string RandString(std::size_t n, Rng& rng) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  constexpr std::uint64_t kBits = 6;
  constexpr std::uint64_t kMask = (1u << kBits) - 1;
  constexpr int kPerDraw = 63 / kBits;
  std::string out(n, ' ');
  std::uint64_t cache = static_cast<std::uint64_t>(rng.Int63());
  int remain = kPerDraw;
  for (std::size_t i = 0; i < n;) {
    if (remain == 0) {
      cache = static_cast<std::uint64_t>(rng.Int63());
      remain = kPerDraw;
    }
    const std::uint64_t idx = cache & kMask;
    if (idx < sizeof(kLetters) - 1) out[i++] = kLetters[idx];
    cache >>= kBits;
    --remain;
  }
  return out;
}

// ---- executors ----

namespace {

// Runs one task; an escaping exception becomes its error.
core::Result<void> Guarded(const Executor::Task& task) {
  try {
    return task();
  } catch (const std::exception& e) {
    return core::Fail(fmt::format("task failed: {}", e.what()));
  } catch (...) {
    return core::Fail("task failed");
  }
}

core::Result<void> FirstError(std::vector<core::Result<void>>& results) {
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

}  // namespace

std::size_t ThreadExecutor::Concurrency() const {
  // The processors this process may run on: a process held to one core
  // (taskset, a container's CPU set) gains nothing from a second thread.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    const int n = CPU_COUNT(&allowed);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

core::Result<void> ThreadExecutor::RunAll(std::vector<Task> tasks) {
  std::vector<core::Result<void>> results(tasks.size());
  if (tasks.size() == 1) {
    results[0] = Guarded(tasks[0]);
    return FirstError(results);
  }
  // The calling thread runs the last task itself instead of waiting idle.
  std::vector<std::thread> threads;
  threads.reserve(tasks.size() - 1);
  for (std::size_t i = 0; i + 1 < tasks.size(); ++i) {
    try {
      threads.emplace_back([&, i] { results[i] = Guarded(tasks[i]); });
    } catch (const std::system_error&) {
      // No thread to be had: run the task here.
      results[i] = Guarded(tasks[i]);
    }
  }
  if (!tasks.empty()) results.back() = Guarded(tasks.back());
  for (auto& t : threads) t.join();
  return FirstError(results);
}

core::Result<void> InlineExecutor::RunAll(std::vector<Task> tasks) {
  std::vector<core::Result<void>> results;
  results.reserve(tasks.size());
  for (const auto& t : tasks) results.push_back(Guarded(t));
  return FirstError(results);
}

// ---- individuals ----

Individual Individual::Clone(Rng& rng) const {
  Individual c;
  c.Genome = Genome ? Genome->Clone() : nullptr;
  c.Fitness = Fitness;
  c.Evaluated = Evaluated;
  c.ID = RandString(6, rng);
  return c;
}

core::Result<void> Individual::Evaluate() {
  if (Evaluated) return {};
  if (!Genome) return core::Fail("individual has no genome to evaluate");
  auto f = Genome->Evaluate();
  if (!f) return std::unexpected(f.error());
  Fitness = *f;
  Evaluated = true;
  return {};
}

Individual NewIndividual(std::unique_ptr<Genome> genome, Rng& rng) {
  Individual ind;
  ind.Genome = std::move(genome);
  ind.ID = RandString(6, rng);
  return ind;
}

std::vector<std::pair<std::size_t, std::size_t>> EvalChunks(std::size_t count, std::size_t workers) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  if (count == 0) return runs;
  if (workers == 0) workers = 1;
  const std::size_t chunk = (count + workers - 1) / workers;
  for (std::size_t begin = 0; begin < count; begin += chunk) runs.emplace_back(begin, std::min(count, begin + chunk));
  return runs;
}

namespace {

core::Result<void> EvaluateRun(Individuals& individuals, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    if (auto r = individuals[i].Evaluate(); !r) return r;
  }
  return {};
}

}  // namespace

core::Result<void> Evaluate(Individuals& individuals, bool parallel, Executor& executor) {
  if (!parallel) return EvaluateRun(individuals, 0, individuals.size());
  std::vector<Executor::Task> tasks;
  for (const auto& [begin, end] : EvalChunks(individuals.size(), executor.Concurrency())) {
    tasks.emplace_back([&individuals, begin, end] { return EvaluateRun(individuals, begin, end); });
  }
  if (tasks.empty()) return {};
  return executor.RunAll(std::move(tasks));
}

void SortByFitness(Individuals& individuals) {
  // The order is found on (fitness, position) pairs and the individuals are
  // moved once, through buffers the thread keeps: no allocation per
  // generation and no shuffling of whole individuals while sorting.
  struct Entry {
    double fitness;
    std::size_t at;
  };
  thread_local std::vector<Entry> order;
  thread_local Individuals moved;
  order.clear();
  for (std::size_t i = 0; i < individuals.size(); ++i) order.push_back({individuals[i].Fitness, i});
  // Ties (NaN with NaN included) keep their order through the position,
  // so an in-place sort is as stable as a stable one.
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    const bool an = std::isnan(a.fitness), bn = std::isnan(b.fitness);
    if (an != bn) return bn;
    if (!an && a.fitness != b.fitness) return a.fitness < b.fitness;
    return a.at < b.at;
  });
  moved.clear();
  for (const Entry& e : order) moved.push_back(std::move(individuals[e.at]));
  individuals.swap(moved);
  moved.clear();
}

Individuals Clone(const Individuals& individuals, Rng& rng) {
  Individuals out;
  out.reserve(individuals.size());
  for (const auto& ind : individuals) out.push_back(ind.Clone(rng));
  return out;
}

// ---- selection ----

namespace {

// Uniform in [0, n), n > 0, by multiplying a 64-bit draw with n and keeping
// the high half (rejecting the few low halves that would favour some values):
// exactly uniform, and a division only on the rare rejection path.
std::size_t Below(std::size_t n, Rng& rng) {
  const std::uint64_t bound = n;
  unsigned __int128 m = static_cast<unsigned __int128>(rng()) * bound;
  auto low = static_cast<std::uint64_t>(m);
  if (low < bound) {
    const std::uint64_t threshold = -bound % bound;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(rng()) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::size_t>(m >> 64);
}

}  // namespace

void SamplePositions(std::size_t length, std::size_t k, Rng& rng, std::vector<std::size_t>& out) {
  out.resize(k);
  for (std::size_t j = 0; j < k; ++j) out[j] = j;
  if (k == 0 || length <= k) return;
  // Seen from the end, plain reservoir sampling is this: the largest
  // position that ends in the reservoir is the largest member of a uniform
  // k-subset of 0 .. length-1, the next one the second largest, and so on;
  // each takes a uniformly chosen slot among those no larger position took,
  // and members below k leave their slots to the first positions. So one
  // uniform subset (Floyd's method, k draws) and one slot draw per member
  // at or beyond k give the reservoir's distribution, order included.
  thread_local std::vector<std::size_t> subset;
  thread_local std::vector<std::size_t> open;
  subset.clear();
  for (std::size_t j = length - k; j < length; ++j) {
    const std::size_t t = Below(j + 1, rng);
    const bool taken = std::find(subset.begin(), subset.end(), t) != subset.end();
    subset.push_back(taken ? j : t);
  }
  std::sort(subset.begin(), subset.end(), std::greater<>());
  open.resize(k);
  for (std::size_t j = 0; j < k; ++j) open[j] = j;
  for (const std::size_t pos : subset) {
    if (pos < k) break;
    const std::size_t pick = Below(open.size(), rng);
    out[open[pick]] = pos;
    open[pick] = open.back();
    open.pop_back();
  }
}

core::Result<std::vector<std::size_t>> SampleInts(const std::vector<std::size_t>& list, std::uint64_t k,
                                                  Rng& rng) {
  if (list.size() < k) {
    return core::Fail(fmt::format("cannot sample {} elements from array of length {}", k, list.size()));
  }
  std::vector<std::size_t> out;
  SamplePositions(list.size(), k, rng, out);
  for (std::size_t& p : out) p = list[p];
  return out;
}

core::Result<void> SelTournament::Validate() const {
  if (NContestants == 0) return core::Fail("NContestants should be higher than 0");
  return {};
}

namespace {

// The best of the drawn contestants; the first drawn wins ties.
core::Result<std::size_t> Contest(const std::vector<std::size_t>& drawn, Individuals& individuals) {
  std::size_t winner = drawn[0];
  if (auto r = individuals[winner].Evaluate(); !r) return std::unexpected(r.error());
  for (const std::size_t pos : drawn) {
    // A failing contestant keeps its fitness and can still lose; it is reported.
    if (auto r = individuals[pos].Evaluate(); !r)
      core::Err("SelTournament - a contestant cannot be evaluated: " + r.error().message);
    if (individuals[winner].Fitness > individuals[pos].Fitness) winner = pos;
  }
  return winner;
}

}  // namespace

core::Result<void> SelTournament::Check(std::uint64_t n, std::uint64_t m) const {
  // With no contestants there is no tournament to hold.
  if (auto v = Validate(); !v) return v;
  const std::uint64_t c = NContestants;
  if (m < n || m - n < c - 1) {
    return core::Fail(fmt::format(
        "not enough individuals to select {} with NContestants = {}, have {} individuals and need at least {}", n, c,
        m, c + n - 1));
  }
  return {};
}

core::Result<std::size_t> SelTournament::Winner(Individuals& individuals, Rng& rng) const {
  if (auto v = Check(1, individuals.size()); !v) return std::unexpected(v.error());
  thread_local std::vector<std::size_t> drawn;
  SamplePositions(individuals.size(), NContestants, rng, drawn);
  return Contest(drawn, individuals);
}

core::Result<Selection> SelTournament::Apply(std::uint64_t n, Individuals& individuals, Rng& rng) const {
  if (auto v = Check(n, individuals.size()); !v) return std::unexpected(v.error());
  const std::uint64_t m = individuals.size();
  // Positions not selected yet, in order. A single winner draws straight
  // from 0 .. m-1 without building the list.
  std::vector<std::size_t> free;
  if (n > 1) {
    free.resize(m);
    for (std::size_t i = 0; i < m; ++i) free[i] = i;
  }
  Selection sel;
  sel.Indexes.reserve(n);
  thread_local std::vector<std::size_t> drawn;
  for (std::uint64_t w = 0; w < n; ++w) {
    SamplePositions(n > 1 ? free.size() : m, NContestants, rng, drawn);
    if (n > 1) {
      for (std::size_t& p : drawn) p = free[p];
    }
    auto winner = Contest(drawn, individuals);
    if (!winner) return std::unexpected(winner.error());
    sel.Indexes.push_back(*winner);
    if (n > 1) free.erase(std::find(free.begin(), free.end(), *winner));
  }
  sel.Winners.reserve(n);
  for (const std::size_t pos : sel.Indexes) sel.Winners.push_back(individuals[pos].Clone(rng));
  return sel;
}

// ---- hall of fame ----

void UpdateHallOfFame(Individuals& hall, const Individuals& sorted, Rng& rng) {
  const std::size_t k = hall.size();
  const std::size_t take = std::min(k, sorted.size());
  for (std::size_t x = 0; x < take; ++x) {
    const double f = sorted[x].Fitness;
    const auto at = std::upper_bound(hall.begin(), hall.end(), f,
                                     [](double v, const Individual& h) { return v < h.Fitness; });
    const std::size_t i = static_cast<std::size_t>(at - hall.begin());
    if (i >= k) continue;
    std::move_backward(hall.begin() + static_cast<std::ptrdiff_t>(i), hall.end() - 1, hall.end());
    hall[i] = sorted[x].Clone(rng);
  }
}

// ---- driver ----

core::Result<GA> NewGA(GAConfig config) {
  if (config.NPops == 0) return core::Fail("NPops has to be strictly higher than 0");
  if (config.PopSize == 0) return core::Fail("PopSize has to be strictly higher than 0");
  if (config.NGenerations == 0) return core::Fail("NGenerations has to be strictly higher than 0");
  if (config.HofSize == 0) return core::Fail("HofSize has to be strictly higher than 0");
  if (!config.Model) return core::Fail("model has to be provided");
  if (auto v = config.Model->Validate(); !v) return std::unexpected(v.error());
  if (!config.RNG) config.RNG.emplace();
  if (!config.Executor) config.Executor = std::make_shared<ThreadExecutor>();
  GA ga;
  ga.Config = std::move(config);
  return ga;
}

core::Result<void> GA::Minimize(const GenomeFactory& newGenome) {
  // A GA not made by NewGA still gets a generator and an executor.
  if (!Config.RNG) Config.RNG.emplace();
  if (!Config.Executor) Config.Executor = std::make_shared<ThreadExecutor>();
  if (!Config.Model) return core::Fail("model has to be provided");
  Rng& rng = *Config.RNG;
  Executor& executor = *Config.Executor;

  Age = std::chrono::nanoseconds{0};
  Generations = 0;
  Populations.clear();
  HallOfFame.clear();

  Populations.reserve(Config.NPops);
  for (std::uint64_t p = 0; p < Config.NPops; ++p) {
    Population pop;
    pop.RNG = Rng(static_cast<std::uint64_t>(rng.Int63()));
    pop.Individuals.reserve(Config.PopSize);
    for (std::uint64_t i = 0; i < Config.PopSize; ++i) {
      pop.Individuals.push_back(NewIndividual(newGenome(pop.RNG), pop.RNG));
    }
    pop.ID = RandString(3, pop.RNG);
    Populations.push_back(std::move(pop));
    Population& added = Populations.back();
    if (auto r = Evaluate(added.Individuals, Config.ParallelEval, executor); !r) return r;
    SortByFitness(added.Individuals);
  }

  HallOfFame.resize(Config.HofSize);
  for (auto& pop : Populations) UpdateHallOfFame(HallOfFame, pop.Individuals, pop.RNG);

  for (std::uint64_t g = 0; g < Config.NGenerations; ++g) {
    if (Config.Stop.Stopped()) break;
    const auto start = std::chrono::steady_clock::now();
    ++Generations;
    std::vector<Executor::Task> tasks;
    tasks.reserve(Populations.size());
    for (auto& pop : Populations) {
      tasks.emplace_back([this, &pop, &executor, start]() -> core::Result<void> {
        if (auto r = Config.Model->Apply(pop); !r) return r;
        if (auto r = Evaluate(pop.Individuals, Config.ParallelEval, executor); !r) return r;
        SortByFitness(pop.Individuals);
        pop.Age += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        ++pop.Generations;
        return {};
      });
    }
    if (auto r = executor.RunAll(std::move(tasks)); !r) return r;
    for (auto& pop : Populations) UpdateHallOfFame(HallOfFame, pop.Individuals, pop.RNG);
    Age += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  }
  return {};
}

}  // namespace gp::eaopt
