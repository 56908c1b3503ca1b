/*
 * Reads CSV text through libcsv, either into raw string records or straight into numeric training
 * data split into train and test rows, and writes prediction tables back as CSV. The file loader
 * opens the path, checks that it is a regular file within the size limit, then feeds 64 KiB pieces
 * to a DataReader. The DataReader's callbacks fill a Builder cell by cell, and Finish checks the
 * shapes and splits the rows. Failures come back as core::Result errors. Every refusal found
 * before parsing, and every read error, also prints an ERROR console line.
 */
#include "data/csv.hpp"

#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/limits.hpp"
#include "core/numparse.hpp"

namespace data::base {

namespace {

// libcsv parser with strict quoting; its buffers are freed on every path.
struct Parser {
  csv_parser p{};
  bool ready = false;
  // ready records whether csv_init succeeded; the destructor frees the parser only then, and every
  // user checks ready before parsing.
  Parser() { ready = csv_init(&p, CSV_STRICT | CSV_STRICT_FINI) == 0; }
  ~Parser() {
    if (ready) csv_free(&p);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Fields are taken exactly as written: no trimming of blanks around them.
int NoSpace(unsigned char) { return 0; }

// Fields of the record in progress gather in current until OnRecord moves them into records.
struct Collector {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> current;
};

void OnField(void* s, size_t len, void* data) {
  // An empty field becomes an empty string without reading s.
  auto* c = static_cast<Collector*>(data);
  if (len == 0)
    c->current.emplace_back();
  else
    c->current.emplace_back(static_cast<const char*>(s), len);
}

void OnRecord(int, void* data) {
  auto* c = static_cast<Collector*>(data);
  // current is cleared after the move so the next record starts empty, whatever state the
  // moved-from vector is left in.
  c->records.push_back(std::move(c->current));
  c->current.clear();
}

// Folds only ASCII A to Z, so "price" matches "PRICE", but any other byte must match exactly.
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

}  // namespace

core::Result<Records> ParseRecords(std::string_view text) {
  auto parser = std::make_unique<Parser>();
  if (!parser->ready) return core::Fail("cannot set up the CSV reader");
  csv_parser* p = &parser->p;
  csv_set_space_func(p, NoSpace);

  Collector c;
  // csv_parse consumes the whole text in one call; csv_fini then flushes a last record that has no
  // line end, and with CSV_STRICT_FINI it fails on an unclosed quote.
  size_t done = csv_parse(p, text.data(), text.size(), OnField, OnRecord, &c);
  // The message counts the records completed before the failure.
  if (done != text.size() || csv_fini(p, OnField, OnRecord, &c) != 0)
    return core::Fail(std::string("CSV read error: ") + csv_strerror(csv_error(p)) + " after record " +
                      std::to_string(c.records.size()));
  return std::move(c.records);
}

namespace {

// One number cell, read in place. Not a number, or not finite: the message
// names the record (header = line 1) and the field (label column = field 1).
core::Result<double> ReadCell(std::string_view s, size_t line, size_t field) {
  auto v = core::ParseDataCell(s);
  if (v) return *v;
  return core::Fail("CSV line " + std::to_string(line) + ", field " + std::to_string(field) + ": \"" +
                    std::string(s) + "\" is " +
                    (v.error() == core::CellRefusal::NotFinite ? "not a finite number" : "not a number"));
}

// Builds CsvData while the CSV reader walks the text: the header record is kept
// as text, every later field goes straight into a number (no text per cell is
// kept but the row label). The first error stops the build.
struct Builder {
  explicit Builder(const std::string& name) : depvar(name) {}
  // Held by reference, so the name passed to DataReader must outlive it.
  const std::string& depvar;
  size_t line = 1;    // record being read; the header is line 1
  size_t field = 0;   // fields seen in the current record
  size_t nfields = 0;
  // Stays -1 until the header names the dependent variable; matching is case-insensitive.
  long long depidx = -1;
  std::vector<std::string> header;
  std::vector<double> row;
  // The target of the current record, held until OnDataRecord appends it to y.
  double yvalue = 0;
  CsvData d;
  // The first error; every later callback returns at once, so the builder stops where it failed.
  std::optional<core::Error> error;
};

void OnDataField(void* s, size_t len, void* data) {
  auto* b = static_cast<Builder*>(data);
  if (b->error) return;
  // A zero-length field is viewed over "", never over s.
  const std::string_view text(len ? static_cast<const char*>(s) : "", len);
  const size_t i = b->field++;
  // In data records, field 0 is the row label kept as text in thedates; errors count fields from
  // 1, hence i + 1.
  if (b->line == 1) {
    b->header.emplace_back(text);
  } else if (i == 0) {
    b->d.thedates.emplace_back(text);
  } else if (i < b->nfields) {
    auto v = ReadCell(text, b->line, i + 1);
    if (!v) {
      b->error = std::move(v.error());
      return;
    }
    // With header "date,a,y,b" and dependent variable y, depidx is 2, and record "d1,1,5,2" gives
    // yvalue 5 and row {1, 2}.
    if (static_cast<long long>(i) == b->depidx)
      b->yvalue = *v;
    else
      b->row.push_back(*v);
  }
}

void OnDataRecord(int, void* data) {
  auto* b = static_cast<Builder*>(data);
  if (b->error) return;
  if (b->line == 1) {
    // Every data record must have as many fields as the header.
    b->nfields = b->header.size();
    for (size_t i = 0; i < b->header.size(); ++i) {
      // The first field naming the dependent variable wins; a repeated name is an input.
      if (b->depidx < 0 && EqualFold(b->header[i], b->depvar))
        b->depidx = static_cast<long long>(i);
      else
        b->d.labels.push_back(std::move(b->header[i]));
    }
    // Without a match the build stops after the header, before any data record is read.
    if (b->depidx < 0) b->error = core::Error{"ERROR: Dependent variable not found"};
  } else {
    // A short or long record stops the build; the counts in the message include the label field.
    if (b->field != b->nfields) {
      b->error = core::Error{"CSV read error: record " + std::to_string(b->line) + " has " +
                             std::to_string(b->field) + " fields, expected " + std::to_string(b->nfields)};
      return;
    }
    // A dependent variable that names the row-label column has no values: no targets.
    if (b->depidx > 0) b->d.y.push_back(b->yvalue);
    b->d.x.push_back(std::move(b->row));
    // The row is reset after the move and reserved for the next record.
    b->row = {};
    b->row.reserve(b->nfields);
  }
  // Record and field counters advance only for records that passed, so an error message keeps the
  // failing record's number.
  ++b->line;
  b->field = 0;
}

// The CSV reader fed piece by piece; Finish turns the pieces into the split data.
class DataReader {
 public:
  DataReader(const std::string& depvar, double split) : b_(depvar), split_(split) {
    if (parser_.ready) csv_set_space_func(&parser_.p, NoSpace);
  }

  // False once the text is known to be refused (the error is then final).
  bool Feed(std::string_view piece) {
    if (!parser_.ready) {
      b_.error = core::Error{"cannot set up the CSV reader"};
      return false;
    }
    if (b_.error || bad_) return false;
    // csv_parse reports fewer bytes than given only on a parse error; bad_ keeps later pieces from
    // being fed.
    if (csv_parse(&parser_.p, piece.data(), piece.size(), OnDataField, OnDataRecord, &b_) != piece.size())
      bad_ = true;
    return !b_.error && !bad_;
  }

  core::Result<CsvData> Finish() {
    // csv_fini runs only when nothing has failed yet; it delivers the last record if the text does
    // not end with a line end.
    if (!b_.error && !bad_ && parser_.ready && csv_fini(&parser_.p, OnDataField, OnDataRecord, &b_) != 0) bad_ = true;
    if (b_.error) return std::unexpected(std::move(*b_.error));
    if (bad_)
      return core::Fail(std::string("CSV read error: ") + csv_strerror(csv_error(&parser_.p)) + " after record " +
                        std::to_string(b_.line - 1));
    if (b_.line == 1) return core::Fail("CSV read error: the file is empty (no header record)");
    CsvData& d = b_.d;
    // No targets arise when the dependent variable is the label column or when there are no data
    // records.
    if (d.x.empty() || d.x[0].empty() || d.y.empty())
      return core::Fail("ERROR: Training set has no valid examples (either for x or y or both)");

    const size_t n = d.y.size();
    // The first ceil(n × split) rows train: n = 10 with split 0.75 gives 8 training rows and 2
    // test rows; a split above 1 is clamped to n.
    size_t numrows = static_cast<size_t>(std::ceil(static_cast<double>(n) * split_));
    if (numrows > n) numrows = n;
    d.XTrain.assign(d.x.begin(), d.x.begin() + static_cast<long>(numrows));
    d.XTest.assign(d.x.begin() + static_cast<long>(numrows), d.x.end());
    d.YTrain.assign(d.y.begin(), d.y.begin() + static_cast<long>(numrows));
    d.YTest.assign(d.y.begin() + static_cast<long>(numrows), d.y.end());
    // Each row holds nfields - 2 values (the label and target are removed), so a four-field header
    // gives two columns, copied column by column for the train and test parts.
    if (b_.nfields >= 3) {
      const size_t k = b_.nfields - 2;
      d.xcols.assign(k, {});
      d.XTestCols.assign(k, {});
      for (size_t col = 0; col < k; ++col) {
        d.xcols[col].reserve(numrows);
        d.XTestCols[col].reserve(n - numrows);
        for (const auto& row : d.XTrain) d.xcols[col].push_back(row[col]);
        for (const auto& row : d.XTest) d.XTestCols[col].push_back(row[col]);
      }
    }
    return std::move(d);
  }

 private:
  Parser parser_;
  Builder b_;
  double split_;
  bool bad_ = false;
};

// Names the file type for the refusal message.
const char* FileKind(mode_t m) {
  if (S_ISDIR(m)) return "a folder";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISSOCK(m)) return "a socket";
  return "not a regular file";
}

// Begins with "csvfile " so IsDataRefusal counts it.
std::string TooLarge(const std::string& path, std::uint64_t limit) {
  return "csvfile " + path + " is larger than AVLO_MAXCSVBYTES (" + std::to_string(limit) + " bytes)";
}

}  // namespace

core::Result<CsvData> ParseDataCSV(std::string_view text, const std::string& depvar, double split) {
  DataReader reader(depvar, split);
  // Stops feeding at the first refused piece; Finish then returns that error.
  constexpr size_t kPiece = 1 << 16;
  for (size_t at = 0; at < text.size(); at += kPiece)
    if (!reader.Feed(text.substr(at, kPiece))) break;
  return reader.Finish();
}

// Parse and size refusals begin "CSV " or "csvfile "; the missing dependent variable, no-examples,
// stat, open and read messages begin otherwise and do not count.
bool IsDataRefusal(const core::Error& e) {
  const std::string_view m = e.message;
  return m.starts_with("CSV ") || m.starts_with("csvfile ");
}

core::Result<CsvData> LoadDataFromCSVCol(const std::string& filepath, const std::string& depvar, double split) {
  std::error_code ec;
  // The existence check comes first so a missing path gets its own message instead of an open
  // error.
  const auto st = std::filesystem::status(filepath, ec);
  if (ec || !std::filesystem::exists(st)) {
    std::string msg = ec ? ec.message() : std::string("no such file or directory");
    msg = "stat " + filepath + ": " + msg;
    core::ConsoleRaw("ERROR: " + msg + "\n");
    return core::Fail(msg);
  }
  auto refuse = [](std::string msg) {
    core::ConsoleRaw("ERROR: " + msg + "\n");
    return core::Fail(std::move(msg));
  };
  // O_NONBLOCK: opening a FIFO without a writer must not hang the request; the
  // type is checked on the open descriptor, so nothing can be swapped in between.
  const int fd = ::open(filepath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const std::string msg = "open " + filepath + ": " + std::strerror(errno);
    core::ConsoleRaw("ERROR Opening File: " + msg + "\n");
    return core::Fail(msg);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Closer closes the descriptor on every return below.
  struct stat fst {};
  if (::fstat(fd, &fst) != 0) return refuse("csvfile " + filepath + ": " + std::strerror(errno));
  if (!S_ISREG(fst.st_mode))
    return refuse("csvfile " + filepath + " is " + FileKind(fst.st_mode) + ", not a regular file");
  const std::uint64_t limit = core::limits().max_csv_bytes;
  // The size is checked before reading and again as bytes arrive.
  if (static_cast<std::uint64_t>(fst.st_size) > limit) return refuse(TooLarge(filepath, limit));

  DataReader reader(depvar, split);
  std::uint64_t total = 0;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      const std::string msg = "read " + filepath + ": " + std::strerror(errno);
      core::ConsoleRaw("ERROR Opening File: " + msg + "\n");
      return core::Fail(msg);
    }
    total += static_cast<std::uint64_t>(n);
    // The file may grow while it is read.
    if (total > limit) return refuse(TooLarge(filepath, limit));
    // The reader refused the text; Finish returns the error.
    if (!reader.Feed(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  return reader.Finish();
}

// Shortest round-trip digits, scientific when the exponent is below -4 or at least 21, fixed
// otherwise; without highPrecision the value goes through float, so 1/3 prints "0.33333334".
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
  // 1e-5 returns "1e-05"; 0.00012 and zero fall through to fixed form.
  if (v != 0 && (exp < -4 || exp >= 21)) return s;  // to_chars writes at least two exponent digits
  if (highPrecision)
    b = std::to_chars(fix, fix + sizeof fix, v, std::chars_format::fixed);
  else
    b = std::to_chars(fix, fix + sizeof fix, static_cast<float>(v), std::chars_format::fixed);
  return std::string(fix, b.ptr);
}

// A field with a comma, quote, CR or LF, or one starting with a space or tab, is quoted with inner
// quotes doubled: a"b becomes "a""b".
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
  // Missing targets or predictions are written as NaN.
  auto at = [](const std::vector<double>& v, size_t i) { return i < v.size() ? v[i] : std::nan(""); };
  auto label = [&thedates](size_t i) { return i < thedates.size() ? thedates[i] : std::string(); };
  // With two or more rows, each row makes one record; a single row is treated as a column, one
  // record per value: x = {{1, 2, 3}} gives three records of label, value, target and prediction.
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
  // The whole text is written in one WriteFileAtomic call with mode 0666; a failure is printed and
  // returned.
  auto w = core::WriteFileAtomic(filepath, out, 0666);
  if (!w) {
    core::ConsoleRaw(w.error().message + "\n");
    return w;
  }
  return {};
}

}  // namespace data::base
