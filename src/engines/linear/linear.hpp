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

namespace linearregression {

using Rows = std::vector<std::vector<double>>;

struct RunOutcome {
  std::optional<std::string> error;
  std::string pkey;
  double score = engines::kNoModel;
  std::string model;   // model text as written to the file
  std::string params;  // coefficients with five decimals
  double mapemean = -1;
  double mapestd = -1;
};

// Least-squares fit of y on the rows with a leading column of ones (Householder QR).
// Fails with fewer observations than inputs + 1 or on inconsistent row lengths.
core::Result<std::vector<double>> Fit(const Rows& inputs, const std::vector<double>& y);

RunOutcome Run(const Rows& inputs, const std::vector<double>& y, const Rows& xtestmain,
               const std::vector<double>& ytest, const std::string& filename, const std::string& depvar,
               int modelruns, int totruns, double searchtuner, const std::string& mainfilepath);

// A fitted model: coefficients (empty when the fit failed) and the number of
// observations added. It predicts only after three observations.
struct Fitted {
  std::vector<double> coef;
  size_t observations = 0;
};
core::Result<double> PredictRow(const Fitted& f, const std::vector<double>& row);

struct PredictScores {
  double mapenew = -1, mapeold = -1, mapemean = -1, mapestd = -1;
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

// Adapter for the model search.
engines::EngineResult RunEngine(const engines::EngineInput& in);

}  // namespace linearregression
