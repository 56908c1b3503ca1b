#pragma once
// The contract of a model kind.
//
// Every regression kind supplies one Kind entry: a run that trains its
// candidates for one training request (EngineInput in, EngineOutcome out: the
// only training signature) and a predict that answers one prediction from its
// stored model (PredictArgs in). The entries are listed in registry.cpp; the
// search starts one task per kind that trains (in list order), and every
// prediction path picks a kind through the registry's suffix orders. No caller
// outside the registry branches on names or suffixes.
//
// Rules every kind follows:
//  - run and predict never throw. (The search catches anything that escapes
//    anyway and treats it like a returned error.)
//  - The data in EngineInput is shared by all tasks of a run: read only.
//  - A failed run (error set) loses its candidacy: the search records the key
//    and parameters but never chooses it.
//  - Console lines and file names are the kind's own business; the model file is
//    input.modelsfolder + "/" + pkey.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/rng.hpp"
#include "core/stop_token.hpp"
#include "data/algoutils.hpp"
#include "engines/recorder.hpp"
#include "store/model_folder.hpp"

namespace engines {

using Rows = std::vector<std::vector<double>>;  // row form: one list of inputs per row
using Cols = std::vector<std::vector<double>>;  // column form: one list of rows per input

// No usable model (ten nines) and the other fixed scores of the search.
inline constexpr double kNoModel = data::algoutils::kNoAccuracy;
inline constexpr double kMissingModel = -9999999.0;  // seven nines: no stored model yet
inline constexpr double kBad99 = -99999.0;            // five nines: boosting / constant programs

// Everything the search hands a kind for one training request. Inputs are
// scaled into [0, 1] per column with the training minima and maxima; targets
// are never scaled. Pick the forms the kind needs.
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
  // The kind's own generator: every draw of a run comes from it. The search
  // gives each kind a generator split from the request's (core::RequestRng), so
  // AVLO_SEED fixes a whole training; tests set a fixed seed.
  mutable core::Rng rng{};
  // The training's stop flag (its time budget): the kind asks it between
  // candidates and inside long fits, and answers its best finished candidate,
  // or fails when none finished. Default: never stops.
  core::StopToken stop{};
  // Hears of the kind's candidates (leaderboard, progress); none: nobody listens.
  KindRecorder* recorder = nullptr;
};

// Everything the classifier path hands a classifier kind for one training
// request: rows scaled into [0, 1] with the training minima and maxima, labels
// 0 or 1. The rows are the caller's own: a kind may rescale them in place (the
// logistic kind brings each row to unit length), and the caller then predicts
// the test rows as the kind left them.
struct ClassifierInput {
  Rows& XTrain;
  const std::vector<double>& YTrain;
  Rows& XTest;
  const std::vector<double>& YTest;
  std::string filename;      // data file path as requested
  int modelruns = 0;         // runs asked for by this request
  std::string modelsfolder;  // models folder F
  mutable core::Rng rng{};   // the kind's own generator
  core::StopToken stop{};    // the training's stop flag, as in EngineInput
  KindRecorder* recorder = nullptr;  // hears of the candidates, when given
};

// What a run hands back: one candidate of the search.
struct EngineResult {
  std::string pkey;              // model key, e.g. "sales_jsonlrg"
  std::string params;            // parameter text recorded with the algorithm
  double mape = kNoModel;        // the candidate's accuracy (larger is better)
  double mapemean = -1;          // mean accuracy of the new fit
  double mapestd = -1;           // spread accuracy of the new fit
};
// A run that failed: the reason the search logs, and the fit figures it still
// prints for the run (-1 when the run got no fit to measure).
struct EngineFailure {
  std::string message;
  double mapemean = -1;
  double mapestd = -1;
};
// Why a kind that the stop flag ended before any candidate finished is skipped.
inline constexpr std::string_view kNoCandidateInTime = "no candidate finished within the time budget";

// A failed run is never a candidate: the search scores it kNoModel.
using EngineOutcome = std::expected<EngineResult, EngineFailure>;
inline std::unexpected<EngineFailure> RunFailed(std::string message) {
  return std::unexpected(EngineFailure{std::move(message)});
}

// Arguments of one prediction from a stored model.
struct PredictArgs {
  std::string_view pk;                // model key (file name)
  std::span<const double> row;        // the input row, in training column order
  long long usedeploy = 0;            // not 0: the model under <root>/deploy/
  std::string_view filepathtomodels;  // models root
  std::string_view minmax;            // "min:max,..." or empty
  std::string_view transformtype;     // e.g. "minmax-log" or empty
  int fromhyper = 0;                  // 1: raw request inputs (scale them), 0: already scaled

  // The model file: <filepathtomodels>/<pk>, or <filepathtomodels>/deploy/<pk>.
  std::string ModelPath() const { return store::ModelPath(pk, usedeploy, filepathtomodels); }
};

using RunFn = EngineOutcome (*)(const EngineInput&);
using PredictFn = core::Result<double> (*)(const PredictArgs&);
// Predictions for many rows at once (rows of `cols` values laid one after the
// other; args.row is not used), into out, one per row. Same answers, failures
// and console lines as predict row by row: at the first row that would fail the
// call fails, with the answers of the rows before it in out.
using PredictBatchFn = core::Result<void> (*)(const PredictArgs& args, std::span<const double> rows,
                                               std::size_t cols, std::vector<double>& out);

struct Kind {
  std::string_view name;           // candidate name: "linreg", "lingradient", "nn", "xp", "ridge", "lgt"
  std::string_view suffix;         // model-key suffix, e.g. "_jsonlrg"
  std::string_view suffix2;        // a second suffix served by the same kind ("_jsongb"), or empty
  std::string_view display;        // "Linear Regression"
  std::string_view display2;       // display name of models under suffix2 ("Gradient Boosting"), or empty
  bool classifier = false;         // answers class probabilities (clamped to [0, 1])
  bool column_form = false;        // trains on columns: its record keeps the columns' min-max text
  bool constant_term = false;      // its record says HasConstantTerm 1
  std::string_view skipword;       // word of the search's "Skipping" console line
  std::string_view predict_error;  // prefix of the prediction endpoint's ERROR line
  bool plain_error_line = false;   // the prediction endpoint also prints "Error: <text>" plainly
  RunFn run = nullptr;             // null: the kind takes no part in the regression search
  PredictFn predict = nullptr;
  std::string_view extra;          // not empty: trains only when AVLO_EXTRAKINDS names this word
  PredictBatchFn predict_batch = nullptr;  // optional: many rows in one call
};

}  // namespace engines
