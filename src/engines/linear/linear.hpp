#pragma once
// Ordinary least squares with a constant term: one fit per training request,
// kept only when it beats the stored coefficients on the same test rows.
//
// Model file: models folder + "/" + "<base>_jsonlrg", enveloped. Plain content:
// the coefficients (constant first) in shortest round-trip form joined by ",".
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/kind.hpp"

namespace engines::linearregression {

using Rows = std::vector<std::vector<double>>;

inline constexpr std::string_view kSuffix = "_jsonlrg";

// Least-squares fit of y on the rows with a leading column of ones (Householder QR).
// Fails with fewer observations than inputs + 1 or on inconsistent row lengths.
core::Result<std::vector<double>> Fit(const Rows& inputs, const std::vector<double>& y);

// One training request of the model search: fits the scaled training rows,
// scores the fit and the stored coefficients on the scaled test rows and keeps
// the better. The candidate's params are the coefficients with five decimals.
engines::EngineOutcome Run(const engines::EngineInput& in);

// A fitted model: coefficients (empty when the fit failed) and the number of
// observations added. It predicts only after three observations.
struct Fitted {
  std::vector<double> coef;
  size_t observations = 0;
};
core::Result<double> PredictRow(const Fitted& f, const std::vector<double>& row);

struct PredictScores {
  double mapenew = -1, mapeold = -1, mapemean = -1, mapestd = -1;
  double r2new = engines::kNoFigure, r2old = engines::kNoFigure;  // test R² of the new and stored fits
};
// Scores the new fit (three-way mean) and the stored coefficients (point accuracy,
// -9999999 when there are none) on the test rows.
PredictScores predict(const Rows& xtest, const std::vector<double>& ytest, const Fitted& model, double searchtuner,
                      const std::vector<double>& oldc);

core::Result<std::vector<double>> readModel(const std::string& path);
core::Result<void> writeProgram(const std::string& model, const std::string& path, const std::string& pkey);

// Model text and parameter text of a coefficient list.
std::string ModelText(const std::vector<double>& coef);
std::string ParamText(const std::vector<double>& coef);
// Coefficients from the model text; a piece that is not a number counts as 0.
std::vector<double> ParseModelText(std::string_view text);

core::Result<double> PredictHyper(const engines::PredictArgs& a);
// PredictHyper for many rows, the model opened once (see engines::PredictBatchFn).
core::Result<void> PredictHyperBatch(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                     std::vector<double>& out);

}  // namespace engines::linearregression
