#pragma once
// The model kinds built into this server, and the suffix orders by which each
// prediction path finds the kind of a stored model key.
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/kind.hpp"

namespace engines {

// Every kind, in task start order of the search.
std::span<const Kind> Kinds();
// Whether a kind takes part in trainings: always, or for an opt-in kind when
// the comma-separated AVLO_EXTRAKINDS setting names its word.
bool Enabled(const Kind& kind);
// Whether the opt-in word is named in a AVLO_EXTRAKINDS text.
bool ExtraNamed(std::string_view setting, std::string_view word);
// The kinds one training runs, chosen by candidate name: the request key
// "kinds", or the setting AVLO_KINDS. The regression search runs the kinds
// with a run function, the classifier path ("classify=1") the classifier kinds.
struct KindChoice {
  std::vector<const Kind*> kinds;  // empty: every enabled kind of the path
  bool Includes(const Kind& kind) const;
};
// The kinds a path trains from, in registry order (enabled or not).
std::vector<const Kind*> PathKinds(bool classify);
// Reads a comma-separated list of candidate names for one path. Blanks around
// a name and empty names are ignored, a repeated name counts once, a text
// without names chooses every kind. A name that is no kind of the path (a
// classifier name without classify, a regression name with it, an unknown
// one) or an opt-in kind AVLO_EXTRAKINDS leaves out is an error naming it and
// the names the path knows.
core::Result<KindChoice> ParseKinds(std::string_view text, bool classify);
// A path's default choice from AVLO_KINDS: the names of the path's enabled
// kinds the setting holds; every kind when it holds none of them.
KindChoice KindsSetting(bool classify);
// Start-up check of AVLO_KINDS: one WARN line per name that is no kind at all.
void CheckKindsSetting();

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
