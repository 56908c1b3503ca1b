#pragma once
// The search's choice among the candidates of the model kinds.
#include <functional>
#include <map>
#include <string>

#include "core/error.hpp"
#include "engines/kind.hpp"

namespace search {

// A candidate as the choice sees it; a kind that sent nothing counts 0.
struct Candidate {
  std::string pkey, params;
  double mape = 0;
};
struct Choice {
  const engines::Kind* kind = nullptr;  // the chosen kind (the program kind for the boosting entry)
  std::string display, pkey, params;
  double mape = 0;
};

// Chooses among "gb", "xp", "lingradient", "nn", "ridge" and "linreg", in this
// order on ties (the boosting entry always scores -99999), then applies the
// threshold and the format-type rule. Errors are the run's failure texts;
// send_log carries the no-model warning to the log topic.
core::Result<Choice> ChooseModel(std::map<std::string, Candidate> cand, double threshold,
                                 const std::string& formattype,
                                 const std::function<void(const std::string&)>& send_log = {});

}  // namespace search
