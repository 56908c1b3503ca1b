#pragma once
// The data-file loader and the predictions-file writer.
//
// Input files are RFC 4180 CSV: a header record, then data records with as many
// fields as the header. Column 0 is a row label (a date, say) and is never
// parsed; the dependent column is found by name, ignoring letter case; every
// other field is a finite 64-bit decimal number.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace data::base {

using Rows = std::vector<std::vector<double>>;
using Cols = std::vector<std::vector<double>>;

struct CsvData {
  Rows x;                    // all rows (inputs only)
  Cols xcols;                // training rows, column form
  std::vector<double> y;     // all targets
  Rows XTrain;               // first ceil(n * split) rows
  std::vector<double> YTrain;
  Rows XTest;                // the remaining rows
  Cols XTestCols;            // test rows, column form
  std::vector<double> YTest;
  std::vector<std::string> labels;    // header fields except the dependent one
  std::vector<std::string> thedates;  // column 0 of every data record
};

// Every record of CSV text as its fields (quoted fields allowed, no trimming).
using Records = std::vector<std::vector<std::string>>;
core::Result<Records> ParseRecords(std::string_view text);

// Parses CSV text (bytes, so the parser can be exercised directly).
core::Result<CsvData> ParseDataCSV(std::string_view text, const std::string& depvar, double split);

// Reads the file and parses it; file errors print their console line. Only a
// regular file is read, and none larger than AVLO_MAXCSVBYTES.
core::Result<CsvData> LoadDataFromCSVCol(const std::string& filepath, const std::string& depvar, double split);

// Errors that refuse the data itself (a cell that is not a finite number, a
// malformed record, a file that is not a regular file or is too large): the
// training reply names them as they are. Other load errors (no such file, no
// dependent column, no rows) keep the training's "No data" reply.
bool IsDataRefusal(const core::Error& e);

// Writes labels + "Actuals" + "Predicted", then one record per row (x holds rows
// when it has two or more lists, one column of values when it has exactly one).
core::Result<void> SaveDataToCSVCol(const std::string& filepath, const Rows& x, const std::vector<double>& y,
                                    const std::vector<double>& ypred, bool highPrecision,
                                    const std::vector<std::string>& labels,
                                    const std::vector<std::string>& thedates);

// Shortest text that reads back to the same value (single precision first unless
// highPrecision); exponent form below 1e-4 and from 1e21 on in magnitude.
std::string FormatCsvNumber(double v, bool highPrecision);
// One field as a CSV field: quoted when it holds a comma, quote or line break.
std::string CsvField(std::string_view s);

}  // namespace data::base
