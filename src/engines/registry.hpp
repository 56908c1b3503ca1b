#pragma once
// The model kinds built into this server, and the suffix orders by which each
// prediction path finds the kind of a stored model key.
#include <cstddef>
#include <span>
#include <string_view>

#include "engines/kind.hpp"

namespace engines {

// Every kind, in task start order of the search.
std::span<const Kind> Kinds();
// Whether a kind takes part in trainings: always, or for an opt-in kind when
// the comma-separated AVLO_EXTRAKINDS setting names its word.
bool Enabled(const Kind& kind);
// Whether the opt-in word is named in a AVLO_EXTRAKINDS text.
bool ExtraNamed(std::string_view setting, std::string_view word);
// The kind with this candidate name, or null.
const Kind* FindByName(std::string_view name);
// The kind whose suffix or second suffix is exactly this one, or null.
const Kind* FindBySuffix(std::string_view suffix);

// Each path keeps its own order and its own rule for a key that matches none:
//
// The search's held-back test rows. One input column: "_jsonlgr", "_jsonnn",
// "_jsonrdg", "_jsonlrg", and with no match the program kind. Several: "_jsonlgr",
// "_jsongb", "_jsongp", "_jsonnn", "_jsonrdg", "_jsonlrg", and with no match null
// (each row then repeats the previous prediction).
const Kind* ForTestRows(std::string_view modelkey, std::size_t ninputs);
// "/hyperpredict": "_jsongb", "_jsongp", "_jsonlgt", "_jsonlgr", "_jsonlrg",
// "_jsonnn", "_jsonrdg"; null with no match (the reply stays empty).
const Kind* ForHyperpredict(std::string_view modelkey);
// The input optimizer: "_jsongb", "_jsongp", "_jsonlgt", "_jsonlgr", "_jsonnn",
// "_jsonrdg", "_jsonlrg"; null with no match (every candidate scores -999).
const Kind* ForOptimizer(std::string_view modelkey);

}  // namespace engines
