// The model kinds built into this server. Adding a kind: include its header and
// add one line to kKinds (task start order), then place its suffix in the
// orders below where it belongs.
#include "engines/registry.hpp"

#include "engines/gradient/lineargradient.hpp"
#include "engines/linear/linear.hpp"
#include "engines/logistic/logisticregression.hpp"
#include "engines/neural/neuralavlo.hpp"
#include "engines/program/program.hpp"
#include "engines/ridge/ridge.hpp"

namespace engines {

namespace {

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
     .run = &linearregression::RunEngine,
     .predict = &linearregression::PredictHyper},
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
     .run = &lineargradient::RunEngine,
     .predict = &avlolinear::PredictHyper},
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
     .run = &neuralavlo::RunEngine,
     .predict = &neuralavlo::PredictHyper},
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
     .run = &xgp::RunEngine,
     .predict = &xgp::Predict},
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
     .run = &ridgereg::RunEngine,
     .predict = &ridgereg::PredictHyper},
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
     .predict = &logisticregression::Predict},
};

// The search's test-row orders, "/hyperpredict"'s and the optimizer's.
constexpr std::string_view kTestRowsOneInput[] = {"_jsonlgr", "_jsonnn", "_jsonrdg", "_jsonlrg"};
constexpr std::string_view kTestRowsManyInputs[] = {"_jsonlgr", "_jsongb", "_jsongp", "_jsonnn", "_jsonrdg",
                                                    "_jsonlrg"};
constexpr std::string_view kHyperpredict[] = {"_jsongb", "_jsongp", "_jsonlgt", "_jsonlgr",
                                              "_jsonlrg", "_jsonnn", "_jsonrdg"};
constexpr std::string_view kOptimizer[] = {"_jsongb", "_jsongp", "_jsonlgt", "_jsonlgr",
                                           "_jsonnn", "_jsonrdg", "_jsonlrg"};

// The kind of the first suffix in order that occurs in the model key, or null.
const Kind* FirstMatch(std::string_view modelkey, std::span<const std::string_view> order) {
  for (std::string_view suffix : order)
    if (modelkey.find(suffix) != std::string_view::npos) return FindBySuffix(suffix);
  return nullptr;
}

}  // namespace

std::span<const Kind> Kinds() { return kKinds; }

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
    const Kind* k = FirstMatch(modelkey, kTestRowsOneInput);
    return k ? k : FindByName("xp");
  }
  return FirstMatch(modelkey, kTestRowsManyInputs);
}

const Kind* ForHyperpredict(std::string_view modelkey) { return FirstMatch(modelkey, kHyperpredict); }

const Kind* ForOptimizer(std::string_view modelkey) { return FirstMatch(modelkey, kOptimizer); }

}  // namespace engines
