/*
 * Checks how peer-group flag strings become per-topic lists. Topics are split on "~", parameters
 * on "," and each parameter on "=". Getflagstraining builds the training lists: the type, then
 * threshnumber, lag, zthresh and influence, with defaults filled in. Getflags builds the test
 * lists together with what is read from them: a Grand rule, a risk threshold, and typed numeric
 * and text tests. ReadTestFlags does that reading for hand-made lists. A topic id other than -999
 * prefixes each key with "topicid<id>_", and any failure returns an error message instead of a
 * map.
 */
#include "anomaly/flags.hpp"

#include <gtest/gtest.h>

namespace {

using anomaly::peergroupanalysis::FlagsMap;
using anomaly::peergroupanalysis::Getflags;
using anomaly::peergroupanalysis::Getflagstraining;
using List = std::vector<std::string>;

TEST(TrainingFlags, DefaultsLowerCaseAndTopicIds) {
  // Keys and the topic type match without regard to case, and the topic name is lower-cased. With
  // no parameters, the numeric list takes 300, 5, 3.5 and 0.5 in the order threshnumber, lag,
  // zthresh, influence. A given value stays as written, so ".5" is not rewritten as "0.5".
  auto f = Getflagstraining("topic=Amount,topictype=NUMERIC~Topic=City,topictype=string,threshnumber=.5", -999);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(*f, (FlagsMap{{"amount", List{"numeric", "300", "5", "3.5", "0.5"}}, {"city", List{"string", ".5"}}}));

  // Given parameters in any order; a string topic keeps only what is given.
  f = Getflagstraining("zthresh=2,TOPIC=Amount,influence=.3,topictype=numeric,lag=7~topic=c,topictype=string,lag=4",
                       12);
  ASSERT_TRUE(f) << f.error().message;
  // Topic id 12 prefixes each key with "topicid12_". The string topic gets its threshnumber
  // default 300, with the given lag 4 after it.
  EXPECT_EQ(*f, (FlagsMap{{"topicid12_amount", List{"numeric", "300", "7", "2", ".3"}},
                          {"topicid12_c", List{"string", "300", "4"}}}));
}

TEST(TrainingFlags, Errors) {
  struct Case {
    const char* flags;
    const char* error;
  } cases[] = {
      {"topictype=numeric", "Topic not found"},
      {"topic=a,topictype=numeric~", "Topic not found"},
      {"topic=a,type=numeric", "Topic type not found"},
      {"topic=a,topictype=numeric,threshnumber=abc", "Invalid number for threshnumber"},
      {"topic=a,topictype=numeric,lag=", "Invalid number for lag"},
      {"topic=a,topictype=numeric,zthresh=nan", "Invalid number for zthresh"},
      {"topic=a,topictype=numeric,influence=inf", "Invalid number for influence"},
      {"topic=a,topictype=numeric,influence=1e999", "Invalid number for influence"},
      {"topic=a,topictype=numeric,zthresh=0x10", "Invalid number for zthresh"},
  };
  // A trailing "~" leaves an empty topic, which fails too, and "type=" does not count as
  // topictype. Numbers must be plain finite decimals: empty, nan, inf, overflowing (1e999) and hex
  // values are refused.
  for (const auto& c : cases) {
    auto f = Getflagstraining(c.flags, -999);
    ASSERT_FALSE(f) << c.flags;
    EXPECT_EQ(f.error().message, c.error) << c.flags;
  }
}

TEST(TestFlags, DefaultRuleAndThreshold) {
  // With only a topic and a score test, defaults fill in: Grand rule "or" and Grandscore 0.7. The
  // numeric list reads type, rule, value compare, value threshold, 1, score compare, score
  // threshold, with "valueany" and -1 when no value test is given. Unlike training, the topic name
  // keeps its case.
  auto f = Getflags("topic=Amount,topictype=numeric,sc>0.5", -999);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->lists, (FlagsMap{{"Grand", List{"or"}},
                                {"Grandscore", List{"0.7"}},
                                {"Amount", List{"numeric", "or", "valueany", "-1", "1", "scoregreaterthan", "0.5"}}}));
  EXPECT_EQ(f->rule, "or");
  EXPECT_EQ(f->threshold, 0.7);
  const auto& amount = f->numbers.at("Amount");
  EXPECT_EQ(amount.value_compare, "valueany");
  // For "valueany" the read test holds kNoValueTest, not the -1 written in the list.
  EXPECT_EQ(amount.value_threshold, anomaly::peergroupanalysis::kNoValueTest);
}

TEST(TestFlags, TopicListLayout) {
  // complete= sets the Grand rule and riskscore= sets Grandscore. "sc" with ">", "<" or "="
  // becomes scoregreaterthan, scorelessthan or scoreequal, and "v1>" becomes valuegreaterthan.
  // Topictype and Type values keep the case they were given in.
  auto f = Getflags(
      "complete=p50~riskscore=0.8~topic=amount,type=and,topictype=numeric,v1>100,sc=0.02"
      "~topictype=string,topic=City,v2=Paris|Rome,stringcontains=0,sc<0.3"
      "~topic=Name,topictype=String,V2=ValueAny,SC>0.1"
      "~topic=code,topictype=string,v2=a^b,sc>0.1,Type=AND"
      "~topic=word,topictype=string,v2=Lyon,sc>0.1",
      7);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->lists.at("Grand"), List{"p50"});
  EXPECT_EQ(f->lists.at("Grandscore"), List{"0.8"});
  EXPECT_EQ(f->lists.at("topicid7_amount"),
            (List{"numeric", "and", "valuegreaterthan", "100", "1", "scoreequal", "0.02"}));
  // Values split on "|" form an "orstr" list and on "^" an "andstr" list, each followed by
  // stringcontains (1 unless given).
  EXPECT_EQ(f->lists.at("topicid7_City"), (List{"string", "or", "orstr", "Paris", "Rome", "0", "scorelessthan", "0.3"}));
  EXPECT_EQ(f->lists.at("topicid7_Name"), (List{"String", "or", "valueany", "-1", "1", "scoregreaterthan", "0.1"}));
  EXPECT_EQ(f->lists.at("topicid7_code"), (List{"string", "AND", "andstr", "a", "b", "1", "scoregreaterthan", "0.1"}));
  // A single value takes the values-rule place itself. The read test then has "Lyon" both as its
  // values rule and as its only value.
  EXPECT_EQ(f->lists.at("topicid7_word"), (List{"string", "or", "Lyon", "1", "scoregreaterthan", "0.1"}));

  // What the anomaly test reads from those lists.
  EXPECT_EQ(f->rule, "p50");
  EXPECT_EQ(f->threshold, 0.8);
  // Only numeric topics go to numbers; all four string topics, "String" included, go to texts.
  ASSERT_EQ(f->numbers.size(), 1u);
  const auto& amount = f->numbers.at("topicid7_amount");
  EXPECT_EQ(amount.rule, "and");
  EXPECT_EQ(amount.value_compare, "valuegreaterthan");
  EXPECT_EQ(amount.value_threshold, 100);
  EXPECT_EQ(amount.score_compare, "scoreequal");
  EXPECT_EQ(amount.score_threshold, 0.02);
  // Expected reading of each string topic. ValueAny leaves the values empty.
  struct Text {
    const char* topic;
    const char* rule;
    const char* values_rule;
    List values;
    int stringcontains;
    const char* score_compare;
    double score_threshold;
  } texts[] = {
      {"topicid7_City", "or", "orstr", {"Paris", "Rome"}, 0, "scorelessthan", 0.3},
      {"topicid7_Name", "or", "valueany", {}, 1, "scoregreaterthan", 0.1},
      {"topicid7_code", "AND", "andstr", {"a", "b"}, 1, "scoregreaterthan", 0.1},
      {"topicid7_word", "or", "Lyon", {"Lyon"}, 1, "scoregreaterthan", 0.1},
  };
  ASSERT_EQ(f->texts.size(), std::size(texts));
  for (const auto& want : texts) {
    const auto& t = f->texts.at(want.topic);
    EXPECT_EQ(t.rule, want.rule) << want.topic;
    EXPECT_EQ(t.values_rule, want.values_rule) << want.topic;
    EXPECT_EQ(t.values, want.values) << want.topic;
    EXPECT_EQ(t.stringcontains, want.stringcontains) << want.topic;
    EXPECT_EQ(t.score_compare, want.score_compare) << want.topic;
    EXPECT_EQ(t.score_threshold, want.score_threshold) << want.topic;
  }
}

// Hand-made lists: missing or unreadable "Grand"/"Grandscore" take their defaults,
// lists of another type or too short for a topic are not tested.
TEST(TestFlags, ReadingHandMadeLists) {
  // Grandscore "high" is unreadable and a missing Grand gives "or". "short" lacks the score fields
  // and "datetime" is neither numeric nor string. So only "n" becomes a test, its type matched
  // without regard to case and its unreadable score "x" read as 0. All four lists are still kept
  // in lists.
  auto f = anomaly::peergroupanalysis::ReadTestFlags(FlagsMap{{"Grandscore", List{"high"}},
                                                     {"short", List{"numeric", "or", "valueany", "-1", "1"}},
                                                     {"date", List{"datetime", "or", "valueany", "-1", "1", "sc", "1"}},
                                                     {"n", List{"NUMERIC", "or", "valueequal", "3", "1", "sc", "x"}}});
  EXPECT_EQ(f.rule, "or");
  EXPECT_EQ(f.threshold, 0.7);
  EXPECT_TRUE(f.texts.empty());
  ASSERT_EQ(f.numbers.size(), 1u);
  EXPECT_EQ(f.numbers.at("n").value_threshold, 3);
  EXPECT_EQ(f.numbers.at("n").score_threshold, 0);
  EXPECT_EQ(f.lists.size(), 4u);

  // A stringcontains value beyond int is some value other than 1, never a cast out of range.
  for (const char* big : {"1e300", "-1e300", "3e9"}) {
    auto t = anomaly::peergroupanalysis::ReadTestFlags(FlagsMap{{"c", List{"string", "or", "x", big, "sc", "0.5"}}});
    EXPECT_NE(t.texts.at("c").stringcontains, 1) << big;
  }
}

TEST(TestFlags, TopicTypeIsNotTheRule) {
  // Regression: with "topictype=" before any "type=", its value became the rule,
  // and a topic with value tests then never had verdicts.
  auto f = Getflags("topic=a,topictype=numeric,v1>5,sc>0.5~topic=b,topictype=numeric,type=and,v1>5,sc>0.5", -999);
  ASSERT_TRUE(f) << f.error().message;
  // Index 1 of each list is the topic's rule; without "type=" it is the default "or".
  EXPECT_EQ(f->lists.at("a")[1], "or");
  EXPECT_EQ(f->lists.at("b")[1], "and");
}

TEST(TestFlags, Errors) {
  struct Case {
    const char* flags;
    const char* error;
  } cases[] = {
      {"topic=a,topictype=numeric", "Score value not found"},
      {"topic=a,sc>0.5", "Topic type not found"},
      {"topictype=numeric,sc>0.5", "Topic not found"},
      {"topic=a,topictype=numeric,sc>high", "Invalid number for sc"},
      {"topic=a,topictype=numeric,v1>=5,sc>0.5", "Invalid number for v1"},
      {"riskscore=high~topic=a,topictype=numeric,sc>0.5", "Invalid number for riskscore"},
  };
  for (const auto& c : cases) {
    // A numeric topic without an sc test fails, as does one without topictype. "v1>=5" is refused
    // as an invalid number for v1 rather than read as a greater-or-equal test.
    auto f = Getflags(c.flags, -999);
    ASSERT_FALSE(f) << c.flags;
    EXPECT_EQ(f.error().message, c.error) << c.flags;
  }
}

}  // namespace
