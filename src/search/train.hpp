#pragma once
// Trains every model kind of the registry on a task of its own and collects
// their candidates once all tasks have finished.
#include <functional>
#include <map>
#include <string>

#include "engines/kind.hpp"
#include "search/choose.hpp"

namespace xgp {

// One candidate per kind that trains, by candidate name. Each task prints its
// mean and spread accuracies; a kind that failed keeps its key and parameters
// but scores as no usable model, and its "Skipping" ERROR line (naming
// topic) also goes to send_log.
std::map<std::string, Candidate> TrainKinds(const engines::EngineInput& input, const std::string& topic,
                                            const std::function<void(const std::string&)>& send_log);

}  // namespace xgp
