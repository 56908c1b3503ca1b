#include "search/prepare.hpp"

#include <tuple>

#include "core/console.hpp"
#include "data/algoutils.hpp"

namespace xgp {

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

core::Result<Prepared> Prepare(const std::string& filename, const std::string& depvar) {
  auto loaded = base::LoadDataFromCSVCol(filename, depvar, 0.75);
  if (!loaded && base::IsDataRefusal(loaded.error())) {
    core::Err("Runallxp " + loaded.error().message);
    return std::unexpected(loaded.error());
  }
  if (!loaded || loaded->XTrain.empty() || loaded->YTrain.empty()) {
    core::Err("Runallxp No Ydata found");
    return core::Fail("No data - check if dependent variable exists.");
  }
  Prepared p;
  p.data = std::move(*loaded);
  base::CsvData& d = p.data;
  p.ninputs = d.x[0].size();
  if (d.XTest.empty())
    return core::Fail("Not enough data - " + std::to_string(d.y.size()) +
                      " data rows leave no test rows to measure accuracy; at least 4 data rows are needed.");
  if (d.XTest.size() == 1 && p.ninputs > 1)
    return core::Fail("Not enough data - " + std::to_string(d.y.size()) +
                      " data rows leave one test row; with several inputs at least 8 data rows are needed.");

  checkifcolsallzero(d.XTrain, d.xcols, d.YTrain);
  // Test rows and columns are scaled with the training minima and maxima, like
  // every later prediction from the recorded text.
  std::tie(p.minmax_rows, p.xtrain) = algoutils::NormalizeBetween01(d.XTrain);
  p.xtest = algoutils::ScaleRowsWithMinMax(d.XTest, p.minmax_rows);
  std::tie(p.minmax_cols, p.xcols) = algoutils::NormalizeBetween01Cols(d.xcols);
  p.xtestcols = algoutils::ScaleColsWithMinMax(d.XTestCols, p.minmax_cols);
  return p;
}

}  // namespace xgp
