#include "anomaly/event_data.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace anomaly;
using Texts = std::vector<std::string>;

TEST(EventData, FieldsValuesAndKey) {
  // The second element carries its fields as JSON text and replaces "amount";
  // dependent variables are not fields; the first object of a name counts.
  const std::string json = R"({"RowsAlignedData":[
    {"Kafkakey":"k1","TrainingData":[{"Dependentvariable":"y","Values":[1,2]},
      {"Independentvariable":"amount","Values":[1,2.5,"-3"]},{"Independentvariable":"city","Values":["a b",7]},
      {"Independentvariable":"city","Values":["ignored"]}]},
    {"TrainingData":"[{\"Independentvariable\":\"amount\",\"Values\":[4,5]}]"},
    {"TrainingData":"x"}]})";
  auto d = parseanomalyjson(json, "c1");
  EXPECT_EQ(d.fields, (TextFields{{"amount", {"4", "5"}}, {"city", {"a b", "7"}}}));
  EXPECT_EQ(d.names, 4);
  EXPECT_EQ(d.key, "k1");

  EXPECT_EQ(parseanomalyjson(R"({"RowsAlignedData":[{"Kafkakey":"k\"7"}]})", "").key, "k\"7");
  auto two = parseanomalyjson(R"({"RowsAlignedData":[{"Kafkakey":"k1"},{"Kafkakey":"k2"}]})", "");
  EXPECT_EQ(two.key, "k1\",\"k2");
  EXPECT_TRUE(two.fields.empty());
  EXPECT_TRUE(parseanomalyjson("[1,2]", "").fields.empty());
  EXPECT_TRUE(parseanomalyjson("{not json", "").fields.empty());
}

TEST(EventData, NumericAndTextFields) {
  auto g = checkanomalymap(TextFields{{"mixed", {"1", "2", "x"}},
                                      {"numbers", {"1", "2.5", "-3", "1e2"}},
                                      {"notfinite", {"1", "NaN"}},
                                      {"blank", {"1", ""}}});
  EXPECT_EQ(g.numeric, (NumberFields{{"numbers", {1, 2.5, -3, 100}}}));
  EXPECT_EQ(g.text, (TextFields{{"blank", {"1", ""}}, {"mixed", {"1", "2", "x"}}, {"notfinite", {"1", "NaN"}}}));
}

TEST(EventData, PeersOfTheTestTopics) {
  const std::string msg = R"({ "numericstreams":{"amount_threshnumber":300,"amount":[1,2.5],"other":[9]},
    "stringstreams":{"city":["PARIS","ROME"]}})";
  FlagsMap flags{{"Grand", {"or"}},
                 {"amount", {"numeric", "or"}},
                 {"Amount", {"NUMERIC", "or"}},
                 {"city", {"string", "or"}},
                 {"name", {"string", "or"}}};
  auto g = parsejsonpeers(msg, flags);
  EXPECT_EQ(g.numeric, (NumberFields{{"Amount", {}}, {"amount", {1, 2.5}}}));
  EXPECT_EQ(g.text, (TextFields{{"city", {"PARIS", "ROME"}}, {"name", {}}}));
}

TEST(EventData, QuotedFilesAndPaths) {
  const auto dir = std::filesystem::temp_directory_path() / ("event_data_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::string& content) {
    std::ofstream(dir / name) << content;
    return (dir / name).string();
  };
  EXPECT_EQ(ReadQuotedFile(write("a", "\"{\\\"x\\\":[1,\\\"a\\\\\\\\b\\\"]}\"\n")).value(), "{\"x\":[1,\"a\\\\b\"]}");
  EXPECT_EQ(ReadQuotedFile(write("b", "{\"x\":1}")).value(), "");
  EXPECT_FALSE(ReadQuotedFile((dir / "missing").string()));
  std::filesystem::remove_all(dir);

  EXPECT_EQ(SlashPath("C:\\data\\x"), "C:/data/x");
  EXPECT_EQ(CloseObject("{\"a\":1,"), "{\"a\":1}");
  EXPECT_EQ(CloseObject(""), "");
}

}  // namespace
