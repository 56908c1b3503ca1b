#pragma once
// The flags texts of the anomaly endpoints: which fields (topics) to learn or test
// and with which parameters. Sections are separated by "~", elements by ",";
// element names match anywhere in the element and in any case.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace anomaly::peergroupanalysis {

// Topic name -> its flag list. Test flags also hold "Grand" -> [rule] and
// "Grandscore" -> [risk threshold].
using FlagsMap = std::map<std::string, std::vector<std::string>>;

// Topic id that means "read from the broker"; any other id prefixes topic names.
inline constexpr long long kNoTopicId = -999;

// Marks "no value test" for numbers.
inline constexpr double kNoValueTest = -999999999;

// A text topic's test, read from its flag list.
struct TextTopicTest {
  std::string rule;                 // "and" / "or": the user's values against the peers' verdict
  std::string values_rule;          // "valueany", "orstr", "andstr", or the one plain value
  std::vector<std::string> values;  // the user's text values
  int stringcontains = 0;           // 1: a value matches when the test value contains it
  std::string score_compare;
  double score_threshold = 0;
};

// A numeric topic's test, read from its flag list.
struct NumberTopicTest {
  std::string rule;           // "and" / "or": the value test against the peers' verdicts
  std::string value_compare;  // "valueequal", "valuegreaterthan", "valuelessthan" or "valueany"
  double value_threshold = kNoValueTest;
  std::string score_compare;
  double score_threshold = 0;  // the distance-ratio bound
};

// The test flags: the lists as parsed (the console and the results message show
// them) and what the anomaly test reads from them.
struct TestFlags {
  FlagsMap lists;
  std::string rule = "or";  // "Grand"
  double threshold = 0.7;   // "Grandscore"
  std::map<std::string, TextTopicTest> texts;
  std::map<std::string, NumberTopicTest> numbers;
};

// Training flags, e.g. "topic=Amount,topictype=numeric,zthresh=2~topic=city,topictype=string".
// Elements are lowered to lower case. Result per topic: [type, threshnumber, lag,
// zthresh, influence]; numeric topics get the defaults 300, 5, 3.5, 0.5, string
// topics carry threshnumber (default 300) and only the other three that are given.
// Errors: "Topic not found", "Topic type not found", "Invalid number for <element>"
// (a parameter that is not a finite number).
core::Result<FlagsMap> Getflagstraining(std::string_view flags, long long topicid);

// Test flags, e.g. "complete=p50~riskscore=0.8~topic=amount,topictype=numeric,v1>100,sc>0.01".
// Values keep their case. Per topic the list is: type, rule ("or"/"and"), the value
// tests ("valueany" -1 | "orstr"/"andstr" words... | a text | "valueequal"/
// "valuegreaterthan"/"valuelessthan" number), the stringcontains value (default "1"),
// the score comparison and the score threshold last.
// Errors: "Topic not found", "Topic type not found", "Score value not found", and
// "Invalid number for v1", "Invalid number for sc", "Invalid number for riskscore".
core::Result<TestFlags> Getflags(std::string_view flags, long long topicid);

// The tests of a test-flags map: "Grand" and "Grandscore" (rule "or" and 0.7 when
// missing), and each "string" or "numeric" topic (any case) whose list has the
// six entries a topic needs at least; other topics are not tested.
TestFlags ReadTestFlags(FlagsMap lists);

// a contains b, ignoring ASCII case.
bool Contains(std::string_view a, std::string_view b);
bool EqualFold(std::string_view a, std::string_view b);
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);


// The flags map in console form: "[topic:[numeric 300 5 3.5 0.5] ...]".
std::string FormatFlags(const FlagsMap& flags);

}  // namespace anomaly::peergroupanalysis
