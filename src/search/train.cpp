#include "search/train.hpp"

#include <exception>
#include <thread>
#include <vector>

#include "core/background.hpp"
#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "engines/registry.hpp"

namespace xgp {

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
                                            const std::function<void(const std::string&)>& send_log) {
  const auto kinds = engines::Kinds();
  std::vector<engines::EngineResult> results(kinds.size());
  // Split off before any task starts.
  const std::vector<engines::EngineInput> inputs = KindInputs(input);
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
      if (!kinds[i].run || !engines::Enabled(kinds[i])) continue;
      tasks.emplace_back([&, i] {
        // Trainings take seconds to hours; predictions and status probes answer in
        // microseconds and must not wait behind them for a core.
        core::LowerThreadPriority();
        const engines::Kind& k = kinds[i];
        engines::EngineResult r;
        try {
          r = k.run(inputs[i]);
        } catch (const std::exception& e) {
          r = engines::EngineResult{};
          r.error = std::string("unexpected failure: ") + e.what();
        } catch (...) {
          r = engines::EngineResult{};
          r.error = "unexpected failure";
        }
        core::ConsoleRaw(core::FormatDefault(r.mapemean) + " " + core::FormatDefault(r.mapestd) + "\n");
        if (r.error) {
          auto line = core::Err("Runallxp Skipping " + std::string(k.skipword) + " - " + *r.error +
                                " for topicid=" + topic);
          if (send_log) send_log(line);
        }
        results[i] = std::move(r);
      });
    }
  }  // all tasks joined here

  std::map<std::string, Candidate> cand;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (!kinds[i].run || !engines::Enabled(kinds[i])) continue;
    engines::EngineResult& r = results[i];
    cand[std::string(kinds[i].name)] =
        Candidate{std::move(r.pkey), std::move(r.params), r.error ? engines::kNoModel : r.mape};
  }
  return cand;
}

}  // namespace xgp
