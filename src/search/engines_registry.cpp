// The model kinds built into this server. Adding a kind: include its header and
// add one line to kKinds (task start order), or set its classifier entry below.
#include <algorithm>
#include <array>

#include "engines/gradient/lineargradient.hpp"
#include "engines/linear/linear.hpp"
#include "engines/logistic/logisticregression.hpp"
#include "engines/neural/neuralavlo.hpp"
#include "engines/ridge/ridge.hpp"
#include "gp/engine.hpp"
#include "search/engine.hpp"

namespace xgp {

namespace {

// Kinds in task start order; an entry with a null run, as for "lgt", serves predictions but takes
// no part in the search.
const EngineKind kKinds[] = {
    {.name = "linreg",
     .suffix = "_jsonlrg",
     .suffix2 = "",
     .display = "Linear Regression",
     .skipword = "linearregression",
     .predict_error = "hyperpredict Linear regression predict error - ",
     .plain_error_line = false,
     .run = &linearregression::RunEngine,
     .predict = &linearregression::PredictEngine},
    {.name = "lingradient",
     .suffix = "_jsonlgr",
     .suffix2 = "",
     .display = "Linear Gradient",
     .skipword = "lineargradient",
     .predict_error = "hyperpredict LGRP predict error - ",
     .plain_error_line = false,
     .run = &lineargradient::RunEngine,
     .predict = &lineargradient::PredictEngine},
    {.name = "nn",
     .suffix = "_jsonnn",
     .suffix2 = "",
     .display = "Neural Networks",
     .skipword = "Neural networks",
     .predict_error = "hyperpredict Neural Net predict error - ",
     .plain_error_line = true,
     .run = &neuralavlo::RunEngine,
     .predict = &neuralavlo::PredictEngine},
    {.name = "xp",
     .suffix = "_jsongp",
     .suffix2 = "_jsongb",
     .display = "Gradient Program",
     .skipword = "XGP",
     .predict_error = "hyperpredict Predict error - ",
     .plain_error_line = false,
     .run = &xgp::RunEngine,
     .predict = &xgp::PredictEngine},
    {.name = "ridge",
     .suffix = "_jsonrdg",
     .suffix2 = "",
     .display = "Ridge Regression",
     .skipword = "Ridge Regressions",
     .predict_error = "hyperpredict Ridge regression predict error - ",
     .plain_error_line = false,
     .run = &ridgereg::RunEngine,
     .predict = &ridgereg::PredictEngine},
    // The classifier answers predictions only; it trains through Classifier().
    {.name = "lgt",
     .suffix = "_jsonlgt",
     .suffix2 = "",
     .display = "Logistic Regression",
     .skipword = "logisticregression",
     .predict_error = "hyperpredict LogisticPredict error - ",
     .plain_error_line = false,
     .run = nullptr,
     .predict = &logisticregression::PredictEngine},
};

}  // namespace

// The span views the static array, so it stays valid for the whole process.
std::span<const EngineKind> Engines() { return kKinds; }

// Linear scan; the names in kKinds are all different, so at most one entry matches, and an unknown
// name gives null.
const EngineKind* FindEngineByName(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

// The caller's order, not the table's, decides between suffixes. Example: key "sales_jsongb" with
// order {"_jsongp", "_jsongb"} skips "_jsongp", finds "_jsongb" and returns the "xp" entry through
// its second suffix.
const EngineKind* FindEngineBySuffix(std::string_view modelkey, std::span<const std::string_view> order) {
  for (std::string_view suffix : order) {
    // A suffix counts anywhere in the key, not only at its end.
    if (modelkey.find(suffix) == std::string_view::npos) continue;
    for (const auto& k : kKinds)
      if (k.suffix == suffix || (!k.suffix2.empty() && k.suffix2 == suffix)) return &k;
    // A suffix found in the key but served by no entry ends the search with null; later suffixes
    // in the order are not tried.
    return nullptr;  // the first matching suffix decides, built or not
  }
  return nullptr;
}

// Returns the logistic classifier's training entry; it is never null here.
ClassifierRunFn Classifier() { return &logisticregression::RunClassifier; }

}  // namespace xgp
