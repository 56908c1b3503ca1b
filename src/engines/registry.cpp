// The model kinds built into this server. Adding a kind: include its header and
// add one line to kKinds (task start order), then place its suffix in the
// orders below where it belongs.
#include "engines/registry.hpp"

#include <algorithm>
#include <string>

#include "core/console.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "engines/boosted/boosted.hpp"
#include "engines/gradient/lineargradient.hpp"
#include "engines/linear/linear.hpp"
#include "engines/logistic/logisticregression.hpp"
#include "engines/neural/neuralavlo.hpp"
#include "engines/program/program.hpp"
#include "engines/ridge/ridge.hpp"

namespace engines {

namespace {

// The kinds in task start order of the search. A null run marks a kind the search never trains
// (lgt, xgc), so PathKinds(false) leaves it out, while classifier = true puts it on the classify
// path. A non-empty extra makes the kind opt-in through AVLO_EXTRAKINDS; "xp" is the only kind
// with a second suffix, so both "_jsongp" and "_jsongb" keys resolve to it.
const Kind kKinds[] = {
    {.name = "linreg",
     .suffix = "_jsonlrg",
     .suffix2 = "",
     .display = "Linear Regression",
     .display2 = "",
     .classifier = false,
     .column_form = false,
     .constant_term = true,
     .skipword = "linearregression",
     .predict_error = "hyperpredict Linear regression predict error - ",
     .plain_error_line = false,
     .run = &linearregression::Run,
     .predict = &linearregression::PredictHyper,
     .extra = "",
     .predict_batch = &linearregression::PredictHyperBatch},
    {.name = "lingradient",
     .suffix = "_jsonlgr",
     .suffix2 = "",
     .display = "Linear Gradient",
     .display2 = "",
     .classifier = false,
     .column_form = false,
     .constant_term = false,
     .skipword = "lineargradient",
     .predict_error = "hyperpredict LGRP predict error - ",
     .plain_error_line = false,
     .run = &lineargradient::Run,
     .predict = &avlolinear::PredictHyper,
     .extra = "",
     .predict_batch = &avlolinear::PredictHyperBatch},
    {.name = "nn",
     .suffix = "_jsonnn",
     .suffix2 = "",
     .display = "Neural Networks",
     .display2 = "",
     .classifier = false,
     .column_form = false,
     .constant_term = false,
     .skipword = "Neural networks",
     .predict_error = "hyperpredict Neural Net predict error - ",
     .plain_error_line = true,
     .run = &neuralavlo::Run,
     .predict = &neuralavlo::PredictHyper,
     .extra = "",
     .predict_batch = &neuralavlo::PredictHyperBatch},
    {.name = "xp",
     .suffix = "_jsongp",
     .suffix2 = "_jsongb",
     .display = "Gradient Program",
     .display2 = "Gradient Boosting",
     .classifier = false,
     .column_form = true,
     .constant_term = false,
     .skipword = "XGP",
     .predict_error = "hyperpredict Predict error - ",
     .plain_error_line = false,
     .run = &xgp::Run,
     .predict = &xgp::Predict,
     .extra = "",
     .predict_batch = &xgp::PredictBatch},
    {.name = "ridge",
     .suffix = "_jsonrdg",
     .suffix2 = "",
     .display = "Ridge Regression",
     .display2 = "",
     .classifier = false,
     .column_form = false,
     .constant_term = false,
     .skipword = "Ridge Regressions",
     .predict_error = "hyperpredict Ridge regression predict error - ",
     .plain_error_line = false,
     .run = &ridgereg::Run,
     .predict = &ridgereg::PredictHyper,
     .extra = "",
     .predict_batch = &ridgereg::PredictHyperBatch},
    // The classifier answers predictions here; "/training?classify=1" trains it.
    {.name = "lgt",
     .suffix = "_jsonlgt",
     .suffix2 = "",
     .display = "Logistic Regression",
     .display2 = "",
     .classifier = true,
     .column_form = false,
     .constant_term = true,
     .skipword = "logisticregression",
     .predict_error = "hyperpredict LogisticPredict error - ",
     .plain_error_line = false,
     .run = nullptr,
     .predict = &logisticregression::Predict,
     .extra = "",
     .predict_batch = nullptr},
    // Opt-in kinds (AVLO_EXTRAKINDS): boosted trees for the search, and their
    // classifier, which "/training?classify=1" trains beside the logistic kind.
    {.name = "xgb",
     .suffix = "_jsonxgb",
     .suffix2 = "",
     .display = "Boosted Trees",
     .display2 = "",
     .classifier = false,
     .column_form = false,
     .constant_term = false,
     .skipword = "boostedtrees",
     .predict_error = "hyperpredict Boosted trees predict error - ",
     .plain_error_line = false,
     .run = &boosted::Run,
     .predict = &boosted::PredictEngine,
     .extra = "xgboost",
     .predict_batch = &boosted::PredictBatchEngine},
    {.name = "xgc",
     .suffix = "_jsonxgc",
     .suffix2 = "",
     .display = "Boosted Trees",
     .display2 = "",
     .classifier = true,
     .column_form = false,
     .constant_term = false,
     .skipword = "boostedtrees",
     .predict_error = "hyperpredict Boosted trees predict error - ",
     .plain_error_line = false,
     .run = nullptr,
     .predict = &boosted::PredictClassEngine,
     .extra = "xgboost",
     .predict_batch = &boosted::PredictClassBatchEngine},
};

// The search's test-row orders, "/hyperpredict"'s and the optimizer's.
// The opt-in suffixes come last everywhere, so a key that holds one of the
// built-in suffixes is read as it always was.
constexpr std::string_view kTestRowsOneInput[] = {"_jsonlgr", "_jsonnn", "_jsonrdg", "_jsonlrg", "_jsonxgb"};
// FirstMatch takes the first entry found anywhere in the key, so order decides when a key holds
// several suffixes. The two program suffixes appear only in the several-input list; with one
// input, a "_jsongp" key matches nothing and falls back to "xp" in ForTestRows.
constexpr std::string_view kTestRowsManyInputs[] = {"_jsonlgr", "_jsongb", "_jsongp", "_jsonnn", "_jsonrdg",
                                                    "_jsonlrg", "_jsonxgb"};
// Unlike the test-row orders, these two also list the classifier suffixes "_jsonlgt" and
// "_jsonxgc", so stored classifiers answer here.
constexpr std::string_view kHyperpredict[] = {"_jsongb", "_jsongp", "_jsonlgt", "_jsonlgr", "_jsonlrg",
                                              "_jsonnn", "_jsonrdg", "_jsonxgb", "_jsonxgc"};
constexpr std::string_view kOptimizer[] = {"_jsongb", "_jsongp", "_jsonlgt", "_jsonlgr", "_jsonnn",
                                           "_jsonrdg", "_jsonlrg", "_jsonxgb", "_jsonxgc"};

// The kind of the first suffix in order that occurs in the model key, or null.
const Kind* FirstMatch(std::string_view modelkey, std::span<const std::string_view> order) {
  // Substring search, not a suffix test: "a_jsonnn_b" matches "_jsonnn". Every suffix in the
  // orders above exists in kKinds, so a hit always yields a kind. Whether that kind is enabled is
  // not checked, so an "_jsonxgb" key resolves even when AVLO_EXTRAKINDS leaves the kind out.
  for (std::string_view suffix : order)
    if (modelkey.find(suffix) != std::string_view::npos) return FindBySuffix(suffix);
  return nullptr;
}

}  // namespace

// The span views the static array, so its Kind pointers stay valid and can be compared by
// identity, as KindChoice does.
std::span<const Kind> Kinds() { return kKinds; }

// Each comma-separated part is trimmed and compared exactly: "foo, xgboost" names "xgboost", but
// "xgboosted" does not.
bool ExtraNamed(std::string_view setting, std::string_view word) {
  for (std::string_view part : core::Split(setting, ','))
    if (core::Trim(part) == word) return true;
  return false;
}

bool Enabled(const Kind& kind) {
  // The environment is read on every call, so a changed AVLO_EXTRAKINDS takes effect at the next
  // check.
  return kind.extra.empty() || ExtraNamed(core::GetEnv("AVLO_EXTRAKINDS"), kind.extra);
}

bool KindChoice::Includes(const Kind& kind) const {
  // Matching is by pointer into kKinds, never by name; an empty list means no narrowing.
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), &kind) != kinds.end();
}

std::vector<const Kind*> PathKinds(bool classify) {
  std::vector<const Kind*> out;
  for (const auto& k : kKinds)
    if (classify ? k.classifier : k.run != nullptr) out.push_back(&k);
  return out;
}

core::Result<KindChoice> ParseKinds(std::string_view text, bool classify) {
  const std::vector<const Kind*> path = PathKinds(classify);
  // Built only when an error is reported; lists every kind of the path, enabled or not, noting the
  // opt-in word where one is needed.
  auto known = [&] {
    std::string names;
    for (const Kind* k : path) {
      if (!names.empty()) names += ", ";
      names += std::string(k->name);
      if (!k->extra.empty()) names += " (with AVLO_EXTRAKINDS=" + std::string(k->extra) + ")";
    }
    return names;
  };
  const char* what = classify ? "with classify=1" : "without classify=1";
  KindChoice choice;
  for (std::string_view part : core::Split(text, ',')) {
    const std::string_view name = core::Trim(part);
    if (name.empty()) continue;
    const Kind* kind = FindByName(name);
    // An unknown name and a known name of the other path get different reasons. For example, "lgt"
    // without classify exists but is not in the path, so the message says it is not a kind that
    // training trains.
    if (!kind || std::find(path.begin(), path.end(), kind) == path.end()) {
      const std::string why = kind ? "is not a kind a training " + std::string(what) + " trains"
                                   : "is not a model kind";
      return core::Fail("kinds: \"" + std::string(name) + "\" " + why + "; the kinds " + what + " are " + known());
    }
    // Disabled opt-in kinds are refused outright, never dropped silently.
    if (!Enabled(*kind))
      return core::Fail("kinds: \"" + std::string(name) + "\" trains only when AVLO_EXTRAKINDS names " +
                        std::string(kind->extra));
    // Keeps first-seen order: "nn, ridge, nn" gives nn then ridge.
    if (std::find(choice.kinds.begin(), choice.kinds.end(), kind) == choice.kinds.end()) choice.kinds.push_back(kind);
  }
  return choice;
}

// Unlike ParseKinds, nothing here fails. Unknown, other-path and disabled names are skipped
// silently, and the result follows registry order, not the setting's order.
KindChoice KindsSetting(bool classify) {
  const std::string setting = core::GetEnv("AVLO_KINDS");
  KindChoice choice;
  for (const Kind* k : PathKinds(classify))
    if (Enabled(*k) && ExtraNamed(setting, k->name)) choice.kinds.push_back(k);
  return choice;
}

// Warns only about names that are no kind at all. A classifier name or a disabled opt-in name
// passes without a line, since each path filters it on its own.
void CheckKindsSetting() {
  const std::string setting = core::GetEnv("AVLO_KINDS");
  for (std::string_view part : core::Split(setting, ',')) {
    const std::string_view name = core::Trim(part);
    if (!name.empty() && !FindByName(name))
      core::Warn("main - AVLO_KINDS names \"" + std::string(name) + "\", which is not a model kind; it is ignored");
  }
}

const Kind* FindByName(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

const Kind* FindBySuffix(std::string_view suffix) {
  for (const auto& k : kKinds)
    if (k.suffix == suffix || (!k.suffix2.empty() && k.suffix2 == suffix)) return &k;
  return nullptr;
}

const Kind* ForTestRows(std::string_view modelkey, std::size_t ninputs) {
  if (ninputs == 1) {
    // A one-input key without any listed suffix still gets the program kind rather than null.
    const Kind* k = FirstMatch(modelkey, kTestRowsOneInput);
    return k ? k : FindByName("xp");
  }
  return FirstMatch(modelkey, kTestRowsManyInputs);
}

const Kind* ForHyperpredict(std::string_view modelkey) { return FirstMatch(modelkey, kHyperpredict); }

const Kind* ForOptimizer(std::string_view modelkey) { return FirstMatch(modelkey, kOptimizer); }

}  // namespace engines
