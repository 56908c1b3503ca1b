#include "search/choose.hpp"

#include <span>
#include <string_view>

#include "core/console.hpp"
#include "core/numfmt.hpp"
#include "engines/program/program.hpp"
#include "engines/registry.hpp"

namespace search {

namespace {

// Candidate names in choice order. "gb" is the boosting entry of the program
// kind: it records a key if one arrives but always scores -99999.
constexpr std::string_view kChoiceOrder[] = {"gb", "xp", "lingradient", "nn", "ridge", "linreg"};
constexpr std::string_view kBoosting = "gb";

// The kind behind a candidate name: the boosting entry belongs to the kind
// whose second suffix it is.
const engines::Kind* KindOf(std::string_view name) {
  return name == kBoosting ? engines::FindBySuffix(engines::xgp::kBoostingSuffix) : engines::FindByName(name);
}

// A candidate of an opt-in kind (only present when that kind trained).
bool IsExtra(std::string_view name) {
  const engines::Kind* k = engines::FindByName(name);
  return k && !k->extra.empty();
}

std::string DisplayName(std::string_view name) {
  const engines::Kind* k = KindOf(name);
  if (!k) return std::string(name);
  return std::string(name == kBoosting ? k->display2 : k->display);
}

}  // namespace

core::Result<Choice> ChooseModel(std::map<std::string, Candidate> cand, double threshold,
                                 const std::string& formattype,
                                 const std::function<void(const std::string&)>& send_log) {
  for (std::string_view n : kChoiceOrder) cand.try_emplace(std::string(n));
  cand[std::string(kBoosting)].mape = engines::kBad99;

  bool all_bad = true;
  for (std::string_view n : kChoiceOrder)
    if (cand[std::string(n)].mape != engines::kBad99) all_bad = false;
  for (const auto& [name, c] : cand)
    if (IsExtra(name) && c.mape != engines::kBad99) all_bad = false;
  if (all_bad) {
    auto line = core::Warn("Runallxp No Model Found - you may want to reduce the Model Search Tuner and try again");
    if (send_log) send_log(line);
    return core::Fail("No Model Found.");
  }

  auto make = [&](std::string_view name) {
    const Candidate& c = cand[std::string(name)];
    return Choice{KindOf(name), DisplayName(name), c.pkey, c.params, c.mape};
  };
  // The boosting entry against the program, then each later kind only when strictly better.
  Choice best = cand["gb"].mape > cand["xp"].mape ? make("gb") : make("xp");
  for (std::string_view n : std::span(kChoiceOrder).subspan(2))
    if (cand[std::string(n)].mape > best.mape) best = make(n);
  // Opt-in kinds that trained come last: they win only when strictly better.
  for (const auto& [name, c] : cand)
    if (IsExtra(name) && c.mape > best.mape) best = make(name);

  if (threshold > best.mape) {
    const std::string m = "Prediction Accuracy of Model=" + core::FormatFixed(best.mape, 2) +
                          ", Threshold Accuracy=" + core::FormatFixed(threshold, 2);
    core::Warn("Runall Prediction Accuracy below threshold skipping model: " + m);
    return core::Fail("Prediction Accuracy below threshold skipping model: " + m);
  }
  if (!formattype.empty()) best = make("linreg");
  if (best.mape == engines::kMissingModel || best.mape == engines::kBad99)
    return core::Fail("No Model Found. Try adjusting the modeltuner or wait for more data.");
  return best;
}

}  // namespace search
