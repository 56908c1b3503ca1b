#pragma once
// Small pieces the model kinds share: the one-line parameter file
// ("<name>,%.3f,mape,%.3f"), the scaling of request inputs, and the ordering of
// candidate scores.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.hpp"
#include "core/error.hpp"
#include "core/rng.hpp"
#include "engines/kind.hpp"
#include "store/sealed_model.hpp"

namespace engines::enginefiles {

// What a parameter file remembers: the setting (penalty, learning rate) and the score.
struct Remembered {
  double setting = 0;
  double score = 0;
};
// Reads part 2 and part 4 of the first line split at ",". A missing file, fewer
// than four parts, or a part 2 or 4 that is not a finite number (or a negative
// setting) gives nothing: the caller treats it as a first training.
std::optional<Remembered> ReadParamFile(const std::string& path);
// Parses one parameter line as above.
std::optional<Remembered> ParseParamLine(std::string_view text);
// Writes "<name>,%.3f,mape,%.3f" (no line end) atomically, mode 0666 before umask.
core::Result<void> WriteParamFile(const std::string& path, std::string_view name, double setting, double score);

// True when transformtype, lower-cased and split at "-", has exactly two parts
// of which the second is "log".
bool IsLogTransform(std::string_view transformtype);

// Request inputs of a prediction: only when minmax is not empty and fromhyper is
// 1, scale with the min-max text and, for a log transform (above), take
// logarithms (which may leave no inputs at all).
void ScaleInputs(std::vector<double>& inputs, std::string_view minmax, std::string_view transformtype,
                 int fromhyper);

// Many request rows (laid one after the other, `cols` each) scaled in place as
// ScaleInputs scales one row. False, rows untouched, when they must go row by
// row instead: a log transform, or a min-max text that does not hold one pair
// per input (each row then prints its own line and stays unscaled).
bool ScaleRows(std::span<double> rows, std::size_t cols, std::string_view minmax, std::string_view transformtype,
               int fromhyper);

// The answers of many rows from a kind's one-row prediction, row by row, as a
// caller without a batch path gets them: at the first failing row the call
// fails, with the answers of the rows before it in out. Batch predictions use
// it for every case their fast path does not cover, so that their answers,
// failures and console lines are always those of the rows one by one.
core::Result<void> PredictRows(engines::PredictFn one, const engines::PredictArgs& args, std::span<const double> rows,
                               std::size_t cols, std::vector<double>& out);

// How a kind whose model is a coefficient list predicts: with a constant, the
// first coefficient c0 and then c0 + c1*x1 + ... + cn*xn; without, c1*x1 + ....
struct LinearForm {
  bool constant = false;
  // The start of the kind's console line when its model does not open.
  std::string_view open_failed;
  // The kind's one-row prediction, for the rows the fast path does not cover.
  engines::PredictFn one = nullptr;
};

// The linear predictions of many rows (laid one after the other, `cols` each)
// from coefficients c, scaled together (ScaleRows); rows that must go one by
// one, or more inputs than the coefficients take, go through form.one
// (PredictRows), so answers, failures and console lines stay those of the rows
// one by one.
core::Result<void> PredictLinearRows(std::span<const double> c, const LinearForm& form,
                                     const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                     std::vector<double>& out);

// A linear kind's batch prediction (see engines::PredictBatchFn): its model
// opened once through Read (store::OpenCached, the cache of its one-row
// prediction), then PredictLinearRows.
template <auto Read>
core::Result<void> PredictLinearBatch(const LinearForm& form, const engines::PredictArgs& a,
                                      std::span<const double> rows, std::size_t cols, std::vector<double>& out) {
  out.clear();
  if (cols == 0 || rows.size() % cols != 0) return core::Fail("incomplete input rows");
  auto coef = store::OpenCached<Read>(a.ModelPath());
  if (!coef) {
    core::Err(std::string(form.open_failed) + coef.error().message, core::TimeForm::Short);
    return std::unexpected(coef.error());
  }
  return PredictLinearRows(**coef, form, a, rows, cols, out);
}

// n candidate settings drawn uniformly from [v - below * v, v + above * v) around a
// remembered value v. A remembered 0 (a setting that rounded to 0 in its
// parameter file) would pin every draw at 0: it draws from the first-training
// range [first_lo, first_hi) instead, as does a negative or non-finite v.
std::vector<double> DrawAround(double v, double below, double above, double first_lo, double first_hi, int n,
                               core::Rng& rng);

// Rows a row-form kind cannot train on, with an error of their own before any
// fitting ("Error: No training rows - <tag>", ...); nothing when they will do.
std::optional<std::string> CheckRows(const std::vector<std::vector<double>>& xtrain,
                                     const std::vector<double>& ytrain,
                                     const std::vector<std::vector<double>>& xtest,
                                     const std::vector<double>& ytest, std::string_view tag);

// A candidate score as the search orders it: NaN (a fit that went non-finite)
// counts as no usable model.
double UsableScore(double score);

}  // namespace engines::enginefiles
