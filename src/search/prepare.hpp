#pragma once
// The first step of a training: load the data file, split it 75/25 and scale
// the inputs with the training minima and maxima (a regression search also
// marks all-zero columns first and scales the columns too).
#include <string>
#include <vector>

#include "core/error.hpp"
#include "data/csv.hpp"
#include "engines/kind.hpp"

namespace search {

using engines::Cols;
using engines::Rows;

struct Prepared {
  data::base::CsvData data;   // as loaded (regression: training rows and targets after checkifcolsallzero)
  Rows xtrain, xtest;   // scaled rows
  Cols xcols, xtestcols;  // scaled columns (regression)
  std::string minmax_rows;  // min-max text of the training rows
  std::string minmax_cols;  // min-max text of the training columns
  std::size_t ninputs = 0;
};

// The share of the data rows that trains; the rest are the test rows.
inline constexpr double kTrainingShare = 0.75;

// The data file, split into training and test rows.
core::Result<data::base::CsvData> LoadSplit(const std::string& filename, const std::string& depvar);

// Scales the training rows into [0, 1] (minmax_rows) and the test rows with the
// same minima and maxima; ScaleColumns does the same for the columns.
void ScaleRows(Prepared& p);
void ScaleColumns(Prepared& p);

// The regression search's first step. A file without usable rows, or too few rows to leave test rows, fails with
// the run's error text.
core::Result<Prepared> Prepare(const std::string& filename, const std::string& depvar);

// Marks an all-zero input column (and all-zero targets) with 0.0001 in its first
// row so that scaling and fitting have something to work with.
void checkifcolsallzero(Rows& XTrain, Cols& xcols, std::vector<double>& YTrain);

}  // namespace search
