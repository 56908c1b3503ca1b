#pragma once
// Trains every model kind of the registry on a task of its own and collects
// their candidates once all tasks have finished.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engines/kind.hpp"
#include "engines/registry.hpp"
#include "search/choose.hpp"
#include "search/leaderboard.hpp"

namespace search {

// The input of every kind of the registry, in registry order: the same data,
// and a generator of its own split off input's in that order. One request seed
// fixes every kind's draws however the tasks are scheduled.
std::vector<engines::EngineInput> KindInputs(const engines::EngineInput& input);

// One candidate per kind that trains, by candidate name. Each task prints its
// mean and spread accuracies; a kind that failed (one the stop flag of
// input.stop ended before a candidate finished among them) sends no key and
// scores as no usable model, and its "Skipping" ERROR line (naming topic) also
// goes to send_log. board, when given, hears of every kind's candidates and of
// its end. Only the kinds of choice train; the others score as no usable model
// without a line.
std::map<std::string, Candidate> TrainKinds(const engines::EngineInput& input, const std::string& topic,
                                            const std::function<void(const std::string&)>& send_log,
                                            TrainingBoard* board = nullptr, const engines::KindChoice& choice = {});

}  // namespace search
