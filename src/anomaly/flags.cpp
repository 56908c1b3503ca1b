#include "anomaly/flags.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "core/text.hpp"

namespace anomaly::peergroupanalysis {
namespace {

char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

using core::Split;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

size_t FindFold(std::string_view a, std::string_view b) {
  if (b.size() > a.size()) return std::string_view::npos;
  for (size_t i = 0; i + b.size() <= a.size(); ++i) {
    size_t k = 0;
    while (k < b.size() && LowerChar(a[i + k]) == LowerChar(b[k])) ++k;
    if (k == b.size()) return i;
  }
  return std::string_view::npos;
}

// The value of an element after the name that matched in it ("Topic=amount" -> "amount").
std::string_view ValueAfter(std::string_view element, std::string_view name) {
  return Trim(element.substr(FindFold(element, name) + name.size()));
}

// The first element that contains name, if any.
const std::string_view* FirstWith(const std::vector<std::string_view>& elements, std::string_view name) {
  for (const auto& e : elements)
    if (FindFold(e, name) != std::string_view::npos) return &e;
  return nullptr;
}

std::string TopicName(std::string_view value, long long topicid) {
  if (topicid == kNoTopicId) return std::string(value);
  return "topicid" + core::FormatInt(topicid) + "_" + std::string(value);
}

// The text between the first and the second "=" of a section ("complete=and" -> "and").
std::string BetweenEquals(std::string_view section) {
  size_t a = section.find('=');
  size_t b = section.find('=', a + 1);
  return std::string(Trim(section.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1)));
}

}  // namespace

bool Contains(std::string_view a, std::string_view b) { return FindFold(a, b) != std::string_view::npos; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperChar(c);
  return out;
}

core::Result<FlagsMap> Getflagstraining(std::string_view flags, long long topicid) {
  FlagsMap out;
  for (std::string_view section : Split(flags, '~')) {
    const std::string lowered = Lower(section);
    const auto elements = Split(lowered, ',');
    const auto* topic = FirstWith(elements, "topic=");
    if (!topic) return core::Fail("Topic not found");
    const auto* type = FirstWith(elements, "topictype=");
    if (!type) return core::Fail("Topic type not found");
    const std::string type_value(ValueAfter(*type, "topictype="));
    std::vector<std::string> list{type_value};
    const bool numeric = type_value == "numeric";
    struct Param {
      const char* name;
      const char* element;
      const char* fallback;  // nullptr: only when given
    };
    const Param params[] = {{"threshnumber", "threshnumber=", "300"},
                            {"lag", "lag=", numeric ? "5" : nullptr},
                            {"zthresh", "zthresh=", numeric ? "3.5" : nullptr},
                            {"influence", "influence=", numeric ? "0.5" : nullptr}};
    for (const Param& p : params) {
      const auto* given = FirstWith(elements, p.element);
      if (!given) {
        if (p.fallback) list.emplace_back(p.fallback);
        continue;
      }
      std::string_view value = ValueAfter(*given, p.element);
      // These become JSON numbers in the peer-group message.
      if (!core::ParseFiniteDecimal(value)) return core::Fail(std::string("Invalid number for ") + p.name);
      list.emplace_back(value);
    }
    out[TopicName(ValueAfter(*topic, "topic="), topicid)] = std::move(list);
  }
  return out;
}

namespace {

// The topic's rule from its "type=" element: "type=" itself, not the "topictype="
// element (whose value is no rule and would leave the topic without verdicts).
std::string TopicRule(const std::vector<std::string_view>& elements) {
  for (const auto& e : elements)
    if (Contains(e, "type=") && !Contains(e, "topictype=")) return std::string(ValueAfter(e, "type="));
  return "or";
}

// The user's text values of every "v2=" element; a string topic without any
// takes "valueany".
void AppendTextValues(std::vector<std::string>& list, const std::vector<std::string_view>& elements,
                      std::string_view type) {
  bool any = false;
  for (const auto& e : elements) {
    if (!Contains(e, "v2=")) continue;
    any = true;
    std::string_view value = ValueAfter(e, "v2=");
    if (EqualFold(value, "valueany")) {
      list.insert(list.end(), {"valueany", "-1"});
    } else if (value.find('|') != std::string_view::npos || value.find('^') != std::string_view::npos) {
      const char sep = value.find('|') != std::string_view::npos ? '|' : '^';
      list.emplace_back(sep == '|' ? "orstr" : "andstr");
      for (auto part : Split(value, sep)) list.emplace_back(part);
    } else {
      list.emplace_back(value);
    }
  }
  if (!any && EqualFold(type, "string")) list.insert(list.end(), {"valueany", "-1"});
}

struct Comparison {
  const char* element;
  const char* word;
};

// The word and the number of every element holding one of the comparisons (the
// first that matches in each element). False when there is none.
core::Result<bool> AppendComparisons(std::vector<std::string>& list, const std::vector<std::string_view>& elements,
                                     std::span<const Comparison> comparisons, const char* error) {
  bool any = false;
  for (const auto& e : elements) {
    for (const auto& [name, word] : comparisons) {
      if (!Contains(e, name)) continue;
      std::string_view value = ValueAfter(e, name);
      if (!core::ParseFiniteDecimal(value)) return core::Fail(error);
      list.emplace_back(word);
      list.emplace_back(value);
      any = true;
      break;
    }
  }
  return any;
}

// One topic section's flag list, in the order the anomaly test reads it.
core::Result<std::vector<std::string>> TopicList(const std::vector<std::string_view>& elements) {
  static constexpr Comparison kValueTests[] = {
      {"v1=", "valueequal"}, {"v1>", "valuegreaterthan"}, {"v1<", "valuelessthan"}};
  static constexpr Comparison kScoreTests[] = {
      {"sc=", "scoreequal"}, {"sc>", "scoregreaterthan"}, {"sc<", "scorelessthan"}};
  const auto* type = FirstWith(elements, "topictype=");
  if (!type) return core::Fail("Topic type not found");
  const std::string type_value(ValueAfter(*type, "topictype="));
  std::vector<std::string> list{type_value, TopicRule(elements)};
  AppendTextValues(list, elements, type_value);
  auto any_number = AppendComparisons(list, elements, kValueTests, "Invalid number for v1");
  if (!any_number) return std::unexpected(any_number.error());
  if (!*any_number && EqualFold(type_value, "numeric")) list.insert(list.end(), {"valueany", "-1"});
  const auto* contains = FirstWith(elements, "stringcontains=");
  list.emplace_back(contains ? std::string(ValueAfter(*contains, "stringcontains=")) : "1");
  auto any_score = AppendComparisons(list, elements, kScoreTests, "Invalid number for sc");
  if (!any_score) return std::unexpected(any_score.error());
  if (!*any_score) return core::Fail("Score value not found");
  return list;
}

double NumberOr(std::string_view text, double fallback) {
  auto v = core::ParseFiniteDecimal(text);
  return v ? *v : fallback;
}

// A text topic's list: type, rule, the values' rule and values, then (with one
// score element) the stringcontains value, the score comparison and its threshold.
TextTopicTest ReadTextTopic(const std::vector<std::string>& list) {
  const size_t m = list.size();
  TextTopicTest t;
  t.rule = list[1];
  t.values_rule = list[2];
  // After "orstr" or "andstr" their parts; a single plain value (v2=x) is a list
  // of one, so it starts at the values' rule itself.
  if (list[2] == "orstr" || list[2] == "andstr") {
    t.values.assign(list.begin() + 3, list.begin() + static_cast<std::ptrdiff_t>(m - 3));
  } else if (list[2] != "valueany") {
    t.values.assign(list.begin() + 2, list.begin() + static_cast<std::ptrdiff_t>(m - 3));
  }
  // Only 1 asks for "contains"; a number beyond int stays some other value.
  constexpr double kIntMin = std::numeric_limits<int>::min(), kIntMax = std::numeric_limits<int>::max();
  t.stringcontains = static_cast<int>(std::clamp(NumberOr(list[m - 3], 0), kIntMin, kIntMax));
  t.score_compare = list[m - 2];
  t.score_threshold = NumberOr(list[m - 1], 0);
  return t;
}

// A numeric topic's list: type, rule, the value comparison and its number (or
// "valueany"), ..., the score comparison and its threshold last.
NumberTopicTest ReadNumberTopic(const std::vector<std::string>& list) {
  const size_t m = list.size();
  return NumberTopicTest{
      .rule = list[1],
      .value_compare = list[2],
      .value_threshold = list[2] == "valueany" ? kNoValueTest : NumberOr(list[3], kNoValueTest),
      .score_compare = list[m - 2],
      .score_threshold = NumberOr(list[m - 1], 0),
  };
}

}  // namespace

core::Result<TestFlags> Getflags(std::string_view flags, long long topicid) {
  FlagsMap out;
  std::string grand = "or";
  std::string grandscore = "0.7";
  bool have_grand = false, have_score = false;
  for (std::string_view section : Split(flags, '~')) {
    if (!have_grand && Contains(section, "complete=")) {
      grand = BetweenEquals(section);
      have_grand = true;
    }
    if (!have_score && Contains(section, "riskscore=")) {
      grandscore = BetweenEquals(section);
      if (!core::ParseFiniteDecimal(grandscore)) return core::Fail("Invalid number for riskscore");
      have_score = true;
    }
    const auto elements = Split(section, ',');
    if (Contains(elements[0], "riskscore") || Contains(elements[0], "complete")) continue;
    const auto* topic = FirstWith(elements, "topic=");
    if (!topic) return core::Fail("Topic not found");
    auto list = TopicList(elements);
    if (!list) return std::unexpected(list.error());
    out[TopicName(ValueAfter(*topic, "topic="), topicid)] = std::move(*list);
  }
  out["Grand"] = {grand};
  out["Grandscore"] = {grandscore};
  return ReadTestFlags(std::move(out));
}

TestFlags ReadTestFlags(FlagsMap lists) {
  TestFlags f;
  auto grand = lists.find("Grand");
  if (grand != lists.end() && !grand->second.empty()) f.rule = grand->second[0];
  auto score = lists.find("Grandscore");
  if (score != lists.end() && !score->second.empty()) f.threshold = NumberOr(score->second[0], 0.7);
  for (const auto& [topic, list] : lists) {
    if (list.size() < 6) continue;
    if (EqualFold(list[0], "string")) f.texts.emplace(topic, ReadTextTopic(list));
    else if (EqualFold(list[0], "numeric")) f.numbers.emplace(topic, ReadNumberTopic(list));
  }
  f.lists = std::move(lists);
  return f;
}

std::string FormatFlags(const FlagsMap& flags) {
  std::string out;
  core::AppendMap(out, flags, [](std::string& o, const std::vector<std::string>& v) { core::AppendTextList(o, v); });
  return out;
}

}  // namespace anomaly::peergroupanalysis
