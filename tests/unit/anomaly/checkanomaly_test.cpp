/*
 * Unit tests of the peer-group anomaly checks, from the smallest piece up. They cover the distance
 * ratios of a test value against its peers, and the per-value verdicts for numeric and text topics
 * under value tests and rules. They then cover the risk-score rules, the rounding of shares and a
 * whole Checkanomaly run from flags. Console text is read either from a core::ConsoleBlock or from
 * captured stdout. The last test runs two flag sets on two threads to show that one run's topics
 * never leak into the other's score.
 */
#include "anomaly/checkanomaly.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace anomaly::peergroupanalysis;

TEST(Checkanomaly, DistanceRatios) {
  std::vector<double> r;
  // Each distance to the test value divided by their sum: |0-1|, |2-1|, |4-1| are 1, 1, 3 of 5.
  // The same r is reused below, so the call replaces its contents rather than appending.
  gettdist(std::vector<double>{0, 2, 4}, 1, r);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_DOUBLE_EQ(r[0], 0.2);
  EXPECT_DOUBLE_EQ(r[1], 0.2);
  EXPECT_DOUBLE_EQ(r[2], 0.6);
  // All distances are zero here, and the expected ratios are 0 rather than the result of dividing
  // by a zero sum.
  gettdist(std::vector<double>{3, 3}, 3, r);
  EXPECT_EQ(r, (std::vector<double>{0, 0}));
  gettdist(std::vector<double>{5}, 1, r);  // one peer: no spread, ratio 0
  EXPECT_EQ(r, std::vector<double>{0});
}

TEST(Checkanomaly, NumericVerdictRules) {
  // Peers 0 and 4 against 1: ratios .25 .75; threshold .5 gives the parts 0 1.
  const std::vector<double> peers{0, 4};
  struct Case {
    const char* valuetest;
    double threshvalue;
    const char* rule;
    std::vector<int> want;
  } cases[] = {
      {"valueany", kNoValueTest, "or", {0, 1}},
      {"valuegreaterthan", 1, "or", {1, 1}},  // 1 >= 1
      {"valuegreaterthan", 1, "and", {0, 1}},
      {"valuelessthan", 0.5, "or", {0, 1}},  // 1 <= 0.5 fails
      {"valueequal", 1, "and", {0, 1}},
      {"valueequal", 2, "and", {0, 0}},
      {"valuegreaterthan", 1, "xor", {}},
      {"valueany", kNoValueTest, "xor", {0, 1}},  // no value test: the parts as they are
  };
  for (const auto& c : cases) {
    core::ConsoleBlock block;
    Verdicts risk;
    PeerTest work;
    // With a passing value test, "or" turns every part to 1 and "and" keeps the parts. A failing
    // value test leaves the parts under "or" and zeroes them under "and". An unknown rule such as
    // "xor" yields no verdicts when there is a value test.
    Testnumpeers(block, risk, "amount", peers, c.valuetest, "scoregreaterthan", 1, c.threshvalue, 0.5, c.rule, work);
    EXPECT_EQ(work.verdicts, c.want) << c.valuetest << " " << c.rule;
    // The same verdicts are also stored in the risk map under the topic's name.
    EXPECT_EQ(risk.at("amount"), c.want);
    // The check stops at THRESHOLDVALUENUM= because the lines before it are fixed for every case,
    // while what follows depends on the case.
    const std::string& text = block.raw();
    EXPECT_NE(text.find("TOPICNAME=amount\nPEERS=[0 4]\nTESTVALUE=1\nSCORELESSGREATER=scoregreaterthan\n"
                        "THRESHOLDTEST=0.5\nTDISTS=[0.25 0.75]\nTV=[0 1]\nTHRESHOLDVALUENUM="),
              std::string::npos)
        << text;
  }
}

TEST(Checkanomaly, TextValueChecks) {
  using L = std::vector<std::string>;
  struct Case {
    int contains;
    const char* test;
    const char* rule;
    L values;
    int want;
  } cases[] = {
      {1, "NEW_YORK_CITY", "orstr", {"york", "paris"}, 1},
      {0, "NEW_YORK_CITY", "orstr", {"york", "paris"}, 0},
      {0, "PARIS", "orstr", {"york", "paris"}, 1},
      {1, "NEW_YORK", "and", {"new", "york"}, 1},
      {1, "NEW_YORK", "AND", {"new", "paris"}, 0},
      {1, "NEW_YORK", "and", {}, 0},
      // "andstr" (v2=a^b) needs every value, as "and" does: it used to match like "orstr".
      {1, "NEW_YORK", "andstr", {"new", "paris"}, 0},
      {1, "NEW_YORK", "andstr", {"new", "york"}, 1},
      {1, "NEW_YORK", "lyon", {"lyon", "paris"}, 0},  // any other word needs one match
      {1, "NEW_YORK", "new", {"new", "paris"}, 1},
      // User values with blanks are compared in the test text's form ("_" for blanks).
      {1, "NEW_YORK_CITY", "orstr", {"new york"}, 1},
      {0, "NEW_YORK", "orstr", {"New York"}, 1},
      {0, "NEW YORK", "orstr", {"new_york"}, 1},
      {1, "NEW_YORK", "valueany", {"new"}, 0},
  };
  // contains=1 matches a value anywhere in the text, and contains=0 needs the whole text to match.
  // Both ignore case, as PARIS matching "paris" shows. "and" in any case needs every value and
  // gives 0 on an empty list. "valueany" gives 0 here.
  for (const auto& c : cases) {
    core::ConsoleBlock block;
    EXPECT_EQ(checkvaluesstring(block, c.contains, c.test, c.rule, c.values), c.want) << c.test << " " << c.rule;
  }
}

TEST(Checkanomaly, TextVerdicts) {
  const std::vector<std::string> peers{"PARIS", "ROME"};
  const std::vector<std::string> lyon{"lyon"};
  struct Case {
    const char* test;
    std::vector<std::string> values;
    const char* rule;
    std::vector<int> want;
  } cases[] = {
      {"paris", {}, "or", {0}},          // alike a peer
      {"new york", {}, "or", {1}},       // like no peer
      {"paris", lyon, "or", {0}},
      {"lyon", lyon, "or", {1}},         // a user value matches
      {"lyon", lyon, "and", {1}},
      {"paris", lyon, "and", {0}},
      {"lyon", lyon, "nor", {}},
  };
  // "paris" is like the peer PARIS, so it scores 0 unless a user value makes it one. "lyon" is
  // like no peer and matches the user value, so it scores 1 under both "or" and "and". An unknown
  // rule such as "nor" leaves no verdict.
  for (const auto& c : cases) {
    core::ConsoleBlock block;
    Verdicts risk;
    PeerTest work;
    Teststringpeers(block, risk, "city", peers, c.test, 1, 0.5, c.values, "scoregreaterthan", c.rule, "orstr", work);
    EXPECT_EQ(work.verdicts, c.want) << c.test << " " << c.rule;
  }
}

// The user text values of the test flags, end to end: a single v2= value is a list
// of one (it used to be ignored), v2=a^b needs every part, values with blanks match.
TEST(Checkanomaly, UserTextValuesFromTheFlags) {
  struct Case {
    const char* v2;
    const char* test;
    bool anomaly;
  } cases[] = {
      {"lyon", "lyon", true},     {"lyon", "nice", false},         {"new york|boston", "new york", true},
      {"new^york", "new york", true}, {"new^york", "new jersey", false}, {"valueany", "nice", true},
  };
  const TextFields peers{{"city", {"PARIS", "ROME"}}};
  for (const auto& c : cases) {
    // Each case builds a flags string around its own v2= value, with the "and" rule and a 0.5
    // score threshold. "new york|boston" lists two alternatives, and "new^york" needs both words,
    // so "new jersey" misses.
    auto flags = Getflags(std::string("topic=city,topictype=string,type=and,v2=") + c.v2 + ",sc>0.5", kNoTopicId);
    ASSERT_TRUE(flags) << c.v2;
    testing::internal::CaptureStdout();
    // Only the text arguments are filled. "nice" is unlike both peers, yet with v2=lyon it is not
    // an anomaly: the user value must match as well.
    auto r = Checkanomaly(*flags, {}, TextFields{{"city", {c.test}}}, {}, peers);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.anomalies.at("city"), c.anomaly ? 1 : 0) << c.v2 << " " << c.test;
  }
}

TEST(Checkanomaly, RiskScoreRules) {
  using Shares = std::map<std::string, double>;
  struct Case {
    const char* rule;
    Shares num, word;
    double g;
    double score;
    double status;
  } cases[] = {
      {"or", {{"a", 0.9}, {"b", 0.1}}, {}, 0.7, 0.9, 1},
      {"OR", {{"a", 0.2}, {"b", 0.1}}, {{"c", 0.3}}, 0.7, 0.2, 0},  // none reaches: mean
      {"and", {{"a", 0.9}, {"b", 0.1}}, {}, 0.5, 0.5, 1},
      // p50 with 4 topics needs 2 at or above the threshold.
      {"p50", {{"a", 0.9}, {"b", 0.8}, {"c", 0.1}, {"d", 0}}, {}, 0.7, 0.85, 1},
      {"p50", {{"a", 0.9}, {"b", 0.1}, {"c", 0.1}, {"d", 0.1}}, {}, 0.7, 0.3, 0},
      {"px", {{"a", 0.9}, {"b", 0.1}, {"c", 0.1}, {"d", 0.1}}, {}, 0.7, 0.9, 1},  // 0 % still needs one
      {"maybe", {{"a", 0.9}}, {}, 0.7, 0, 0},
      {"or", {}, {}, 0.7, 0, 0},  // nothing tested
      {"and", {}, {}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Verdicts v;  // the topics tested
    for (const auto* m : {&c.num, &c.word})
      for (const auto& [t, share] : *m) v[t] = {share >= 0.5 ? 1 : 0};
    // Traces: "or" with a=0.9 at least 0.7 scores 0.9. When nothing reaches, the score is the
    // mean, (0.2+0.1+0.3)/3=0.2. "and" gives the mean (0.9+0.1)/2=0.5, which reaches g=0.5. p50
    // with a and b reaching scores their mean 0.85; with one of four reaching it scores the mean
    // of all four, 1.2/4=0.3. An unknown rule scores 0.
    auto s = computeriskscore(v, c.rule, c.num, c.word, c.g);
    EXPECT_DOUBLE_EQ(s.at("Riskscore"), c.score) << c.rule;
    EXPECT_EQ(s.at("Status"), c.status) << c.rule;
    // The threshold is echoed back whatever the rule.
    EXPECT_DOUBLE_EQ(s.at("Riskscorethreshold"), c.g);
  }
}

TEST(Checkanomaly, SharesRoundUpToExactHundredths) {
  // 7 of 100 is 0.07 (7.000000000000001 before rounding up), 1 of 3 becomes 0.34.
  EXPECT_DOUBLE_EQ(RoundUpHundredths(7.0 / 100), 0.07);
  EXPECT_DOUBLE_EQ(RoundUpHundredths(1.0 / 3), 0.34);
  // Shares are rounded up, never to nearest, so 0.291 becomes 0.3 and 0 stays 0.
  EXPECT_DOUBLE_EQ(RoundUpHundredths(0.291), 0.3);
  EXPECT_DOUBLE_EQ(RoundUpHundredths(0), 0);
  // computeriskscore also reports each topic's share under the topic's own name, rounded as above.
  auto s = computeriskscore({}, "or", {{"a", 7.0 / 100}}, {}, 0.7);
  EXPECT_DOUBLE_EQ(s.at("a"), 0.07);
}

// Flags as ReadTestFlags takes them: the overall rule and threshold, then per topic its type,
// rule, value test, two numbers kept as given, the score test and its threshold last.
FlagsMap SampleFlags() {
  return FlagsMap{{"Grand", {"or"}},
                  {"Grandscore", {"0.7"}},
                  {"amount", {"numeric", "or", "valueany", "-1", "1", "scoregreaterthan", "0.3"}},
                  {"few", {"numeric", "or", "valueany", "-1", "1", "scoregreaterthan", "0.3"}},
                  {"city", {"string", "or", "valueany", "-1", "1", "scoregreaterthan", "0.5"}}};
}

TEST(Checkanomaly, ScoresTopicsAgainstTheirPeers) {
  // Peers 10..14, threshold 0.19: 1000 is about 0.2 from every peer (all five
  // verdicts 1, an anomaly); 12 and 11.5 get two and three of five (below 0.7).
  // "Ulan Bator" is like no peer word; "paris" is one.
  NumberFields peers{{"amount", {10, 11, 12, 13, 14}}, {"few", {}}};
  NumberFields tests{{"amount", {12, 1000, 11.5}}, {"few", {1, 2}}};
  TextFields wordpeers{{"city", {"PARIS", "ROME"}}};
  TextFields wordtests{{"city", {"paris", "Ulan Bator"}}};
  FlagsMap flags = SampleFlags();
  // The threshold is the last element, so this lowers only amount's threshold to 0.19.
  flags["amount"].back() = "0.19";

  testing::internal::CaptureStdout();
  // 1000 is 986 to 990 from the peers, ratios about 0.1996 to 0.2004 of 4940, all at least 0.19.
  // 12 has ratios 2/6, 1/6, 0, 1/6, 2/6, so two pass. 11.5 has 1.5, 0.5, 0.5, 1.5, 2.5 of 6.5, so
  // three pass.
  auto r = Checkanomaly(ReadTestFlags(flags), tests, wordtests, peers, wordpeers);
  const std::string console = testing::internal::GetCapturedStdout();

  EXPECT_EQ(r.numeric_anomalies.at("amount"), std::vector<double>{1000});
  // A topic with no peers reports a placeholder value and counts no anomaly.
  EXPECT_EQ(r.numeric_anomalies.at("few"), std::vector<double>{kNoNumericAnomaly});  // no peers: never anomalies
  EXPECT_EQ(r.text_anomalies.at("city"), std::vector<std::string>{"Ulan Bator"});
  EXPECT_EQ(r.numeric_peers.at("amount"), peers.at("amount"));
  EXPECT_EQ(r.transactions, (Counts{{"amount", 3}, {"few", 2}, {"city", 2}}));
  EXPECT_EQ(r.anomalies, (Counts{{"amount", 1}, {"few", 0}, {"city", 1}}));
  // amount's 1 of 3 rounds up to 0.34, and city's 1 of 2 is 0.5. Under "or" nothing reaches 0.7,
  // and 0.278 matches the mean of the unrounded shares, (1/3+0+0.5)/3≈0.2778.
  EXPECT_EQ(r.scores, (std::map<std::string, double>{{"amount", 0.34},
                                                     {"few", 0},
                                                     {"city", 0.5},
                                                     {"Riskscore", 0.278},
                                                     {"Riskscorethreshold", 0.7},
                                                     {"Status", 0}}));
  EXPECT_NE(console.find("INFO [Checkanomaly FOUND Anomaly with Score=1.00 >= 0.70 in Topic=amount with Test "
                         "Value=1000.000 is likely an anomaly to investigate.]\n"),
            std::string::npos);
  EXPECT_NE(console.find("in Topic=city with Test Value=\"Ulan Bator\" is likely an anomaly to investigate.]"),
            std::string::npos);
  // The five per-peer verdicts of the value 1000, one for each peer.
  EXPECT_NE(console.find("Local Scores for amount:[1 1 1 1 1]\n"), std::string::npos);
}

TEST(Checkanomaly, ConcurrentTestsKeepTheirOwnVerdicts) {
  // Rule p50: with its own two topics a test needs one share at the threshold
  // (status 1); seeing the other test's two topics as well it would need two.
  const FlagsMap rule{{"Grand", {"p50"}}, {"Grandscore", {"0.7"}}};
  const std::vector<std::string> topic{"numeric", "or", "valueany", "-1", "1", "scoreequal", "0.19"};
  NumberFields peers;
  for (const char* t : {"a1", "a2", "b1", "b2"}) peers[t] = {10, 11, 12, 13, 14};
  FlagsMap la = rule, lb = rule;
  la["a1"] = la["a2"] = lb["b1"] = lb["b2"] = topic;
  const TestFlags fa = ReadTestFlags(la), fb = ReadTestFlags(lb);
  const NumberFields tests_a{{"a1", {1000}}, {"a2", {12}}};
  const NumberFields tests_b{{"b1", {1000}}, {"b2", {12}}};
  testing::internal::CaptureStdout();
  std::atomic<int> wrong{0};
  // Both threads read the one peers map, which holds all four topics, so only each run's flags
  // decide which topics it tests. Any Status other than 1 counts as wrong.
  auto run = [&](const TestFlags& f, const NumberFields& t) {
    for (int i = 0; i < 40; ++i)
      if (Checkanomaly(f, t, {}, peers, {}).scores.at("Status") != 1) ++wrong;
  };
  // std::cref hands the thread references to the existing flags and tests rather than copies.
  std::thread ta(run, std::cref(fa), std::cref(tests_a));
  std::thread tb(run, std::cref(fb), std::cref(tests_b));
  ta.join();
  tb.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
