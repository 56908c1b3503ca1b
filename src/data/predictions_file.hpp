#pragma once
// Reading back a training's predictions file: the test rows with their actual and
// predicted values, for the web page's plots and the model listing's R².
//
// The file is what SaveDataToCSVCol writes: a header of the labels, "Actuals" and
// "Predicted", then one record per test row: its row label, its inputs, the actual
// value and the prediction.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace data::base {

struct PredictionsFile {
  std::vector<std::string> rows;  // row label of every test row (column 0)
  std::vector<double> actual;
  std::vector<double> predicted;
};

// Parses the file's text. Refuses a header that does not end with "Actuals" and
// "Predicted", a record with another field count than the header, and actual or
// predicted cells that are not finite numbers (the message names the record).
core::Result<PredictionsFile> ParsePredictions(std::string_view text);

// Reads and parses the file (a regular file no larger than AVLO_MAXCSVBYTES).
core::Result<PredictionsFile> ReadPredictionsFile(const std::string& path);

// Coefficient of determination, 1 - (residual sum of squares) / (total sum of
// squares about the mean of actual). Nothing with fewer than two rows, lists of
// different lengths, or constant actual values (the ratio is undefined).
std::optional<double> RSquared(std::span<const double> actual, std::span<const double> predicted);

}  // namespace data::base
