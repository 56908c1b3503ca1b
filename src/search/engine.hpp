#pragma once
// The contract between the model search and the model kinds.
//
// Every regression kind supplies one EngineKind entry: a Run that trains its
// candidates for one training request and a PredictHyper that answers one
// prediction from its stored model. The entries are listed in
// engines_registry.cpp; the orchestrator starts one task per listed kind (in
// list order), and the prediction paths pick a kind by its model-key suffix.
// A kind that is not listed simply takes no part.
//
// Rules every kind follows:
//  - Run and PredictHyper never throw. (The orchestrator catches anything that
//    escapes anyway and treats it like a returned error.)
//  - The data in EngineInput is shared by all tasks of a run: read only.
//  - A failed Run (error set) loses its candidacy: the orchestrator records the
//    key and parameters but never chooses it.
//  - Console lines and file names are the kind's own business; the model file is
//    input.modelsfolder + "/" + pkey.
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace xgp {

using Rows = std::vector<std::vector<double>>;  // row form: one list of inputs per row
using Cols = std::vector<std::vector<double>>;  // column form: one list of rows per input

// No usable model (ten nines) and the other fixed scores of the search.
inline constexpr double kNoModel = -9999999999.0;
inline constexpr double kMissingModel = -9999999.0;  // seven nines: no stored model yet
inline constexpr double kBad99 = -99999.0;            // five nines: boosting / constant programs

// Everything the orchestrator hands an engine for one training request.
// Inputs are scaled into [0, 1] per column with the training minima and maxima;
// targets are never scaled. Pick the forms the kind needs.
struct EngineInput {
  const Rows& XTrain;      // scaled training rows
  const Rows& XTest;       // scaled test rows
  const Cols& XTrainCols;  // scaled training columns
  const Cols& XTestCols;   // scaled test columns
  const Rows& X;           // all rows, unscaled (training and test)
  const std::vector<double>& Y;       // all targets
  const std::vector<double>& YTrain;  // training targets
  const std::vector<double>& YTest;   // test targets
  std::string filename;               // data file path as requested
  std::string depvar;                 // dependent column name as requested
  int modelruns = 0;                  // runs asked for by this request
  int totruns = 0;                    // process-wide total-runs value at the start of the run
  double searchtuner = 0.8;           // 0..1
  std::string modelsfolder;           // models folder F
};

// What a Run hands back: one candidate of the search.
struct EngineResult {
  std::string pkey;              // model key, e.g. "sales_jsonlrg"
  std::string params;            // parameter text recorded with the algorithm
  double mape = kNoModel;        // the candidate's accuracy (larger is better)
  double mapemean = -1;          // mean accuracy of the new fit
  double mapestd = -1;           // spread accuracy of the new fit
  std::optional<std::string> error;  // set when the engine failed
};

// The candidate of a kind's own run outcome: any record with the members pkey,
// score, mapemean, mapestd and error; params is the kind's parameter text.
template <class Outcome>
EngineResult ToEngineResult(Outcome&& r, std::string params) {
  EngineResult out;
  out.pkey = std::move(r.pkey);
  out.params = std::move(params);
  out.mape = r.score;
  out.mapemean = r.mapemean;
  out.mapestd = r.mapestd;
  out.error = std::move(r.error);
  return out;
}

// Arguments of one prediction from a stored model.
struct PredictArgs {
  std::string_view pk;                // model key (file name)
  std::string_view inputdata;         // comma-separated inputs
  long long usedeploy = 0;            // not 0: the model under <root>/deploy/
  std::string_view filepathtomodels;  // models root
  std::string_view minmax;            // "min:max,..." or empty
  std::string_view transformtype;     // e.g. "minmax-log" or empty
  int fromhyper = 0;                  // 1: raw request inputs (scale them), 0: already scaled
};

using RunFn = EngineResult (*)(const EngineInput&);
using PredictFn = core::Result<double> (*)(const PredictArgs&);

struct EngineKind {
  std::string_view name;           // candidate name: "linreg", "lingradient", "nn", "xp", "ridge"
  std::string_view suffix;         // model-key suffix, e.g. "_jsonlrg"
  std::string_view suffix2;        // a second suffix served by the same kind ("_jsongb"), or empty
  std::string_view display;        // "Linear Regression"
  std::string_view skipword;       // word of the "Skipping" console line
  std::string_view predict_error;  // prefix of the prediction endpoint's ERROR line
  bool plain_error_line = false;   // the prediction endpoint also prints "Error: <text>" plainly
  RunFn run = nullptr;             // null: the kind takes no part in the search (classifier)
  PredictFn predict = nullptr;
};

// All kinds built into this server, in task start order.
std::span<const EngineKind> Engines();
// The kind with this candidate name, or null.
const EngineKind* FindEngineByName(std::string_view name);
// The first kind, in the given order of suffixes, whose suffix occurs in the model
// key; null when none does or the kind is not built.
const EngineKind* FindEngineBySuffix(std::string_view modelkey, std::span<const std::string_view> order);

// The classifier path of "/training?classify=1".
struct ClassifierInput {
  std::string filename;
  std::string depvar;
  int modelruns = 25;
  int deploy = 0;
  std::string avloremotepath;
  std::string credsfile;
  double searchtuner = 0.8;
  int topicid = -999;
  std::string fullpathtomodels;
  std::string identifier;
  std::string minaccuracy;
};

// Outcome of a finished training run: the record's JSON, the algorithm key, the
// chosen model key, its parameter text and the number of training rows.
struct TrainingOutcome {
  std::string json;
  std::string algokey;
  std::string modelkey;
  std::string params;
  long long rows = 0;
};

using ClassifierRunFn = core::Result<TrainingOutcome> (*)(const ClassifierInput&);
// Null while no classifier is built into the server.
ClassifierRunFn Classifier();

// Process-wide total-runs value: the last request's modelruns.
inline std::atomic<int> TotalRuns{0};

}  // namespace xgp
