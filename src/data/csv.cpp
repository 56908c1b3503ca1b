#include "data/csv.hpp"

#include <csv.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/console.hpp"

namespace base {

namespace {

// libcsv parser with strict quoting; its buffers are freed on every path.
struct Parser {
  csv_parser p{};
  bool ready = false;
  Parser() { ready = csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) == 0; }
  ~Parser() {
    if (ready) csv_free(&p);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Fields are taken exactly as written: no trimming of blanks around them.
int NoSpace(unsigned char) { return 0; }

struct Collector {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> current;
};

void OnField(void* s, size_t len, void* data) {
  auto* c = static_cast<Collector*>(data);
  if (len == 0)
    c->current.emplace_back();
  else
    c->current.emplace_back(static_cast<const char*>(s), len);
}

void OnRecord(int, void* data) {
  auto* c = static_cast<Collector*>(data);
  c->records.push_back(std::move(c->current));
  c->current.clear();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

core::Result<double> ParseNumber(const std::string& field, size_t line, size_t column) {
  std::string_view s = field;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s = {};
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size())
    return core::Fail("parsing \"" + field + "\" on line " + std::to_string(line) + ", field " +
                      std::to_string(column + 1) + ": not a number");
  return v;
}

}  // namespace

core::Result<Records> ParseRecords(std::string_view text) {
  auto parser = std::make_unique<Parser>();
  if (!parser->ready) return core::Fail("cannot set up the CSV reader");
  csv_parser* p = &parser->p;
  csv_set_space_func(p, NoSpace);

  Collector c;
  size_t done = csv_parse(p, text.data(), text.size(), OnField, OnRecord, &c);
  if (done != text.size() || csv_fini(p, OnField, OnRecord, &c) != 0)
    return core::Fail(std::string("CSV read error: ") + csv_strerror(csv_error(p)) + " after record " +
                      std::to_string(c.records.size()));
  return std::move(c.records);
}

core::Result<CsvData> ParseDataCSV(std::string_view text, const std::string& depvar, double split) {
  auto parsed = ParseRecords(text);
  if (!parsed) return std::unexpected(parsed.error());
  struct {
    Records records;
  } c{std::move(*parsed)};
  if (c.records.empty()) return core::Fail("CSV read error: the file is empty (no header record)");

  CsvData d;
  const auto& header = c.records[0];
  const size_t nfields = header.size();
  long long depidx = -1;
  for (size_t i = 0; i < header.size(); ++i) {
    // The first field naming the dependent variable wins; a repeated name is an input.
    if (depidx < 0 && EqualFold(header[i], depvar))
      depidx = static_cast<long long>(i);
    else
      d.labels.push_back(header[i]);
  }
  if (depidx < 0) return core::Fail("ERROR: Dependent variable not found");

  for (size_t r = 1; r < c.records.size(); ++r) {
    const auto& rec = c.records[r];
    if (rec.size() != nfields)
      return core::Fail("CSV read error: record " + std::to_string(r + 1) + " has " + std::to_string(rec.size()) +
                        " fields, expected " + std::to_string(nfields));
    std::vector<double> row;
    row.reserve(nfields);
    for (size_t i = 0; i < rec.size(); ++i) {
      if (i == 0) {
        d.thedates.push_back(rec[0]);
        continue;
      }
      auto v = ParseNumber(rec[i], r + 1, i);
      if (!v) return std::unexpected(v.error());
      if (static_cast<long long>(i) == depidx)
        d.y.push_back(*v);
      else
        row.push_back(*v);
    }
    d.x.push_back(std::move(row));
  }
  if (d.x.empty() || d.x[0].empty() || d.y.empty())
    return core::Fail("ERROR: Training set has no valid examples (either for x or y or both)");

  const size_t n = d.y.size();
  size_t numrows = static_cast<size_t>(std::ceil(static_cast<double>(n) * split));
  if (numrows > n) numrows = n;
  d.XTrain.assign(d.x.begin(), d.x.begin() + static_cast<long>(numrows));
  d.XTest.assign(d.x.begin() + static_cast<long>(numrows), d.x.end());
  d.YTrain.assign(d.y.begin(), d.y.begin() + static_cast<long>(numrows));
  d.YTest.assign(d.y.begin() + static_cast<long>(numrows), d.y.end());
  if (nfields >= 3) {
    const size_t k = nfields - 2;
    d.xcols.assign(k, {});
    d.XTestCols.assign(k, {});
    for (size_t col = 0; col < k; ++col) {
      d.xcols[col].reserve(numrows);
      for (const auto& row : d.XTrain) d.xcols[col].push_back(row[col]);
      for (const auto& row : d.XTest) d.XTestCols[col].push_back(row[col]);
    }
  }
  return d;
}

core::Result<CsvData> LoadDataFromCSVCol(const std::string& filepath, const std::string& depvar, double split) {
  std::error_code ec;
  const auto st = std::filesystem::status(filepath, ec);
  if (ec || !std::filesystem::exists(st)) {
    std::string msg = ec ? ec.message() : std::string("no such file or directory");
    msg = "stat " + filepath + ": " + msg;
    core::ConsoleRaw("ERROR: " + msg + "\n");
    return core::Fail(msg);
  }
  auto text = core::ReadFile(filepath);
  if (!text) {
    core::ConsoleRaw("ERROR Opening File: " + text.error().message + "\n");
    return std::unexpected(text.error());
  }
  return ParseDataCSV(*text, depvar, split);
}

std::string FormatCsvNumber(double v, bool highPrecision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64], fix[400];
  std::to_chars_result a, b;
  if (highPrecision) {
    a = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  } else {
    a = std::to_chars(sci, sci + sizeof sci, static_cast<float>(v), std::chars_format::scientific);
  }
  std::string s(sci, a.ptr);
  auto epos = s.find('e');
  int exp = std::stoi(s.substr(epos + 1));
  if (v != 0 && (exp < -4 || exp >= 21)) return s;  // to_chars writes at least two exponent digits
  if (highPrecision)
    b = std::to_chars(fix, fix + sizeof fix, v, std::chars_format::fixed);
  else
    b = std::to_chars(fix, fix + sizeof fix, static_cast<float>(v), std::chars_format::fixed);
  return std::string(fix, b.ptr);
}

std::string CsvField(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos && (s.empty() || (s.front() != ' ' && s.front() != '\t')))
    return std::string(s);
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

core::Result<void> SaveDataToCSVCol(const std::string& filepath, const Rows& x, const std::vector<double>& y,
                                    const std::vector<double>& ypred, bool highPrecision,
                                    const std::vector<std::string>& labels,
                                    const std::vector<std::string>& thedates) {
  std::string out;
  auto record = [&out](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      out += CsvField(fields[i]);
    }
    out += '\n';
  };
  std::vector<std::string> header = labels;
  header.push_back("Actuals");
  header.push_back("Predicted");
  record(header);
  auto at = [](const std::vector<double>& v, size_t i) { return i < v.size() ? v[i] : std::nan(""); };
  auto label = [&thedates](size_t i) { return i < thedates.size() ? thedates[i] : std::string(); };
  if (x.size() >= 2) {
    for (size_t i = 0; i < x.size(); ++i) {
      std::vector<std::string> f{label(i)};
      for (double v : x[i]) f.push_back(FormatCsvNumber(v, highPrecision));
      f.push_back(FormatCsvNumber(at(y, i), highPrecision));
      f.push_back(FormatCsvNumber(at(ypred, i), highPrecision));
      record(f);
    }
  } else if (x.size() == 1) {
    for (size_t j = 0; j < x[0].size(); ++j)
      record({label(j), FormatCsvNumber(x[0][j], highPrecision), FormatCsvNumber(at(y, j), highPrecision),
              FormatCsvNumber(at(ypred, j), highPrecision)});
  }
  auto w = core::WriteFileAtomic(filepath, out, 0666);
  if (!w) {
    core::ConsoleRaw(w.error().message + "\n");
    return w;
  }
  return {};
}

}  // namespace base
