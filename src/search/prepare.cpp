/*
 * Loads a data file split into training and test rows, refuses sets too small to test, marks
 * all-zero training columns and targets, then scales rows and columns into [0, 1] with the
 * training minima and maxima. The marking has to run before scaling, so that the mark is part of
 * the minima and maxima.
 */
#include "search/prepare.hpp"

#include <tuple>

#include "core/console.hpp"
#include "data/algoutils.hpp"

namespace search {

// Each copy is marked on its own: the rows in XTrain, the columns in xcols and the targets. Test
// rows are never touched. Example: a training column 0,0,0 becomes 0.0001,0,0, with minimum 0 and
// maximum 0.0001.
void checkifcolsallzero(Rows& XTrain, Cols& xcols, std::vector<double>& YTrain) {
  if (!XTrain.empty()) {
    const size_t n = XTrain[0].size();
    for (size_t c = 0; c < n; ++c) {
      bool zero = true;
      for (const auto& r : XTrain)
        if (c < r.size() && r[c] != 0) {
          zero = false;
          break;
        }
      if (zero) XTrain[0][c] = 0.0001;
    }
  }
  for (auto& col : xcols) {
    bool zero = true;
    for (double v : col)
      if (v != 0) {
        zero = false;
        break;
      }
    if (zero && !col.empty()) col[0] = 0.0001;
  }
  bool yzero = true;
  for (double v : YTrain)
    if (v != 0) {
      yzero = false;
      break;
    }
  if (yzero && !YTrain.empty()) YTrain[0] = 0.0001;
}

core::Result<data::base::CsvData> LoadSplit(const std::string& filename, const std::string& depvar) {
  return data::base::LoadDataFromCSVCol(filename, depvar, kTrainingShare);
}

void ScaleRows(Prepared& p) {
  std::tie(p.minmax_rows, p.xtrain) = data::algoutils::NormalizeBetween01(p.data.XTrain);
  p.xtest = data::algoutils::ScaleRowsWithMinMax(p.data.XTest, p.minmax_rows);
}

void ScaleColumns(Prepared& p) {
  std::tie(p.minmax_cols, p.xcols) = data::algoutils::NormalizeBetween01Cols(p.data.xcols);
  p.xtestcols = data::algoutils::ScaleColsWithMinMax(p.data.XTestCols, p.minmax_cols);
}

core::Result<Prepared> Prepare(const std::string& filename, const std::string& depvar) {
  auto loaded = LoadSplit(filename, depvar);
  // A refusal from the loader keeps its own error. Any other failure, or no training rows or
  // targets, gets the generic no-data text.
  if (!loaded && data::base::IsDataRefusal(loaded.error())) {
    core::Err("Runallxp " + loaded.error().message);
    return std::unexpected(loaded.error());
  }
  if (!loaded || loaded->XTrain.empty() || loaded->YTrain.empty()) {
    core::Err("Runallxp No Ydata found");
    return core::Fail("No data - check if dependent variable exists.");
  }
  Prepared p;
  p.data = std::move(*loaded);
  data::base::CsvData& d = p.data;
  p.ninputs = d.x[0].size();
  if (d.XTest.empty())
    return core::Fail("Not enough data - " + std::to_string(d.y.size()) +
                      " data rows leave no test rows to measure accuracy; at least 4 data rows are needed.");
  // One test row fails only with several inputs; a single input goes on with one test row.
  if (d.XTest.size() == 1 && p.ninputs > 1)
    return core::Fail("Not enough data - " + std::to_string(d.y.size()) +
                      " data rows leave one test row; with several inputs at least 8 data rows are needed.");

  checkifcolsallzero(d.XTrain, d.xcols, d.YTrain);
  // Test rows and columns are scaled with the training minima and maxima, like
  // every later prediction from the recorded text.
  ScaleRows(p);
  ScaleColumns(p);
  return p;
}

}  // namespace search
