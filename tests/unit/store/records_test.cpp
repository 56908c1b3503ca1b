/*
 * Tests the training record's JSON text for its three shapes, the avlodb store of records and
 * settings, the model info files with their fallback, the readers readinfoalgo and
 * Readinfoalgohyper, and the check that keeps keys inside the models folder. The StoreTest fixture
 * runs each test in a new working folder with a models subfolder and UTC as time zone, so relative
 * paths such as avlo.db land there and times print with Z. Stored and TxId read the resulting file
 * straight through the key store, apart from the avlodb functions under test. Many cases capture
 * stdout to check the INFO and ERROR lines printed.
 */
#include "store/records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/atomic_file.hpp"
#include "core/timefmt.hpp"
#include "store/avlodb.hpp"
#include "store/kv/db.hpp"
#include "file_text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using testfiles::Slurp;
using testfiles::Spit;

// Runs each test in a fresh working directory, in UTC.
class StoreTest : public ::testing::Test {
 protected:
  // TZ must be set before ReloadTimeZone so Created times format in UTC; the folder name carries
  // the process id so separate test processes do not share it.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    core::ReloadTimeZone();
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("records_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "models");
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Value of key in bucket, read with the store directly.
  std::optional<std::string> Stored(const std::string& bucket, const std::string& key) {
    // Opens read-only on each call, so it sees the last committed state; a missing bucket
    // (GetBucket holding nullptr) or key gives nullopt.
    auto db = store::avlodb::kv::Db::Open("avlo.db", store::avlodb::kv::OpenMode::kReadOnly);
    EXPECT_TRUE(db.has_value());
    auto tx = (*db)->Begin(false);
    auto b = (*tx)->Root().GetBucket(bucket);
    if (!*b) return std::nullopt;
    auto v = (*b)->Get(key);
    if (!v->has_value()) return std::nullopt;
    return std::string(**v);
  }
  // Used to count commits made between two reads.
  std::uint64_t TxId() {
    auto db = store::avlodb::kv::Db::Open("avlo.db", store::avlodb::kv::OpenMode::kReadOnly);
    auto tx = (*db)->Begin(false);
    return (*tx)->meta().txid;
  }
  fs::path old_, dir_;
};

// 42013000 ns is 42.013 ms, which the JSON below shows as .042013 at microsecond precision.
const system_clock::time_point kCreated =
    sys_days{year{2023} / 7 / 8} + hours{14} + minutes{3} + seconds{5} + nanoseconds{42013000};

// DependentVariable holds <, & and > to test escaping, and YStd 1e-7 tests the exponent form of
// small doubles.
store::Traininggb SalesRecord() {
  store::Traininggb r;
  r.Algokey = "sales_json";
  r.Algo = "sales_jsonrdg";
  r.DependentVariable = "Units<&>";
  r.Forecastaccuracy = 0.917;
  r.Filename = "/data/sales.csv";
  r.Fieldnames = "Date,Units,Price";
  r.TestResultsFile = "/m/sales_json_predictions.csv";
  r.Deployed = 1;
  r.DeployedTo = "Local Machine Deploy Folder";
  r.Created = core::Rfc3339(kCreated);
  r.Fullpathtomodels = "/m";
  r.YMean = 12.5;
  r.YStd = 1e-7;
  r.Identifier = "";
  r.AccuracyThreshold = 0.8;
  r.Minmax = "1.000:2.000";
  r.MachineLearningAlgorithm = "Ridge Regression";
  r.ParameterEstimates = "0.5,1.25";
  r.HasConstantTerm = 0;
  return r;
}

TEST(Records, RegressionRecordJsonExactly) {
  ::setenv("TZ", "UTC", 1);
  core::ReloadTimeZone();
  EXPECT_EQ(store::ToJson(SalesRecord()),
            "{\n"
            " \"Algokey\": \"sales_json\",\n"
            " \"Algo\": \"sales_jsonrdg\",\n"
            " \"DependentVariable\": \"Units\\u003c\\u0026\\u003e\",\n"
            " \"Forecastaccuracy\": 0.917,\n"
            " \"Filename\": \"/data/sales.csv\",\n"
            " \"Fieldnames\": \"Date,Units,Price\",\n"
            " \"TestResultsFile\": \"/m/sales_json_predictions.csv\",\n"
            " \"Deployed\": 1,\n"
            " \"DeployedTo\": \"Local Machine Deploy Folder\",\n"
            " \"Created\": \"2023-07-08T14:03:05.042013Z\",\n"
            " \"Fullpathtomodels\": \"/m\",\n"
            " \"YMean\": 12.5,\n"
            " \"YStd\": 1e-7,\n"
            " \"Identifier\": \"\",\n"
            " \"AccuracyThreshold\": 0.8,\n"
            " \"Minmax\": \"1.000:2.000\",\n"
            " \"MachineLearningAlgorithm\": \"Ridge Regression\",\n"
            " \"ParameterEstimates\": \"0.5,1.25\",\n"
            " \"HasConstantTerm\": 0\n"
            "}");
}

TEST(Records, ClassifierRecordOrderWithEmptyMembers) {
  ::setenv("TZ", "UTC", 1);
  core::ReloadTimeZone();
  store::Traininggb r;
  r.Shape = store::RecordShape::Classifier;
  r.MachineLearningAlgorithm = "Logistic Regression";
  r.HasConstantTerm = 1;
  r.Algokey = "iris_json";
  r.Algo = "iris_jsonlgt";
  r.Forecastaccuracy = 0.95;
  r.DependentVariable = "Class";
  r.Created = core::Rfc3339(kCreated);
  // The classifier shape moves Forecastaccuracy before DependentVariable and has no YMean or YStd;
  // unset strings print as "" and unset numbers as 0.
  EXPECT_EQ(store::ToJson(r),
            "{\n"
            " \"Algokey\": \"iris_json\",\n"
            " \"Algo\": \"iris_jsonlgt\",\n"
            " \"Forecastaccuracy\": 0.95,\n"
            " \"DependentVariable\": \"Class\",\n"
            " \"Filename\": \"\",\n"
            " \"Fieldnames\": \"\",\n"
            " \"TestResultsFile\": \"\",\n"
            " \"Deployed\": 0,\n"
            " \"DeployedTo\": \"\",\n"
            " \"Created\": \"2023-07-08T14:03:05.042013Z\",\n"
            " \"Fullpathtomodels\": \"\",\n"
            " \"Identifier\": \"\",\n"
            " \"AccuracyThreshold\": 0,\n"
            " \"Minmax\": \"\",\n"
            " \"MachineLearningAlgorithm\": \"Logistic Regression\",\n"
            " \"ParameterEstimates\": \"\",\n"
            " \"HasConstantTerm\": 1\n"
            "}");
}

// Every member of the classifier and database shapes set to a value that shows
// its place and its form (escapes, shortest doubles, negative integers).
TEST(Records, ClassifierAndDatabaseShapesJsonExactly) {
  ::setenv("TZ", "UTC", 1);
  core::ReloadTimeZone();
  store::Traininggb c;
  c.Shape = store::RecordShape::Classifier;
  c.Algokey = "iris_json";
  c.Algo = "iris_jsongbc";
  // 0.1 + 0.2 is not exactly 0.3, so the shortest text that reads back to the same double is
  // 0.30000000000000004.
  c.Forecastaccuracy = 0.1 + 0.2;
  c.DependentVariable = "Class<1>";
  c.Filename = "/d/iris&.csv";
  c.Fieldnames = "Date,w,l";
  c.TestResultsFile = "/m/iris_json_predictions.csv";
  c.Deployed = -3;
  c.DeployedTo = "ERROR: Deploying to Remote Machine Models Folder: \"no\"";
  c.Created = core::Rfc3339(kCreated);
  c.Fullpathtomodels = "/m";
  c.Identifier = "id\t1";
  // 1e21 prints in exponent form as 1e+21.
  c.AccuracyThreshold = 1e21;
  c.Minmax = "0.000:1.000,2.000:3.000";
  c.MachineLearningAlgorithm = "Boosted Trees";
  c.ParameterEstimates = "0.1000000,-2.0000000";
  c.HasConstantTerm = 0;
  EXPECT_EQ(store::ToJson(c),
            "{\n"
            " \"Algokey\": \"iris_json\",\n"
            " \"Algo\": \"iris_jsongbc\",\n"
            " \"Forecastaccuracy\": 0.30000000000000004,\n"
            " \"DependentVariable\": \"Class\\u003c1\\u003e\",\n"
            " \"Filename\": \"/d/iris\\u0026.csv\",\n"
            " \"Fieldnames\": \"Date,w,l\",\n"
            " \"TestResultsFile\": \"/m/iris_json_predictions.csv\",\n"
            " \"Deployed\": -3,\n"
            " \"DeployedTo\": \"ERROR: Deploying to Remote Machine Models Folder: \\\"no\\\"\",\n"
            " \"Created\": \"2023-07-08T14:03:05.042013Z\",\n"
            " \"Fullpathtomodels\": \"/m\",\n"
            " \"Identifier\": \"id\\t1\",\n"
            " \"AccuracyThreshold\": 1e+21,\n"
            " \"Minmax\": \"0.000:1.000,2.000:3.000\",\n"
            " \"MachineLearningAlgorithm\": \"Boosted Trees\",\n"
            " \"ParameterEstimates\": \"0.1000000,-2.0000000\",\n"
            " \"HasConstantTerm\": 0\n"
            "}");

  store::Traininggb d;
  // The database shape ends after Created, and Created is written as stored even when it is not a
  // time.
  d.Shape = store::RecordShape::Database;
  d.Algokey = "sales_json";
  d.Algo = "sales_jsonnn";
  d.DependentVariable = "Units";
  // A double with no fraction, such as -9999999999.0, prints without a decimal point.
  d.Forecastaccuracy = -9999999999.0;
  d.Filename = "/data/sales.csv";
  d.Fieldnames = "Date,Units";
  d.TestResultsFile = "/m/p.csv";
  d.Deployed = 2;
  d.DeployedTo = "Remote Machine Deploy Folder: /r";
  d.Created = "not a time <as stored>";
  EXPECT_EQ(store::ToJson(d),
            "{\n"
            " \"Algokey\": \"sales_json\",\n"
            " \"Algo\": \"sales_jsonnn\",\n"
            " \"DependentVariable\": \"Units\",\n"
            " \"Forecastaccuracy\": -9999999999,\n"
            " \"Filename\": \"/data/sales.csv\",\n"
            " \"Fieldnames\": \"Date,Units\",\n"
            " \"TestResultsFile\": \"/m/p.csv\",\n"
            " \"Deployed\": 2,\n"
            " \"DeployedTo\": \"Remote Machine Deploy Folder: /r\",\n"
            " \"Created\": \"not a time \\u003cas stored\\u003e\"\n"
            "}");
}

TEST(Records, AccuracyTextIsShortestSinglePrecisionExponentForm) {
  const std::pair<double, const char*> cases[] = {
      {0.917, "9.17E-01"}, {0.9, "9E-01"},     {-3.456, "-3.456E+00"},
      {0, "0E+00"},        {-9999999999.0, "-1E+10"}, {1e-7, "1E-07"},
  };
  // Shortest digits for the value as a single-precision float, with a capital E and a signed
  // exponent of at least two digits; -9999999999 rounds to 1E+10 in float.
  for (const auto& [v, want] : cases) EXPECT_EQ(store::avlodb::AccuracyText(v), want) << v;
}

TEST_F(StoreTest, StoreThenReadGivesTheDatabaseRecord) {
  const std::string json = store::ToJson(SalesRecord());
  // PutRecord stores each member as its own key in a bucket named after the record key, with
  // Forecastaccuracy in AccuracyText form and Deployed as decimal text.
  auto put = store::avlodb::PutRecord("avlo.db", "sales_json", json);
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(Stored("sales_json", "Forecastaccuracy"), "9.17E-01");
  EXPECT_EQ(Stored("sales_json", "Deployed"), "1");
  EXPECT_EQ(Stored("sales_json", "Created"), "2023-07-08T14:03:05.042013Z");
  // New file: owner only.
  EXPECT_EQ(fs::status("avlo.db").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // GetRecord rebuilds database-shape JSON from the bucket, turning 9.17E-01 back into 0.917.
  auto got = store::avlodb::GetRecord("avlo.db", "sales_json");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got,
            "{\n"
            " \"Algokey\": \"sales_json\",\n"
            " \"Algo\": \"sales_jsonrdg\",\n"
            " \"DependentVariable\": \"Units\\u003c\\u0026\\u003e\",\n"
            " \"Forecastaccuracy\": 0.917,\n"
            " \"Filename\": \"/data/sales.csv\",\n"
            " \"Fieldnames\": \"Date,Units,Price\",\n"
            " \"TestResultsFile\": \"/m/sales_json_predictions.csv\",\n"
            " \"Deployed\": 1,\n"
            " \"DeployedTo\": \"Local Machine Deploy Folder\",\n"
            " \"Created\": \"2023-07-08T14:03:05.042013Z\"\n"
            "}");
}

TEST_F(StoreTest, StoreIsOneTransactionAndKeepsOtherWritersKeys) {
  // PutOptimal adds the Optimal key to the same bucket.
  ASSERT_TRUE(store::avlodb::PutRecord("avlo.db", "sales_json", store::ToJson(SalesRecord())));
  ASSERT_TRUE(store::avlodb::PutOptimal("avlo.db", "sales_json", "{\"best\":[1,2]}"));
  const auto before = TxId();
  auto r = SalesRecord();
  r.Algo = "sales_jsonnn";
  r.Deployed = 0;
  // Rewriting the record is one commit (txid rises by exactly one) and leaves Optimal in place.
  ASSERT_TRUE(store::avlodb::PutRecord("avlo.db", "sales_json", store::ToJson(r)));
  EXPECT_EQ(TxId(), before + 1);
  EXPECT_EQ(Stored("sales_json", "Algo"), "sales_jsonnn");
  EXPECT_EQ(Stored("sales_json", "Deployed"), "0");
  EXPECT_EQ(Stored("sales_json", "Optimal"), "{\"best\":[1,2]}");
}

TEST_F(StoreTest, StoreOfMissingOrWrongMembersGivesEmptiesAndZeros) {
  // A number where text is expected and text where a number is expected are stored as empty and
  // zero; an absent Forecastaccuracy gives 0E+00.
  ASSERT_TRUE(store::avlodb::PutRecord("avlo.db", "k", "{\"Algo\":5,\"Deployed\":\"2\"}"));
  EXPECT_EQ(Stored("k", "Algo"), "");
  EXPECT_EQ(Stored("k", "Deployed"), "0");
  EXPECT_EQ(Stored("k", "Forecastaccuracy"), "0E+00");
  // Text that is not JSON still stores a record of empty members.
  ASSERT_TRUE(store::avlodb::PutRecord("avlo.db", "k2", "not json"));
  EXPECT_EQ(Stored("k2", "Algokey"), "");
}

TEST_F(StoreTest, ListingIsByteOrderedEscapedAndEmptyWhenNoBucket) {
  // Listing before avlo.db exists succeeds with an empty array and prints the open and result
  // lines.
  testing::internal::CaptureStdout();
  auto empty = store::avlodb::Keys("avlo.db");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "{\"AVLOALGOKEYS\":[]}");
  EXPECT_NE(out.find("INFO [opendb avlodb]"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO [{\"AVLOALGOKEYS\":[]}]"), std::string::npos) << out;

  // Byte order puts upper-case R before a, and a before lower-case r; keys are numbered from key1
  // in that order and the quote is escaped.
  for (const char* k : {"sales_json", "Rain_json", "a\"b", "rain_json"})
    ASSERT_TRUE(store::avlodb::PutRecord("avlo.db", k, "{}"));
  auto list = store::avlodb::Keys("avlo.db");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list,
            "{\"AVLOALGOKEYS\":[{\"key1\":\"Rain_json\"},{\"key2\":\"a\\\"b\"},{\"key3\":\"rain_json\"},"
            "{\"key4\":\"sales_json\"}]}");
}

TEST_F(StoreTest, ReadOfMissingBucketIsEmptyWithTheLine) {
  testing::internal::CaptureStdout();
  // A missing bucket is a successful empty result, with an ERROR line on stdout.
  auto got = store::avlodb::GetRecord("avlo.db", "nothing_json");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
  EXPECT_NE(out.find("ERROR [opendb no bucket]"), std::string::npos) << out;
}

TEST_F(StoreTest, PutOfAMaskedValueKeepsTheStoredOne) {
  // Put returns the value now stored.
  auto put = store::avlodb::Put("avlo.db", "SASLPASSWORD", "s3cret");
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(*put, "s3cret");
  // Eight stars, twenty stars and a value starred in the middle are each taken as a mask: the
  // stored secret stays and is returned.
  for (const std::string& mask : {std::string(8, '*'), std::string(20, '*'), std::string("ab********cd")}) {
    auto m = store::avlodb::Put("avlo.db", "SASLPASSWORD", mask);
    EXPECT_EQ(*m, "s3cret") << mask;
  }
  EXPECT_EQ(*store::avlodb::Get("avlo.db", "SASLPASSWORD"), "s3cret");
  // A run of seven stars is stored as given in this case.
  EXPECT_EQ(*store::avlodb::Put("avlo.db", "SASLPASSWORD", "*******"),
            "*******");
  EXPECT_EQ(*store::avlodb::Get("avlo.db", "SASLPASSWORD"), "*******");
  testing::internal::CaptureStdout();
  // A name never put reads as empty and prints the no-bucket line.
  EXPECT_EQ(*store::avlodb::Get("avlo.db", "CAFILE"), "");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ERROR [opendb no bucket]"), std::string::npos);
}

TEST_F(StoreTest, AFileThatIsNotADatabaseIsRefusedAndLeftAlone) {
  // A file of only 'x' bytes makes PutRecord fail with an ERROR line and leaves the file byte for
  // byte unchanged.
  const std::string junk(8192, 'x');
  Spit("avlo.db", junk);
  testing::internal::CaptureStdout();
  auto got = store::avlodb::PutRecord("avlo.db", "k", "{}");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(got.has_value());
  EXPECT_NE(out.find("ERROR [opendb avlodb - "), std::string::npos) << out;
  EXPECT_EQ(Slurp("avlo.db"), junk);
}

TEST_F(StoreTest, InfoFileWriteAndFallback) {
  auto w = store::WriteInfoFile("models", "sales_json", "{}");
  ASSERT_TRUE(w.has_value());
  // WriteInfoFile returns the path it wrote.
  EXPECT_EQ(*w, "models/sales_json_.info");
  // umask can only be read by setting it, so it is set to 0 and restored at once; the file mode is
  // 0644 less that mask.
  const mode_t um = ::umask(0);
  ::umask(um);
  EXPECT_EQ(fs::status("models/sales_json_.info").permissions(), static_cast<fs::perms>(0644 & ~um));

  // "_.info" cannot be replaced (a folder holds its name): the fallback is written.
  fs::create_directories("models/rain_json_.info/x");
  w = store::WriteInfoFile("models", "rain_json", "{\"a\":1}");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, "models/rain_json_.infow");
  EXPECT_EQ(Slurp("models/rain_json_.infow"), "{\"a\":1}");

  // A successful write removes a stale fallback, which readers would promote.
  Spit("models/sales_json_.infow", "{\"old\":1}");
  // After a normal write, the older .infow is gone.
  ASSERT_TRUE(store::WriteInfoFile("models", "sales_json", "{\"new\":1}"));
  EXPECT_FALSE(fs::exists("models/sales_json_.infow"));
}

TEST_F(StoreTest, ReadinfoalgohyperPromotesTheFallbackAndReadsIt) {
  fs::create_directories("m");
  Spit("m/sales_json_.infow", "{\"Algo\":\"sales_jsonlrg\",\"DependentVariable\":\"Units\"}");
  Spit("m/sales_json_.ymean", "12.500");
  Spit("m/sales_json_.ystd", "1.250");
  // With flag "0" the y mean and y std files are read; the .infow fallback is moved to .info
  // first, and a member it lacks, such as Filename, reads as empty.
  auto got = store::Readinfoalgohyper("sales_json", 0, 7, "m", "0");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->algo, "sales_jsonlrg");
  EXPECT_EQ(got->ymean, "12.500");
  EXPECT_EQ(got->ystd, "1.250");
  EXPECT_EQ(got->dependent_variable, "Units");
  EXPECT_EQ(got->filename, "");
  EXPECT_FALSE(fs::exists("m/sales_json_.infow"));
  EXPECT_TRUE(fs::exists("m/sales_json_.info"));

  // Any other logistic flag leaves the y files alone.
  fs::remove("m/sales_json_.ymean");
  // Flag "1" skips the y files, so the removed .ymean is not an error and ymean stays empty.
  got = store::Readinfoalgohyper("sales_json", 0, 7, "m", "1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ymean, "");
}

// Predictions keep what they read of these files; a rewritten file must be
// read again, also when its size does not change.
TEST_F(StoreTest, ReadinfoalgohyperSeesRewrittenFiles) {
  fs::create_directories("m");
  ASSERT_TRUE(store::WriteInfoFile("m", "rain_json", "{\"Algo\":\"rain_jsonlrg\"}"));
  ASSERT_TRUE(core::WriteFileAtomic("m/rain_json_.ymean", "12.500", 0644));
  ASSERT_TRUE(core::WriteFileAtomic("m/rain_json_.ystd", "1.250", 0644));
  // Two reads of unchanged files give the same answer.
  for (int round = 0; round < 2; ++round) {
    auto got = store::Readinfoalgohyper("rain_json", 0, 7, "m", "0");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->algo, "rain_jsonlrg");
    EXPECT_EQ(got->ymean, "12.500");
  }
  // The rewritten texts keep their sizes ("rain_jsonlrg" and "rain_jsonrdg", "12.500" and
  // "13.750"), yet the next read must see the new text.
  ASSERT_TRUE(store::WriteInfoFile("m", "rain_json", "{\"Algo\":\"rain_jsonrdg\"}"));
  ASSERT_TRUE(core::WriteFileAtomic("m/rain_json_.ymean", "13.750", 0644));
  auto got = store::Readinfoalgohyper("rain_json", 0, 7, "m", "0");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->algo, "rain_jsonrdg");
  EXPECT_EQ(got->ymean, "13.750");
  // A file that disappears is an error again, not an old answer.
  fs::remove("m/rain_json_.ystd");
  EXPECT_FALSE(store::Readinfoalgohyper("rain_json", 0, 7, "m", "0").has_value());
}

TEST_F(StoreTest, ReadinfoalgohyperErrors) {
  fs::create_directories("m");
  Spit("m/a_json_.info", "{\"Algo\":3}");
  Spit("m/b_json_.info", "{\"Algo\":\"b_jsonnn\"}");
  struct Case {
    const char* key;
    const char* folder;
    const char* logistic;
    const char* line;
  };
  // An empty folder, a non-text Algo, a missing .ymean under flag "0", and a missing info file
  // each fail with their own line; a prefix is matched where the line goes on with details.
  const Case cases[] = {
      {"a_json", "", "1", "ERROR [readinfoalgohyper Root path is empty for Topicid=7 PKEY=a_json]"},
      {"a_json", "m", "1", "ERROR [readinfoalgohyper Algo not found- "},
      {"b_json", "m", "0", "ERROR [readinfoalgohyper - Cannot open y mean file:"},
      {"c_json", "m", "1", "ERROR [readinfoalgohyper - "},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto got = store::Readinfoalgohyper(c.key, 0, 7, c.folder, c.logistic);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(got.has_value()) << c.line;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
  }
  // The returned error for an empty folder differs from the printed line.
  EXPECT_EQ(store::Readinfoalgohyper("a", 0, 7, "", "1").error().message, "Path to models is empty");
}

TEST_F(StoreTest, ReadinfoalgoStoresTheInfoFileUnderItsAlgokey) {
  // readinfoalgo looks in the models folder, promotes the .infow file and stores the record under
  // its Algokey in avlo.db.
  Spit("models/sales_json_.infow", store::ToJson(SalesRecord()));
  ASSERT_TRUE(store::readinfoalgo("sales_json", 0).has_value());
  EXPECT_TRUE(fs::exists("models/sales_json_.info"));
  EXPECT_EQ(Stored("sales_json", "Algo"), "sales_jsonrdg");
}

TEST_F(StoreTest, ReadinfoalgoBadRecordsPrintOneLineAndLeaveTheDatabase) {
  struct Case {
    const char* content;
    const char* line;
  };
  // The first four cases each lack one required member (Algokey, Algo, DependentVariable,
  // Filename); the fifth has all four and still fails; broken JSON reports the missing key.
  const Case cases[] = {
      {"{\"Algo\":\"x\",\"DependentVariable\":\"d\",\"Filename\":\"f\"}", "ERROR [movetodeploy Key not found - "},
      {"{\"Algokey\":\"k_json\",\"DependentVariable\":\"d\",\"Filename\":\"f\"}",
       "ERROR [movetodeploy Algo`Key not found - "},
      {"{\"Algokey\":\"k_json\",\"Algo\":\"x\",\"Filename\":\"f\"}",
       "ERROR [movetodeploy Dependent variable not found - "},
      {"{\"Algokey\":\"k_json\",\"Algo\":\"x\",\"DependentVariable\":\"d\"}",
       "ERROR [movetodeploy Filename variable not found - "},
      {"{\"Algokey\":\"k_json\",\"Algo\":\"x\",\"DependentVariable\":\"d\",\"Filename\":\"f\"}",
       "ERROR [readinfoalgo There was an error reading the algorithm]"},
      {"{oops", "ERROR [movetodeploy Key not found - "},
  };
  for (const auto& c : cases) {
    Spit("models/k_json_.info", c.content);
    testing::internal::CaptureStdout();
    auto got = store::readinfoalgo("k_json", 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // readinfoalgo reports these cases on stdout and still returns success.
    EXPECT_TRUE(got.has_value()) << c.content;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // No second ERROR may follow the matched one.
    EXPECT_EQ(out.find("ERROR", out.find(c.line) + 1), std::string::npos) << "one ERROR line: " << out;
    // Either no database was created or it holds no Algo for k_json.
    EXPECT_FALSE(fs::exists("avlo.db") && Stored("k_json", "Algo").has_value()) << c.content;
  }
}

TEST_F(StoreTest, KeysThatLeaveTheFolderAreNotFound) {
  // A record one level up that an escaping key would reach.
  Spit("x_.info", store::ToJson(SalesRecord()));
  // With x_.info in the working folder and this file in models, "../x" and ".." would each reach a
  // record if they were not refused.
  Spit("models/.._.info", store::ToJson(SalesRecord()));
  // Each key is refused by SafeAlgokey and by all three file functions.
  for (const char* key : {"../x", "..\\x", "..", ".", "", "a/b"}) {
    EXPECT_FALSE(store::SafeAlgokey(key)) << key;
    EXPECT_FALSE(store::readinfoalgo(key, 0).has_value()) << key;
    EXPECT_FALSE(store::Readinfoalgohyper(key, 0, 0, "models", "1").has_value()) << key;
    EXPECT_FALSE(store::WriteInfoFile("models", key, "{}").has_value()) << key;
  }
  // No refused key created the database.
  EXPECT_FALSE(fs::exists("avlo.db"));
  EXPECT_TRUE(store::SafeAlgokey("sales_json"));
  // A key that only starts with two dots is accepted.
  EXPECT_TRUE(store::SafeAlgokey("..sales"));
}

}  // namespace
