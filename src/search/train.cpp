/*
 * Trains the registry's model kinds at the same time, one thread each, and turns their outcomes
 * into candidates keyed by kind name. KindInputs gives every kind its own copy of the input, with
 * a generator split from the request's in registry order. TrainKinds makes these copies before any
 * thread starts, then runs each chosen kind on a jthread that writes only its own slot of a
 * results vector. Once all threads are joined, it builds the candidate map from those slots. The
 * optional board hears of each kind before the threads start and of each kind's end as it happens.
 */
#include "search/train.hpp"

#include <exception>
#include <thread>
#include <vector>

#include "core/background.hpp"
#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "engines/registry.hpp"

namespace search {

// One Split is taken per registry entry, in order, even for kinds that will not train, so a kind's
// generator depends only on its position and the request seed.
std::vector<engines::EngineInput> KindInputs(const engines::EngineInput& input) {
  const auto kinds = engines::Kinds();
  std::vector<engines::EngineInput> inputs;
  inputs.reserve(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    inputs.push_back(input);
    inputs.back().rng = input.rng.Split();
  }
  return inputs;
}

std::map<std::string, Candidate> TrainKinds(const engines::EngineInput& input, const std::string& topic,
                                            const std::function<void(const std::string&)>& send_log,
                                            TrainingBoard* board, const engines::KindChoice& choice) {
  // A kind trains only when it has a run function, is enabled and is included by choice.
  const auto trains = [&](const engines::Kind& k) { return k.run && engines::Enabled(k) && choice.Includes(k); };
  const auto kinds = engines::Kinds();
  std::vector<engines::EngineOutcome> results(kinds.size());
  // Split off before any task starts.
  std::vector<engines::EngineInput> inputs = KindInputs(input);
  // Every kind with a run function is registered on the board, with a flag telling whether it
  // trains; the recorder the board answers goes into that kind's input.
  if (board)
    for (size_t i = 0; i < kinds.size(); ++i)
      if (kinds[i].run) inputs[i].recorder = board->AddKind(kinds[i], trains(kinds[i]));
  {
    // Each jthread joins when this vector is destroyed at the end of the block, so results is
    // complete before it is read below; each task writes only results[i], so the tasks share no
    // slot and take no lock.
    std::vector<std::jthread> tasks;
    tasks.reserve(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (!trains(kinds[i])) continue;
      tasks.emplace_back([&, i] {
        // Trainings take seconds to hours; predictions and status probes answer in
        // microseconds and must not wait behind them for a core.
        core::LowerThreadPriority();
        const engines::Kind& k = kinds[i];
        engines::EngineOutcome r;
        // Exceptions from a kind become an ordinary failed outcome, so a kind that throws neither
        // ends its thread abnormally nor affects the other kinds.
        try {
          r = k.run(inputs[i]);
        } catch (const std::exception& e) {
          r = engines::RunFailed(std::string("unexpected failure: ") + e.what());
        } catch (...) {
          r = engines::RunFailed("unexpected failure");
        }
        // A failed outcome still carries mean and spread in its error, so every kind that trains
        // prints one line, whether it succeeded or failed.
        const double mean = r ? r->mapemean : r.error().mapemean;
        const double spread = r ? r->mapestd : r.error().mapestd;
        core::ConsoleRaw(core::FormatDefault(mean) + " " + core::FormatDefault(spread) + "\n");
        if (!r) {
          auto line = core::Err("Runallxp Skipping " + std::string(k.skipword) + " - " + r.error().message +
                                " for topicid=" + topic);
          if (send_log) send_log(line);
        }
        // The board hears only the failure flag, and it hears it before the outcome is stored in
        // results[i].
        if (board) board->KindEnded(k, !r);
        results[i] = std::move(r);
      });
    }
  }  // all tasks joined here

  std::map<std::string, Candidate> cand;
  for (size_t i = 0; i < kinds.size(); ++i) {
    // Kinds without a run function, or disabled, get no entry; enabled kinds outside choice and
    // kinds that failed both get an empty key with kNoModel as accuracy.
    if (!kinds[i].run || !engines::Enabled(kinds[i])) continue;
    if (!trains(kinds[i])) {
      cand[std::string(kinds[i].name)] = Candidate{"", "", engines::kNoModel};
      continue;
    }
    engines::EngineOutcome& r = results[i];
    cand[std::string(kinds[i].name)] =
        r ? Candidate{std::move(r->pkey), std::move(r->params), r->mape} : Candidate{"", "", engines::kNoModel};
  }
  return cand;
}

}  // namespace search
