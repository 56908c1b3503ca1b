#pragma once
// The first step of a regression search: load the data file, split it 75/25,
// mark all-zero columns and scale the inputs with the training minima and maxima.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "data/csv.hpp"
#include "engines/kind.hpp"

namespace xgp {

using engines::Cols;
using engines::Rows;

struct Prepared {
  base::CsvData data;   // as loaded (training rows and targets after checkifcolsallzero)
  Rows xtrain, xtest;   // scaled rows
  Cols xcols, xtestcols;  // scaled columns
  std::string minmax_rows;  // min-max text of the training rows
  std::string minmax_cols;  // min-max text of the training columns
  std::size_t ninputs = 0;
};

// A file without usable rows, or too few rows to leave test rows, fails with
// the run's error text.
core::Result<Prepared> Prepare(const std::string& filename, const std::string& depvar);

// Marks an all-zero input column (and all-zero targets) with 0.0001 in its first
// row so that scaling and fitting have something to work with.
void checkifcolsallzero(Rows& XTrain, Cols& xcols, std::vector<double>& YTrain);

}  // namespace xgp
