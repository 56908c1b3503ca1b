/*
 * Tests of the event-data readers. parseanomalyjson gathers independent-variable fields and the
 * key from a message, refusing nesting that is too deep. checkanomalymap splits fields into
 * numeric and text, refusing numeric fields with non-finite values. parsejsonpeers picks the peers
 * of the topics the flags name. Small helpers read quoted files, turn backslashes into slashes and
 * close a JSON object.
 */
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
  // The third element's "x" is not JSON and adds nothing. names counts every independent-variable
  // object read, the duplicate city included: three in the first element and one in the second.
  auto d = parseanomalyjson(json, "c1").value();
  EXPECT_EQ(d.fields, (TextFields{{"amount", {"4", "5"}}, {"city", {"a b", "7"}}}));
  EXPECT_EQ(d.names, 4);
  EXPECT_EQ(d.key, "k1");

  EXPECT_EQ(parseanomalyjson(R"({"RowsAlignedData":[{"Kafkakey":"k\"7"}]})", "")->key, "k\"7");
  auto two = parseanomalyjson(R"({"RowsAlignedData":[{"Kafkakey":"k1"},{"Kafkakey":"k2"}]})", "").value();
  // Keys from several elements are joined with the separator `","`.
  EXPECT_EQ(two.key, "k1\",\"k2");
  EXPECT_TRUE(two.fields.empty());
  // Input that is not an object, or not JSON at all, yields an empty result rather than an error.
  EXPECT_TRUE(parseanomalyjson("[1,2]", "")->fields.empty());
  EXPECT_TRUE(parseanomalyjson("{not json", "")->fields.empty());
}

// Regression: a deeply nested message (or the JSON text of its arrays) was walked
// recursively and overflowed the stack. It is refused before it is parsed.
TEST(EventData, NestingBeyondAMessageIsRefusedBeforeParsing) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto quoted = [](const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out + "\"";
  };
  // Three shapes of the same 200,000-level nesting: raw in Values, as the quoted text of
  // TrainingData, and as quoted text inside Values.
  for (const std::string& msg :
       {R"({"RowsAlignedData":[{"TrainingData":[{"Independentvariable":"a","Values":)" + deep + "}]}]}",
        R"({"RowsAlignedData":[{"TrainingData":)" + quoted(deep) + "}]}",
        R"({"RowsAlignedData":[{"TrainingData":[{"Independentvariable":"a","Values":)" + quoted(deep) + "}]}]}"}) {
    auto d = parseanomalyjson(msg, "");
    ASSERT_FALSE(d) << msg.substr(0, 80);
    EXPECT_EQ(d.error().message, "event data nests deeper than a message may");
  }
  // Within the bound the values are read as usual.
  const std::string ok = std::string(50, '[') + std::string(50, ']');
  // Values wraps the 50 levels in one more array, so the field gets a single value.
  auto d = parseanomalyjson(R"({"RowsAlignedData":[{"TrainingData":[{"Independentvariable":"a","Values":[)" + ok +
                                "]}]}]}",
                            "");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->fields.at("a").size(), 1u);
  FlagsMap flags{{"a", {"string", "or"}}};
  // Over-deep peers do not fail this reader; the flagged topic simply gets an empty list.
  EXPECT_EQ(parsejsonpeers(R"({"stringstreams":{"a":)" + deep + "}}", flags).text, (TextFields{{"a", {}}}));
}

TEST(EventData, NumericAndTextFields) {
  // A field is numeric only when every value reads as a number. One "x" or "" keeps the whole
  // field text, and "words" stays text because "Bob" is no number, so its out-of-range values are
  // not refused.
  auto g = checkanomalymap(TextFields{{"mixed", {"1", "2", "x"}},
                                      {"numbers", {"1", "2.5", "-3", "1e2"}},
                                      {"words", {"1e999", "Nan", "Bob"}},
                                      {"blank", {"1", ""}}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->numeric, (NumberFields{{"numbers", {1, 2.5, -3, 100}}}));
  EXPECT_EQ(g->text,
            (TextFields{{"blank", {"1", ""}}, {"mixed", {"1", "2", "x"}}, {"words", {"1e999", "Nan", "Bob"}}}));
}

// Regression: a number beyond a double made its field a text field (or, read as a
// number, a NaN that fell out of every peer group); such a field is refused by name.
TEST(EventData, ANumericFieldWithAValueBeyondADoubleIsRefused) {
  struct Case {
    Texts values;
    std::string bad;
  };
  // The message names the field and the first bad value met: "NaN" comes before "inf".
  for (const Case& c : std::vector<Case>{{{"1", "1e999"}, "1e999"},
                                         {{"-1e400", "2"}, "-1e400"},
                                         {{"1", "NaN", "inf"}, "NaN"},
                                         {{"Infinity"}, "Infinity"}}) {
    auto g = checkanomalymap(TextFields{{"ok", {"1", "2"}}, {"amount", c.values}});
    ASSERT_FALSE(g) << c.bad;
    EXPECT_EQ(g.error().message, "field amount holds a value that is not a finite number: " + c.bad);
  }
}

TEST(EventData, PeersOfTheTestTopics) {
  const std::string msg = R"({ "numericstreams":{"amount_threshnumber":300,"amount":[1,2.5],"other":[9]},
    "stringstreams":{"city":["PARIS","ROME"]}})";
  FlagsMap flags{{"Grand", {"or"}},
                 {"amount", {"numeric", "or"}},
                 {"Amount", {"NUMERIC", "or"}},
                 {"city", {"string", "or"}},
                 {"name", {"string", "or"}}};
  // Only topics named in the flags get entries, matched by exact name, so "Amount" gets an empty
  // list. Type names are read without regard to case. Unflagged streams such as "other" are
  // skipped, and a flagged topic missing from the message gets an empty list.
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
  // A file holding one quoted JSON string is unescaped one level, and its trailing newline is
  // dropped. Unquoted content reads as empty, and a missing file is an error.
  EXPECT_EQ(ReadQuotedFile(write("a", "\"{\\\"x\\\":[1,\\\"a\\\\\\\\b\\\"]}\"\n")).value(), "{\"x\":[1,\"a\\\\b\"]}");
  EXPECT_EQ(ReadQuotedFile(write("b", "{\"x\":1}")).value(), "");
  EXPECT_FALSE(ReadQuotedFile((dir / "missing").string()));
  std::filesystem::remove_all(dir);

  EXPECT_EQ(SlashPath("C:\\data\\x"), "C:/data/x");
  // A trailing comma is replaced by the closing brace; empty text stays empty.
  EXPECT_EQ(CloseObject("{\"a\":1,"), "{\"a\":1}");
  EXPECT_EQ(CloseObject(""), "");
}

}  // namespace
