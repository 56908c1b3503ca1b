#include "torva/torvatraining.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "stream/producer.hpp"
#include "file_text.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path TempDir() {
  auto p = fs::temp_directory_path() / ("avlo_stream_" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

using testfiles::Slurp;

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%m/%d/%Y", &tm);
  return buf;
}

TEST(Parsejson, WritesColumnsInOrderWithQuoting) {
  auto dir = TempDir() / "models";
  const std::string data = R"({"RowsAlignedData":[
    {"TrainingData":[{"Dependentvariable":"y","Values":[1.5,2,3],"rows":"3"},
                     {"Independentvariable":"x,1","Values":["a\"b","c","d"],"rows":3}]},
    {"TrainingData":"[{\"Independentvariable\":\"x2\",\"Values\":[7,8,9,10],\"rows\":3}]"},
    {"TrainingData":"x"}]})";
  auto r = torva::parsejson(data, "cons", -999, dir.string());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->depvar, "y");
  EXPECT_EQ(r->path, (dir / "cons.csv").string());
  const std::string d = Today();
  EXPECT_EQ(Slurp(r->path), "Date,y,\"x,1\",x2\n" + d + ",1.5,\"a\"\"b\",7\n" + d + ",2,c,8\n" + d + ",3,d,9\n");
  EXPECT_EQ(fs::status(r->path).permissions() & fs::perms::owner_write, fs::perms::owner_write);
  auto numbered = torva::parsejson(data, "cons", 7, dir.string());
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->path, (dir / "cons_topicid7.csv").string());
  fs::remove_all(dir.parent_path());
}

// A column with fewer values than rows is refused, and nothing is written.
TEST(Parsejson, RefusesShortColumns) {
  auto dir = TempDir() / "short";
  const std::string data = R"({"RowsAlignedData":[{"TrainingData":[
      {"Dependentvariable":"y","Values":[1,2,3],"rows":3},{"Independentvariable":"x","Values":[1,2],"rows":3}]}]})";
  auto r = torva::parsejson(data, "c", -999, dir.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "AVLO training data: column x has 2 values for 3 rows");
  EXPECT_FALSE(fs::exists(dir / "c.csv"));
  fs::remove_all(dir.parent_path());
}

// A row count beyond the integers saturates (as in its text form) and is refused.
TEST(Parsejson, RowCountOutOfRangeIsRefused) {
  auto dir = TempDir() / "huge";
  for (const char* rows : {"1e300", "\"99999999999999999999\""}) {
    const std::string data =
        std::string(R"({"RowsAlignedData":[{"TrainingData":[{"Dependentvariable":"y","Values":[1],"rows":)") + rows +
        "}]}]}";
    auto r = torva::parsejson(data, "c", -999, dir.string());
    ASSERT_FALSE(r) << rows;
    EXPECT_EQ(r.error().message, "AVLO training data: column y has 1 values for 9223372036854775807 rows");
  }
  fs::remove_all(dir.parent_path());
}

// A row count without any variable object writes the header alone, however large it is.
TEST(Parsejson, RowCountWithoutVariablesWritesTheHeaderOnly) {
  auto dir = TempDir() / "novars";
  for (const char* rows : {"3", "1e300", "\"9223372036854775807\""}) {
    const std::string data = std::string(R"({"RowsAlignedData":[{"TrainingData":[{"rows":)") + rows + "}]}]}";
    auto r = torva::parsejson(data, "c", -999, dir.string());
    ASSERT_TRUE(r) << rows;
    EXPECT_EQ(r->depvar, "") << rows;
    EXPECT_EQ(Slurp(r->path), "Date\n") << rows;
  }
  fs::remove_all(dir.parent_path());
}

TEST(LenientObject, ObjectsOfThePartitionTexts) {
  EXPECT_EQ(torva::LenientObject({R"({"b":1,"a":[1,2],)"}), R"({"a":[1,2],"b":1})");
  EXPECT_EQ(torva::LenientObject({"not jso,", R"({"a":1,)"}), R"({"a":1})");
  EXPECT_EQ(torva::LenientObject({"[1,2,3,"}), std::nullopt);
  EXPECT_EQ(torva::LenientObject({}), std::nullopt);
  EXPECT_EQ(torva::LenientObject({R"({"a":1})"}), R"({"a":1})");  // a whole object from a file
}

// Regression: with several partitions the first text to close to an object was
// the data, so what was trained depended on which partition finished first. The
// members of all of them, in partition order, make one object; a member met
// again keeps its first value.
TEST(LenientObject, PartitionsJoinInPartitionOrderFirstValueWins) {
  const std::vector<std::string> parts{R"({"Date":"p0","a":0,)", "[9,", R"({"b":1,"Date":"p1",)",
                                       R"({"RowsAlignedData":[{"TrainingData":[]}],"a":2,)"};
  EXPECT_EQ(torva::LenientObject(parts), R"({"Date":"p0","RowsAlignedData":[{"TrainingData":[]}],"a":0,"b":1})");
}

// Regression: a text of 150,000 nested arrays crashed the server while the parsed
// value was serialised again. Texts nested deeper than a message are refused
// before they are parsed; the others still count.
TEST(LenientObject, NestingBeyondAMessageIsRefused) {
  const std::string deep = R"({"a":)" + std::string(150000, '[') + std::string(150000, ']') + ",";
  EXPECT_EQ(torva::LenientObject({deep}), std::nullopt);
  EXPECT_EQ(torva::LenientObject({deep, R"({"b":1,)"}), R"({"b":1})");
  const std::string within = R"({"a":)" + std::string(63, '[') + std::string(63, ']') + ",";
  EXPECT_TRUE(torva::LenientObject({within}));
}

// The JSON text of a "TrainingData" array is parsed a second time: it is held to
// the same bound before that parse, and nothing is written.
TEST(Parsejson, NestingBeyondAMessageIsRefused) {
  auto dir = TempDir() / "deep";
  const std::string deep_text = std::string(100000, '[') + std::string(100000, ']');
  const std::string data = R"({"RowsAlignedData":[{"TrainingData":")" + deep_text + R"("}]})";
  auto r = torva::parsejson(data, "c", -999, dir.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(torva::IsNestingRefusal(r.error()));
  EXPECT_FALSE(fs::exists(dir / "c.csv"));
  auto outer = torva::parsejson(R"({"a":)" + deep_text + "}", "c", -999, dir.string());
  ASSERT_FALSE(outer);
  EXPECT_TRUE(torva::IsNestingRefusal(outer.error()));
  EXPECT_FALSE(fs::exists(dir / "c.csv"));
  // The usual refusal is not a nesting one.
  auto short_column = torva::parsejson(
      R"({"RowsAlignedData":[{"TrainingData":[{"Dependentvariable":"y","Values":[],"rows":1}]}]})", "c", -999,
      dir.string());
  ASSERT_FALSE(short_column);
  EXPECT_FALSE(torva::IsNestingRefusal(short_column.error()));
  fs::remove_all(dir.parent_path());
}

TEST(AlgorithmDetails, ValidJsonWithByteCount) {
  torva::TorvaTraining t;
  t.consumerid = "c\"1";
  t.producerid = "p";
  t.consumefrom = "in<&>";
  t.produceto = "out";
  t.companyname = "acme \\ co";
  t.modelsearchtuner = 80;
  t.coefsubtopicnames = "a,b";
  const std::string rec = "{\n \"Algokey\": \"k_json\"\n}";
  const std::string m = torva::AlgorithmDetails(rec, t, "h:1", "host:8000", "machine", "ZQX-k", 12);
  json j = json::parse(m);
  EXPECT_EQ(j["Algokey"], "k_json");
  EXPECT_EQ(j["ConsumeridFrom"], "c\"1");
  EXPECT_EQ(j["ConsumingFrom"], "in<&>");
  EXPECT_EQ(j["Companyname"], "acme \\ co");
  EXPECT_EQ(j["Topicid"], -999);
  EXPECT_EQ(j["Numberofmessages"], 12);
  EXPECT_EQ(j["kafkakey"], "ZQX-k");
  EXPECT_EQ(j["BytesWritten"].get<size_t>(), m.find(",\"BytesWritten\""));
  EXPECT_NE(m.find("\"ConsumingFrom\":\"in<&>\""), std::string::npos);  // ordinary texts keep their form
}

TEST(Coefficients, SelectionByPositionAndName) {
  using V = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(torva::SelectCoefficients("p0,p1,p2", "0,5", "a,b"), (V{{"p0", "a"}}));
  EXPECT_EQ(torva::SelectCoefficients("p0,p1,p2", "1,0", "a,b"), (V{{"p1", "a"}, {"p0", "b"}}));
  EXPECT_EQ(torva::SelectCoefficients("p0,p1", "x,1,1", "a,b"), (V{{"p0", "a"}, {"p1", "b"}}));
  EXPECT_EQ(torva::SelectCoefficients("p0,p1", "-1,0", "a"), (V{}));
  EXPECT_EQ(torva::SelectCoefficients("p0", "", "a"), (V{}));
}

TEST(Coefficients, MessageMembers) {
  json plain = json::parse(torva::CoefficientMessage("1.5", "coefs", -999, "price", "ZQX-1", "id\"x", "30"));
  EXPECT_EQ(plain["Topic"], "coefs");
  EXPECT_FALSE(plain.contains("Maintopic"));
  EXPECT_EQ(plain["hyperprediction"], "1.5");
  EXPECT_EQ(plain["Identifier"], "id\"x");
  EXPECT_EQ(plain["Numberofmessages"], 30);
  EXPECT_EQ(plain["WindowEndUnixTime"], "na");
  EXPECT_TRUE(plain["Unixtime"].is_number_integer());
  json numbered = json::parse(torva::CoefficientMessage("1.5", "coefs", 7, "price", "ZQX-1", "", "30"));
  EXPECT_EQ(numbered["Topic"], "topicid7_price_preprocessed_AlgorithmParameter");
  EXPECT_EQ(numbered["Maintopic"], "coefs");
}

TEST(MessageKey, AlphabetAndLength) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
  for (int i = 0; i < 200; ++i) {
    const std::string k = stream::GenerateRandomStringConsumer(30);
    ASSERT_EQ(k.size(), 34u);
    ASSERT_EQ(k.substr(0, 4), "ZQX-");
    ASSERT_EQ(k.find_first_not_of(alphabet, 4), std::string::npos) << k;
  }
  EXPECT_NE(stream::GenerateRandomStringConsumer(30), stream::GenerateRandomStringConsumer(30));
}

}  // namespace
