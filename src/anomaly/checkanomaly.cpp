/*
 * Tests new values of each flagged topic against that topic's peer group and folds the results
 * into one risk score. Checkanomaly runs every text topic, then every numeric topic, through
 * TestTextTopic or TestNumberTopic. Each test value goes through Teststringpeers or Testnumpeers,
 * which fill a reused PeerTest with verdicts and write them into the run's Verdicts map.
 * computelocalscore turns those verdicts into a local score that is compared with the run
 * threshold. Each topic's share of anomalous values then feeds computeriskscore, which applies the
 * "or", "and" or "p<percent>" rule; all console output of a run goes through the one ConsoleBlock
 * held in TestRun.
 */
#include "anomaly/checkanomaly.hpp"

#include <algorithm>
#include <cmath>

#include "anomaly/comparestrings.hpp"
#include "core/numfmt.hpp"

namespace anomaly::peergroupanalysis {
namespace {

// Half away from zero at the given number of decimals.
double RoundHalfAway(double v, int decimals) {
  // Scale, round to a whole number, scale back: 0.12345 at 3 decimals becomes 123.45, rounds to
  // 123 and returns 0.123.
  const double scale = std::pow(10.0, decimals);
  return std::round(v * scale) / scale;
}

void AppendNumberFields(std::string& out, const NumberFields& m) {
  core::AppendMap(out, m, [](std::string& o, const std::vector<double>& v) { core::AppendList(o, v); });
}

void AppendTextFields(std::string& out, const TextFields& m) {
  core::AppendMap(out, m, [](std::string& o, const std::vector<std::string>& v) { core::AppendTextList(o, v); });
}

// Starts an Info line and leaves it open: the caller appends the test value and the closing words,
// then calls End. Example: score 0.75 against 0.7 in topic amount writes "...Score=0.75 >= 0.70 in
// Topic=amount with Test Value=".
void AppendFoundLine(core::ConsoleBlock& block, double score, double g, std::string_view topic) {
  std::string& line = block.Begin(core::Level::Info);
  line += "Checkanomaly FOUND Anomaly with Score=";
  core::AppendFixed(line, score, 2);
  line += " >= ";
  core::AppendFixed(line, g, 2);
  line += " in Topic=";
  line += topic;
  line += " with Test Value=";
}

// Only the blank character is replaced; tabs and other whitespace stay as they are.
std::string Underscored(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

}  // namespace

// The product is snapped to the nearest whole number when it lies within a relative 1e-9 of it,
// and only then rounded up. So 0.071 gives 7.1, ceil 8, 0.08, while a product that is a whole
// number plus representation noise keeps its hundredth.
double RoundUpHundredths(double r) {
  double x = r * 100;
  const double nearest = std::round(x);
  // The tolerance grows with the magnitude of the product (never below 1e-9 absolute), so large
  // shares get the same relative slack.
  if (std::fabs(x - nearest) <= 1e-9 * std::max(1.0, std::fabs(x))) x = nearest;
  return std::ceil(x) / 100;
}

void gettdist(std::span<const double> observation, double sumcenter, std::vector<double>& ratios) {
  // The test value is passed as the sumcenter the peers' distances are taken from.
  DistanceRatios(observation, sumcenter, ratios);
}

// out is reused across test values, so each of its vectors is resized, cleared or overwritten here
// before it is read.
void Testnumpeers(core::ConsoleBlock& block, Verdicts& mainrisk, std::string_view topicname,
                  std::span<const double> observation, std::string_view valuelessgreater,
                  std::string_view scorelessgreater, double testvalue, double threshvaluenum, double thresholdtest,
                  std::string_view typeorand, PeerTest& out) {
  block.Info("Testnumpeers");
  gettdist(observation, testvalue, out.ratios);
  out.tv.resize(out.ratios.size());
  // Peer part of each verdict: 1 when that peer's ratio reaches thresholdtest. Example: ratios
  // {0.2, 0.8} with thresholdtest 0.5 give tv {0, 1}.
  for (size_t k = 0; k < out.ratios.size(); ++k) out.tv[k] = out.ratios[k] >= thresholdtest ? 1 : 0;

  // Raw text appended straight to the block's buffer; the callers in this file flush the block
  // once per test value.
  std::string& o = block.raw();
  o += "TOPICNAME=";
  o += topicname;
  o += "\nPEERS=";
  core::AppendList(o, observation);
  o += "\nTESTVALUE=";
  core::AppendDefault(o, testvalue);
  o += "\nSCORELESSGREATER=";
  o += scorelessgreater;
  o += "\nTHRESHOLDTEST=";
  core::AppendDefault(o, thresholdtest);
  o += "\nTDISTS=";
  core::AppendList(o, out.ratios);
  o += "\nTV=";
  core::AppendIntList(o, out.tv);
  o += "\nTHRESHOLDVALUENUM=";
  core::AppendDefault(o, threshvaluenum);
  o += '\n';

  // Cleared first, so a rule other than "and" or "or" with a value test leaves no verdicts rather
  // than the previous value's.
  out.verdicts.clear();
  const bool is_and = typeorand == "and";
  const bool is_or = typeorand == "or";
  if (threshvaluenum != kNoValueTest) {
    bool t = false;
    // An unknown comparison word leaves t false, so "and" then gives all zeros and "or" falls back
    // to tv.
    if (valuelessgreater == "valuegreaterthan") t = testvalue >= threshvaluenum;
    else if (valuelessgreater == "valuelessthan") t = testvalue <= threshvaluenum;
    else if (valuelessgreater == "valueequal") t = testvalue == threshvaluenum;
    if (is_and || is_or) {
      // Each peer's part combined with the one value test. Example: t true with tv {0, 1} gives
      // {0, 1} under "and" and {1, 1} under "or"; t false gives {0, 0} and {0, 1}.
      out.verdicts.resize(out.tv.size());
      for (size_t k = 0; k < out.tv.size(); ++k)
        out.verdicts[k] = (is_and ? (t && out.tv[k] == 1) : (t || out.tv[k] == 1)) ? 1 : 0;
    }
  } else {
    out.verdicts = out.tv;
  }
  // Replaces the topic's entry, so after a topic's loop mainrisk holds the verdicts of its last
  // test value only.
  mainrisk[std::string(topicname)] = out.verdicts;
}

int checkvaluesstring(core::ConsoleBlock& block, int iscontains, std::string_view testvalue,
                      std::string_view typeorandstr, std::span<const std::string> threshstrs) {
  // Checked before any comparison and case-insensitively; "valueany" yields 0 whatever the values
  // are.
  if (EqualFold(typeorandstr, "valueany")) return 0;
  // The upper-cased test value only appears in the log line below; matching uses test_form.
  const std::string test_upper = Upper(testvalue);
  // Both sides in the test text's form: blanks become "_" (the test value
  // arrives that way, so a user value with blanks would never match).
  const std::string test_form = Underscored(testvalue);
  size_t matches = 0;
  for (const auto& value : threshstrs) {
    const std::string value_upper = Upper(value);
    block.Info("checkvaluesstring Checking User value=\"" + value_upper + "\" Against Test Value=\"" + test_upper +
               "\"");
    const std::string value_form = Underscored(value);
    // iscontains 1 selects Contains, any other number selects EqualFold.
    const bool match = iscontains == 1 ? Contains(test_form, value_form) : EqualFold(test_form, value_form);
    if (match) ++matches;
  }
  // "andstr" (v2=a^b) asks for every value, as "and" does.
  if (EqualFold(typeorandstr, "and") || EqualFold(typeorandstr, "andstr"))
    return !threshstrs.empty() && matches == threshstrs.size() ? 1 : 0;
  // Any rule word other than "and" or "andstr" needs one match: values {A, B} with only B matching
  // give 1 here but 0 under "and".
  return matches > 0 ? 1 : 0;
}

void Teststringpeers(core::ConsoleBlock& block, Verdicts& mainrisk, std::string_view topicname,
                     std::span<const std::string> observation, std::string_view testvalue, int stringcontains,
                     double thresholdtest, std::span<const std::string> threshvaluestring,
                     std::string_view scorelessgreater, std::string_view typeorand, std::string_view typeorandstr,
                     PeerTest& out) {
  block.Info("Teststringpeers");
  // Upper-cased and blanks turned into "_" once here; peers are only upper-cased, and this form of
  // the test value is what checkvaluesstring receives.
  std::string test = Upper(testvalue);
  std::replace(test.begin(), test.end(), ' ', '_');
  out.similarity.resize(observation.size());
  bool alike = false;
  for (size_t k = 0; k < observation.size(); ++k) {
    const std::string peer = Upper(observation[k]);
    out.similarity[k] = comparestrings::CompareTwoStrings(peer, test);
    // One peer above 0.8 marks the value as known; a similarity of exactly 0.8 does not count.
    if (out.similarity[k] > 0.8f) alike = true;
    std::string& line = block.Begin(core::Level::Info);
    line += "Teststringpeers Compare String TestValue=";
    line += test;
    line += " with PeerValue=";
    line += peer;
    line += " SimilarityRatio=";
    core::AppendFixed(line, out.similarity[k], 3);
    // Closes the line opened by Begin, so each peer comparison is its own Info line.
    block.End();
  }
  // Unlike the numeric test, tv has a single element whatever the number of peers: 0 when some
  // peer was alike, 1 otherwise.
  out.tv.assign(1, alike ? 0 : 1);

  std::string& o = block.raw();
  o += "TOPICNAME=";
  o += topicname;
  o += "\nPEERS=";
  core::AppendTextList(o, observation);
  o += "\nTESTVALUE=";
  o += test;
  o += "\nSCORELESSGREATER=";
  o += scorelessgreater;
  o += "\nTHRESHOLDTEST=";
  core::AppendDefault(o, thresholdtest);
  o += "\nTDISTS=";
  core::AppendSingleList(o, out.similarity);
  o += "\nTV=";
  core::AppendIntList(o, out.tv);
  o += "\nTHRESHVALUESTRING=";
  core::AppendTextList(o, threshvaluestring);
  o += '\n';

  out.verdicts.clear();
  if (!threshvaluestring.empty()) {
    // With user values present, only "and" and "or" produce a verdict; any other typeorand leaves
    // verdicts empty, which computelocalscore scores 0. Example: s 0 with tv {1} gives {0} under
    // "and" and {1} under "or".
    const int s = checkvaluesstring(block, stringcontains, test, typeorandstr, threshvaluestring);
    if (typeorand == "and") out.verdicts.push_back(s == 1 && out.tv[0] == 1 ? 1 : 0);
    else if (typeorand == "or") out.verdicts.push_back(s == 1 || out.tv[0] == 1 ? 1 : 0);
  } else {
    out.verdicts = out.tv;
  }
  mainrisk[std::string(topicname)] = out.verdicts;
}

double computelocalscore(core::ConsoleBlock& block, std::string_view topic, std::span<const int> verdicts) {
  block.Info("computelocalscore");
  std::string& o = block.raw();
  o += "Local Scores for ";
  o += topic;
  o += ':';
  core::AppendIntList(o, verdicts);
  o += '\n';
  // No verdicts give 0 instead of a division by zero.
  if (verdicts.empty()) return 0;
  long long sum = 0;
  for (int v : verdicts) sum += v;
  // With 0/1 verdicts this is the share of ones: {0, 1, 1} gives 0.667, which the callers compare
  // with the run threshold.
  return static_cast<double>(sum) / static_cast<double>(verdicts.size());
}

std::map<std::string, double> computeriskscore(const Verdicts& mainrisk, std::string_view grandor,
                                               const std::map<std::string, double>& fraudpercmat,
                                               const std::map<std::string, double>& fraudpercword,
                                               double grandscore) {
  {
    core::ConsoleBlock block;
    std::string& line = block.Begin(core::Level::Info);
    line += "computeriskscore - MAINRISK MAP: \n";
    core::AppendMap(line, mainrisk, [](std::string& o, const std::vector<int>& v) { core::AppendIntList(o, v); });
    block.End();
  }
  // The topics that received verdicts, that is those tested with at least one value against a
  // non-empty peer group.
  const long long topics = static_cast<long long>(mainrisk.size());
  long long needed = -1;
  // Any rule word starting with "p" or "P" selects the percent rule.
  const bool percent_rule = !grandor.empty() && (grandor[0] == 'p' || grandor[0] == 'P');
  if (percent_rule) {
    // The whole number after the "p"; anything else counts as 0 per cent.
    long long q = 0;
    std::string_view rest = grandor.substr(1);
    const bool negative = !rest.empty() && rest[0] == '-';
    if (negative || (!rest.empty() && rest[0] == '+')) rest.remove_prefix(1);
    // At most 12 digits keeps std::stoll far from overflow; a sign alone, no digits or any other
    // character leaves q at 0.
    bool whole = !rest.empty() && rest.size() <= 12;
    for (char c : rest) whole = whole && c >= '0' && c <= '9';
    if (whole) q = std::stoll(std::string(rest)) * (negative ? -1 : 1);
    // Example: "p50" with 4 topics needs round(0.5 x 4) = 2 topics; "p10" gives round(0.4) = 0,
    // raised to 1 below; "p200" gives 8, capped at 4.
    needed = static_cast<long long>(std::round(static_cast<double>(q) / 100.0 * static_cast<double>(topics)));
    // With no tested topics the cap makes needed 0, which skips the percent branch below and
    // leaves the score 0.
    needed = std::min(std::max(needed, 1LL), topics);
  }

  std::map<std::string, double> scores;
  std::vector<double> shares;
  // Numeric shares first, then text shares, each in key order; a topic present in both maps keeps
  // the text share in scores but adds both shares to shares.
  for (const auto* m : {&fraudpercmat, &fraudpercword})
    for (const auto& [topic, r] : *m) {
      shares.push_back(r);
      scores[topic] = RoundUpHundredths(r);
    }

  double a = 0;
  // True when at least one topic share exists; it guards each mean below against an empty vector.
  bool defined = !shares.empty();
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  };
  // A rule word that is not "or", "and" or a percent rule with needed above 0 leaves the score 0.
  if (EqualFold(grandor, "or")) {
    bool met = false;
    // Each share reaching grandscore overwrites a, so the last one in iteration order wins, not
    // the largest. Example: shares {0.9, 0.75} with grandscore 0.7 give 0.75; if none reaches it,
    // the mean of all shares is used.
    for (double r : shares)
      if (r >= grandscore) {
        a = r;
        met = true;
      }
    if (!met && defined) a = mean(shares);
  } else if (EqualFold(grandor, "and")) {
    if (defined) a = mean(shares);
  } else if (percent_rule && needed > 0) {
    std::vector<double> reached;
    for (double r : shares)
      if (r >= grandscore) reached.push_back(r);
    // Example: shares {0.8, 0.9, 0.1}, grandscore 0.7 and needed 2 give the mean of {0.8, 0.9} =
    // 0.85; with needed 3 the mean of all three shares is used.
    if (!reached.empty() && static_cast<long long>(reached.size()) >= needed) a = mean(reached);
    else if (defined) a = mean(shares);
  }
  // No topic tested: the score is 0 and the threshold counts as not reached.
  scores["Riskscore"] = RoundHalfAway(a, 3);
  scores["Riskscorethreshold"] = RoundHalfAway(grandscore, 3);
  // Compares the unrounded score: 0.75 against 0.7 gives 1, and no shares give 0 even when the
  // threshold is 0.
  scores["Status"] = !defined || grandscore > a ? 0 : 1;
  return scores;
}

namespace {

// One anomaly test's state: its own verdicts, the working space reused across
// values, and the console block its lines go to.
struct TestRun {
  // Replaced by flags.threshold in Checkanomaly before any topic is tested.
  double g = 0.7;  // the threshold of a value's local score
  // Filled by every topic's tests in this run; computeriskscore receives it.
  Verdicts mainrisk;
  // One PeerTest reused for every value of every topic.
  PeerTest work;
  core::ConsoleBlock block;
  AnomalyResults res;
};

template <class T>
const std::vector<T>& FieldOf(const std::map<std::string, std::vector<T>>& fields, const std::string& topic) {
  // A static empty vector, so a missing topic still yields a reference that outlives the call.
  static const std::vector<T> kNone;
  auto it = fields.find(topic);
  return it != fields.end() ? it->second : kNone;
}

// Counts a topic's test values and anomalies; its share of anomalous values.
template <class T>
double Tally(TestRun& run, const std::string& topic, size_t tests, const std::vector<T>& found) {
  // Counts every test value, even for a topic whose peer group was empty and which was therefore
  // not tested.
  run.res.transactions[topic] = static_cast<long long>(tests);
  run.res.anomalies[topic] = static_cast<long long>(found.size());
  // Example: 2 anomalies among 8 test values give 0.25.
  return tests == 0 ? 0 : static_cast<double>(found.size()) / static_cast<double>(tests);
}

double TestTextTopic(TestRun& run, const std::string& topic, const TextTopicTest& t,
                     const std::vector<std::string>& tests, const std::vector<std::string>& peers) {
  std::vector<std::string> found;
  // Without peers no value is tested, so the topic's share is 0.
  if (!peers.empty()) {
    for (const auto& e : tests) {
      Teststringpeers(run.block, run.mainrisk, topic, peers, e, t.stringcontains, t.score_threshold, t.values,
                      t.score_compare, t.rule, t.values_rule, run.work);
      const double local = computelocalscore(run.block, topic, run.work.verdicts);
      // The threshold is inclusive: a local score equal to g is an anomaly.
      if (local >= run.g) {
        AppendFoundLine(run.block, local, run.g, topic);
        // Finishes the line left open by AppendFoundLine, with the value in double quotes.
        run.block.raw() += '"' + e + "\" is likely an anomaly to investigate.";
        run.block.End();
        found.push_back(e);
      }
      // Flushed once per value, so each value's lines go out together.
      run.block.Flush();
    }
  }
  // Tallied before the placeholder is added, so a topic without anomalies counts 0 and not 1.
  const double share = Tally(run, topic, tests.size(), found);
  if (found.empty()) found.emplace_back(kNoTextAnomaly);
  run.res.text_anomalies[topic] = std::move(found);
  run.res.text_peers[topic] = peers;
  return share;
}

double TestNumberTopic(TestRun& run, const std::string& topic, const NumberTopicTest& t,
                       const std::vector<double>& tests, const std::vector<double>& peers) {
  std::vector<double> found;
  if (!peers.empty()) {
    for (double v : tests) {
      Testnumpeers(run.block, run.mainrisk, topic, peers, t.value_compare, t.score_compare, v, t.value_threshold,
                   t.score_threshold, t.rule, run.work);
      const double local = computelocalscore(run.block, topic, run.work.verdicts);
      if (local >= run.g) {
        AppendFoundLine(run.block, local, run.g, topic);
        // The number is written with three decimals, after the open line's text.
        core::AppendFixed(run.block.raw(), v, 3);
        run.block.raw() += " is likely an anomaly to investigate.";
        run.block.End();
        found.push_back(v);
      }
      run.block.Flush();
    }
  }
  const double share = Tally(run, topic, tests.size(), found);
  // Placeholder added after the tally, as for text topics.
  if (found.empty()) found.push_back(kNoNumericAnomaly);
  run.res.numeric_anomalies[topic] = std::move(found);
  run.res.numeric_peers[topic] = peers;
  return share;
}

void PrintStreams(core::ConsoleBlock& block, const NumberFields& testmatrix, const TextFields& testwordpeers,
                  const NumberFields& matrix, const TextFields& wordpeers) {
  // Each stream gets a heading, a newline and the data dump, as one Info line.
  auto line = [&](const char* text, auto append) {
    std::string& o = block.Begin(core::Level::Info);
    o += text;
    o += '\n';
    append(o);
    block.End();
  };
  line("Checkanomaly NUMERIC STREAM PEERS: ", [&](std::string& o) { AppendNumberFields(o, matrix); });
  line("Checkanomaly NUMERIC STREAM TEST DATA: ", [&](std::string& o) { AppendNumberFields(o, testmatrix); });
  line("Checkanomaly STRING STREAM PEERS: ", [&](std::string& o) { AppendTextFields(o, wordpeers); });
  line("Checkanomaly STRING STREAM TEST DATA: ", [&](std::string& o) { AppendTextFields(o, testwordpeers); });
  block.Flush();
}

}  // namespace

AnomalyResults Checkanomaly(const TestFlags& flags, const NumberFields& testmatrix, const TextFields& testwordpeers,
                            const NumberFields& matrix, const TextFields& wordpeers) {
  core::Info("Checkanomaly");
  TestRun run;
  // The same threshold is used for every value's local score and as grandscore of the risk score.
  run.g = flags.threshold;
  core::Info("Checkanomaly Flags: \n" + FormatFlags(flags.lists));

  // Text topics are tested before numeric topics; a flagged topic absent from the data gets empty
  // lists through FieldOf and so a share of 0.
  std::map<std::string, double> share_text, share_num;
  for (const auto& [topic, t] : flags.texts)
    share_text[topic] = TestTextTopic(run, topic, t, FieldOf(testwordpeers, topic), FieldOf(wordpeers, topic));
  for (const auto& [topic, t] : flags.numbers)
    share_num[topic] = TestNumberTopic(run, topic, t, FieldOf(testmatrix, topic), FieldOf(matrix, topic));
  PrintStreams(run.block, testmatrix, testwordpeers, matrix, wordpeers);

  // Numeric shares go in as fraudpercmat and text shares as fraudpercword, so numeric shares come
  // first in the "or" rule's order.
  run.res.scores = computeriskscore(run.mainrisk, flags.rule, share_num, share_text, run.g);
  return std::move(run.res);
}

}  // namespace anomaly::peergroupanalysis
