/*
 * Turns a predictions file back into row labels with actual and predicted values, and rates them
 * with R². ReadPredictionsFile checks that the path is a regular file within the configured size
 * limit, reads it whole in binary and hands the text to ParsePredictions. ParsePredictions splits
 * the records with the shared CSV record parser and keeps only column 0 and the last two fields of
 * each record. A row is added to all three lists or to none, so the lists RSquared receives stay
 * aligned by index.
 */
#include "data/predictions_file.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/limits.hpp"
#include "core/numparse.hpp"
#include "data/csv.hpp"

namespace data::base {

core::Result<PredictionsFile> ParsePredictions(std::string_view text) {
  auto records = ParseRecords(text);
  if (!records) return std::unexpected(std::move(records.error()));
  if (records->empty()) return core::Fail("the predictions file is empty (no header record)");
  const auto& header = records->front();
  const size_t n = header.size();
  // n < 3 demands a row-label column besides Actuals and Predicted, so a header of only
  // "Actuals,Predicted" is refused.
  if (n < 3 || header[n - 2] != "Actuals" || header[n - 1] != "Predicted")
    return core::Fail("the predictions file's header does not end with Actuals,Predicted");
  PredictionsFile out;
  const size_t rows = records->size() - 1;
  out.rows.reserve(rows);
  out.actual.reserve(rows);
  out.predicted.reserve(rows);
  for (size_t r = 1; r < records->size(); ++r) {
    auto& rec = (*records)[r];
    // Records are counted from 1 with the header as record 1, so the first data record is named
    // "2" in messages.
    const std::string line = std::to_string(r + 1);
    if (rec.size() != n)
      return core::Fail("predictions record " + line + " has " + std::to_string(rec.size()) + " fields, expected " +
                        std::to_string(n));
    auto actual = core::ParseDataCell(rec[n - 2]);
    auto predicted = core::ParseDataCell(rec[n - 1]);
    // A model that answered NaN or an infinity for a row has no point to show: the
    // row is left out. Text that is no number at all is not a file we wrote.
    if ((!actual && actual.error() == core::CellRefusal::NotANumber) ||
        (!predicted && predicted.error() == core::CellRefusal::NotANumber))
      return core::Fail("predictions record " + line + ": actual or predicted value is not a number");
    // Any other refusal by ParseDataCell drops the row from all three lists at once, with no
    // message.
    if (!actual || !predicted) continue;
    // The record's label is moved out because the record is not read again.
    out.rows.push_back(std::move(rec[0]));
    out.actual.push_back(*actual);
    out.predicted.push_back(*predicted);
  }
  return out;
}

core::Result<PredictionsFile> ReadPredictionsFile(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // A failing status call and a path that does not exist both read as a missing file.
  if (ec || !std::filesystem::exists(st)) return core::Fail("no predictions file " + path);
  if (!std::filesystem::is_regular_file(st)) return core::Fail(path + " is not a regular file");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return core::Fail("cannot read " + path + ": " + ec.message());
  if (static_cast<std::uint64_t>(size) > core::limits().max_csv_bytes)
    return core::Fail(path + " is larger than AVLO_MAXCSVBYTES");
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail("cannot open " + path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() is checked, because reaching the end of the file is the expected way for the read
  // to stop.
  if (in.bad()) return core::Fail("cannot read " + path);
  return ParsePredictions(text);
}

std::optional<double> RSquared(std::span<const double> actual, std::span<const double> predicted) {
  // Example: actual {1,2,3}, predicted {1,2,4}: mean 2, ss_res 1, ss_tot 2, result 0.5.
  if (actual.size() != predicted.size() || actual.size() < 2) return std::nullopt;
  double mean = 0;
  for (double a : actual) mean += a;
  mean /= static_cast<double>(actual.size());
  double ss_res = 0, ss_tot = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    const double r = actual[i] - predicted[i];
    const double d = actual[i] - mean;
    ss_res += r * r;
    ss_tot += d * d;
  }
  // The negated test also refuses a NaN sum, not just a zero one.
  if (!(ss_tot > 0)) return std::nullopt;
  return 1.0 - ss_res / ss_tot;
}

}  // namespace data::base
