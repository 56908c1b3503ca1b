/*
 * Tests how ParseDataCSV turns CSV text into a data set, and how LoadDataFromCSVCol,
 * SaveDataToCSVCol, CsvField and FormatCsvNumber read and write such files. A parse takes the
 * text, the dependent column's name and a training fraction. It returns either a data set or an
 * error naming the line, field and cell. The data set holds the first column as row labels
 * (thedates), the other headers as labels, row-major x and y, an ordered split into XTrain/YTrain
 * and XTest/YTest, and column-major forms xcols and XTestCols. The file tests work in temporary
 * folders named with the process id and remove them at their end. SizeLimit changes the global
 * limits through core::SetLimits and restores the defaults before it asserts.
 */
#include "data/csv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/atomic_file.hpp"
#include "core/limits.hpp"

namespace {

TEST(ParseDataCSV, DependentColumnFoundIgnoringCase) {
  // The name "sales" matches the header "Sales" though the case differs. The dependent column
  // leaves both labels and x, and the first column Date goes to thedates rather than x, so each x
  // row keeps Temp then Price.
  auto d = data::base::ParseDataCSV("Date,Temp,Sales,Price\n2023-01-01,10,100,1.5\n2023-01-02,11,110,1.25\n", "sales", 1.0);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->labels, (std::vector<std::string>{"Date", "Temp", "Price"}));
  EXPECT_EQ(d->thedates, (std::vector<std::string>{"2023-01-01", "2023-01-02"}));
  EXPECT_EQ(d->x, (data::base::Rows{{10, 1.5}, {11, 1.25}}));
  EXPECT_EQ(d->y, (std::vector<double>{100, 110}));
}

TEST(ParseDataCSV, CeilingSplitIntoRowAndColumnForms) {
  struct Case {
    int rows;
    size_t train;
  };
  // Each case pairs a row count with the training size, the ceiling of rows times 0.75: 8 gives 6,
  // 5 gives 3.75 rounded up to 4, 4 gives 3, and 1 gives 0.75 rounded up to 1, which leaves no
  // test rows.
  for (Case c : {Case{8, 6}, Case{5, 4}, Case{4, 3}, Case{1, 1}}) {
    std::string text = "d,a,b,y\n";
    // Row i holds label ri, a = i, b = 10i and y = 100i, so each value shows which row landed in
    // which set.
    for (int i = 0; i < c.rows; ++i)
      text += "r" + std::to_string(i) + "," + std::to_string(i) + "," + std::to_string(10 * i) + "," +
              std::to_string(100 * i) + "\n";
    auto d = data::base::ParseDataCSV(text, "y", 0.75);
    ASSERT_TRUE(d);
    SCOPED_TRACE(c.rows);
    EXPECT_EQ(d->XTrain.size(), c.train);
    EXPECT_EQ(d->YTrain.size(), c.train);
    EXPECT_EQ(d->XTest.size(), c.rows - c.train);
    EXPECT_EQ(d->YTest.size(), c.rows - c.train);
    ASSERT_EQ(d->xcols.size(), 2u);
    // Column forms are indexed by column first: xcols[1] is column b over the training rows, so
    // its length is the training size.
    EXPECT_EQ(d->xcols[1].size(), c.train);
    EXPECT_EQ(d->XTestCols[0].size(), c.rows - c.train);
    // The split keeps file order, so the first test row is row number train; for 8 rows that is
    // row 6, with b = 60 and y = 600.
    if (c.rows > static_cast<int>(c.train)) {
      EXPECT_EQ(d->XTestCols[1][0], 10.0 * static_cast<double>(c.train));
      EXPECT_EQ(d->YTest[0], 100.0 * static_cast<double>(c.train));
    }
  }
}

TEST(ParseDataCSV, TwoFieldsGiveNoColumnForms) {
  // One input column: the record has 3 fields, so column forms exist; with the
  // label and the dependent column only there is nothing to learn from.
  auto one = data::base::ParseDataCSV("d,a,y\nx,1,2\nz,2,4\n", "y", 0.75);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->xcols.size(), 1u);
  // With only the label and y columns every x row is empty, and the parse refuses the set rather
  // than returning empty forms.
  auto none = data::base::ParseDataCSV("d,y\nx,2\nz,4\n", "y", 0.75);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "ERROR: Training set has no valid examples (either for x or y or both)");
}

TEST(ParseDataCSV, Errors) {
  struct Case {
    const char* text;
    const char* want;  // exact text, or a part of it
  };
  // A null want means the text must parse. Otherwise the message only has to contain want, so
  // short parts such as "fields" match whatever line and count the message adds.
  const Case cases[] = {
      {"d,a,y\n1,2,3\n", nullptr},
      {"d,a,b\n1,2,3\n", "ERROR: Dependent variable not found"},
      {"d,a,y\n", "ERROR: Training set has no valid examples (either for x or y or both)"},
      // The row-label column holds no numbers: naming it leaves no targets.
      {"y,a,b\nr,1,2\n", "ERROR: Training set has no valid examples (either for x or y or both)"},
      {"", "empty"},
      {"d,a,y\nr,1,2\nr,1\n", "fields"},         // wrong field count
      {"d,a,y\nr,1,2,3\n", "fields"},             // too many
      {"d,a,y\nr,\"1,2\n", "CSV read error"},     // unterminated quote
      {"d,a,y\nr,1x\"2,3\n", "CSV read error"},   // quote inside an unquoted field
      {"d,a,y\nr,abc,2\n", "\"abc\""},            // not a number
      {"d,a,y\nr, 1,2\n", "\" 1\""},              // blanks are not trimmed
      {"d,a,y\nr,1,\n", "\"\""},                  // empty number
      {"d,a,y\nr,+-1,2\n", "\"+-1\""},
      // Cells that read as numbers but are not finite are refused with their place.
      {"d,a,y\nr,1,2\nr,nan,3\n", "CSV line 3, field 2: \"nan\" is not a finite number"},
      {"d,a,y\nr,1,inf\n", "CSV line 2, field 3: \"inf\" is not a finite number"},
      {"d,a,y\nr,-Infinity,1\n", "is not a finite number"},
      {"d,a,y\nr,1e999,1\n", "CSV line 2, field 2: \"1e999\" is not a finite number"},
      {"d,a,y\nr,abc,2\n", "CSV line 2, field 2: \"abc\" is not a number"},
      {"d,a,y\nr,1e-400,2\n", nullptr},  // too small for a double: reads as 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = data::base::ParseDataCSV(c.text, "y", 0.75);
    if (!c.want) {
      EXPECT_TRUE(d);
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().message.find(c.want), std::string::npos) << d.error().message;
  }
}

// The number rule of a data cell, pinned cell by cell: what reads, to which
// value, and which refusal the rest gets.
TEST(ParseDataCSV, CellNumberRule) {
  // Reads carries the value the cell must give; the other two name the exact tail of the refusal
  // message.
  enum Want { Reads, NotANumber, NotFinite };
  struct Case {
    const char* cell;
    Want want;
    double value;
  };
  // Taken together, the cases accept an optional sign, digits with an optional point on either
  // side, and an optional exponent. Hex, blanks, doubled signs and a bare exponent mark are not
  // numbers. nan, inf and overflowing exponents read, but are refused as not finite.
  const Case cases[] = {
      {"1", Reads, 1},
      {"-2.5", Reads, -2.5},
      {"+1e3", Reads, 1000},
      {"1.", Reads, 1},
      {".5", Reads, 0.5},
      {"-.5e-1", Reads, -0.05},
      {"007", Reads, 7},
      {"1E2", Reads, 100},
      {"1e-400", Reads, 0},              // too small for a double: 0
      {"4.9e-324", Reads, 4.9e-324},     // the smallest subnormal
      {"1.7976931348623157e308", Reads, 1.7976931348623157e308},
      {"", NotANumber, 0},
      {"+", NotANumber, 0},
      {"-", NotANumber, 0},
      {".", NotANumber, 0},
      {"++1", NotANumber, 0},
      {"+-1", NotANumber, 0},
      {"--1", NotANumber, 0},
      {" 1", NotANumber, 0},
      {"1 ", NotANumber, 0},
      {"1,0", NotANumber, 0},  // quoted: one field
      {"0x10", NotANumber, 0},
      {"1e", NotANumber, 0},
      {"abc", NotANumber, 0},
      {"nan", NotFinite, 0},
      {"+nan", NotFinite, 0},
      {"-inf", NotFinite, 0},
      {"Infinity", NotFinite, 0},
      {"1e999", NotFinite, 0},
      {"-1e999", NotFinite, 0},
      {"+1e309", NotFinite, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    auto d = data::base::ParseDataCSV("d,a,y\nr," + data::base::CsvField(c.cell) + ",1\n", "y", 1);
    if (c.want == Reads) {
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_EQ(d->x[0][0], c.value);
      continue;
    }
    ASSERT_FALSE(d);
    // The refusal quotes the cell's own text, so "1,0" shows without the file's quotes inside the
    // message's quotes.
    EXPECT_EQ(d.error().message, std::string("CSV line 2, field 2: \"") + c.cell + "\" is " +
                                     (c.want == NotFinite ? "not a finite number" : "not a number"));
  }
}

TEST(ParseDataCSV, QuotedFieldsAndNumberForms) {
  // Quoted header and label cells keep their inner comma, "Y" matches "y", and CRLF line ends read
  // like plain newlines; +1e3 gives 1000.
  auto d = data::base::ParseDataCSV("\"Day, local\",a,\"Y\"\r\n\"Mon, 1\",+1e3,-2.5\r\n", "y", 1);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->labels[0], "Day, local");
  EXPECT_EQ(d->thedates[0], "Mon, 1");
  EXPECT_EQ(d->x[0][0], 1000.0);
  EXPECT_EQ(d->y[0], -2.5);
}

TEST(ParseDataCSV, RepeatedDependentNameFirstWins) {
  // Two headers match y when case is ignored. The first one, y, becomes the dependent column, and
  // the later Y stays an input with its label.
  auto d = data::base::ParseDataCSV("d,y,Y\nr,1,2\n", "y", 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->y[0], 1.0);
  EXPECT_EQ(d->x[0], std::vector<double>{2.0});
  EXPECT_EQ(d->labels, (std::vector<std::string>{"d", "Y"}));
}

TEST(LoadDataFromCSVCol, MissingFileIsAnError) {
  // A path that cannot be opened fails, but, unlike the refusals of file kind and size below, it
  // is not marked as a data refusal.
  auto d = data::base::LoadDataFromCSVCol("/nonexistent/dir/file.csv", "y", 0.75);
  ASSERT_FALSE(d);
  EXPECT_FALSE(data::base::IsDataRefusal(d.error()));  // the training keeps its "No data" reply
}

// Only regular files are read: a FIFO would block, /dev/zero never ends, a
// folder has no data. Each is refused at once with its own message.
TEST(LoadDataFromCSVCol, OnlyRegularFilesAreRead) {
  // The process id keeps concurrent test processes from sharing one folder and FIFO.
  auto dir = std::filesystem::temp_directory_path() / ("avlo_csvkind_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "pipe.csv").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* kind;
  };
  // Each path is refused before any read, so the FIFO with no writer and the endless /dev/zero
  // cannot hang the test.
  const Case cases[] = {{fifo, "a FIFO"}, {"/dev/zero", "a character device"}, {dir.string(), "a folder"}};
  for (const auto& c : cases) {
    auto d = data::base::LoadDataFromCSVCol(c.path, "y", 0.75);
    ASSERT_FALSE(d) << c.path;
    // The message names the path and its kind, and IsDataRefusal marks it as a refusal of the
    // data.
    EXPECT_EQ(d.error().message, "csvfile " + c.path + " is " + c.kind + ", not a regular file");
    EXPECT_TRUE(data::base::IsDataRefusal(d.error()));
  }
  std::filesystem::remove_all(dir);
}

TEST(LoadDataFromCSVCol, SizeLimit) {
  auto dir = std::filesystem::temp_directory_path() / ("avlo_csvsize_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "d.csv").string();
  const std::string text = "d,a,y\nr,1,2\nr,2,4\n";  // 18 bytes
  ASSERT_TRUE(core::WriteFileAtomic(path, text, 0644));
  core::Limits l;
  // A limit equal to the file size still reads. One byte less refuses the file, and the message
  // quotes that limit: 18 - 1 = 17 bytes.
  l.max_csv_bytes = text.size();
  core::SetLimits(l);
  EXPECT_TRUE(data::base::LoadDataFromCSVCol(path, "y", 0.75));
  l.max_csv_bytes = text.size() - 1;
  core::SetLimits(l);
  auto d = data::base::LoadDataFromCSVCol(path, "y", 0.75);
  // Limits are global, so the defaults come back before any assertion can end the test and leave
  // the small limit to later tests.
  core::SetLimits(core::Limits{});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "csvfile " + path + " is larger than AVLO_MAXCSVBYTES (17 bytes)");
  std::filesystem::remove_all(dir);
}

// The file is read in pieces: records and quoted fields that straddle two
// pieces read as if whole.
TEST(LoadDataFromCSVCol, LargeFileReadsAcrossPieces) {
  auto dir = std::filesystem::temp_directory_path() / ("avlo_csvbig_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "d.csv").string();
  std::string text = "d,a,y\n";
  // Each row is about 25 bytes, so the file is roughly half a megabyte. Every row's y is twice its
  // a and its label names its index, so a record read wrongly at a piece edge fails the loop
  // below.
  for (int i = 0; i < 20000; ++i) text += "\"row " + std::to_string(i) + "\"," + std::to_string(i) + "," + std::to_string(2 * i) + "\n";
  ASSERT_TRUE(core::WriteFileAtomic(path, text, 0644));
  auto d = data::base::LoadDataFromCSVCol(path, "y", 0.75);
  ASSERT_TRUE(d) << d.error().message;
  ASSERT_EQ(d->y.size(), 20000u);
  for (size_t i = 0; i < d->y.size(); ++i) {
    ASSERT_EQ(d->x[i][0] * 2, d->y[i]) << i;
    ASSERT_EQ(d->thedates[i], "row " + std::to_string(i));
  }
  std::filesystem::remove_all(dir);
}

TEST(SaveDataToCSVCol, RowsAndSingleColumnForms) {
  auto dir = std::filesystem::temp_directory_path() / ("avlo_csv_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "p.csv").string();
  // Two rows of two inputs: each row is written as its label, its inputs, then the actual and the
  // predicted value. The label "y,z" is quoted, and numbers take their shortest form, so 1e-7 is
  // written as 1e-07.
  ASSERT_TRUE(data::base::SaveDataToCSVCol(path, {{1, 2}, {3, 0.1}}, {5, 6}, {5.5, 1e-7}, false, {"d", "a", "b"},
                                     {"x", "y,z"}));
  EXPECT_EQ(*core::ReadFile(path), "d,a,b,Actuals,Predicted\nx,1,2,5,5.5\n\"y,z\",3,0.1,6,1e-07\n");
  // Exactly one list: taken as one column of values.
  ASSERT_TRUE(data::base::SaveDataToCSVCol(path, {{1, 2}}, {5, 6}, {7, 8}, false, {"d", "a"}, {"x", "y"}));
  // So row x gets a = 1 and row y gets a = 2, rather than one row holding both values.
  EXPECT_EQ(*core::ReadFile(path), "d,a,Actuals,Predicted\nx,1,5,7\ny,2,6,8\n");
  ASSERT_TRUE(data::base::SaveDataToCSVCol(path, {}, {}, {}, false, {"d"}, {}));
  // Empty data still writes the header, with Actuals and Predicted after the given labels.
  EXPECT_EQ(*core::ReadFile(path), "d,Actuals,Predicted\n");
  std::filesystem::remove_all(dir);
}

TEST(CsvField, QuotesOnlyWhereNeeded) {
  // A field is quoted only when it holds a comma, a quote, a line feed or a carriage return, or
  // when it starts with a blank or tab. Inner quotes are doubled, and the empty string stays
  // empty.
  EXPECT_EQ(data::base::CsvField("abc"), "abc");
  EXPECT_EQ(data::base::CsvField(""), "");
  EXPECT_EQ(data::base::CsvField("a,b"), "\"a,b\"");
  EXPECT_EQ(data::base::CsvField("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(data::base::CsvField(" a"), "\" a\"");
  EXPECT_EQ(data::base::CsvField("\ta"), "\"\ta\"");
  EXPECT_EQ(data::base::CsvField("a\nb"), "\"a\nb\"");
  EXPECT_EQ(data::base::CsvField("a\rb"), "\"a\rb\"");
}

TEST(FormatCsvNumber, SinglePrecisionShortest) {
  // True gives double precision. False gives the shortest text that reads back as the same float,
  // so 1/3 prints 8 digits against 16, and 0.1 is 0.1 either way.
  EXPECT_EQ(data::base::FormatCsvNumber(0.1, false), "0.1");
  EXPECT_EQ(data::base::FormatCsvNumber(0.1, true), "0.1");
  EXPECT_EQ(data::base::FormatCsvNumber(1.0 / 3, false), "0.33333334");
  EXPECT_EQ(data::base::FormatCsvNumber(1.0 / 3, true), "0.3333333333333333");
  // Whole numbers print without a point. Very large ones switch to exponent form with a sign and
  // at least two exponent digits.
  EXPECT_EQ(data::base::FormatCsvNumber(123456789.0, true), "123456789");
  EXPECT_EQ(data::base::FormatCsvNumber(-2.5e22, true), "-2.5e+22");
  EXPECT_EQ(data::base::FormatCsvNumber(0, false), "0");
}

}  // namespace
