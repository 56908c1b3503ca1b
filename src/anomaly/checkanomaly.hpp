#pragma once
// Testing new values against the peer groups: each value's verdicts against its
// topic's peers, each topic's share of anomalies, and the risk score over topics.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/flags.hpp"
#include "anomaly/peergroups.hpp"
#include "core/console.hpp"

namespace anomaly::peergroupanalysis {

// The latest verdict list of each topic tested. Every test keeps its own, so two
// tests running at once never see each other's verdicts.
using Verdicts = std::map<std::string, std::vector<int>>;
using Counts = std::map<std::string, long long>;

// Marks "no anomalies" in the numeric anomaly lists.
inline constexpr double kNoNumericAnomaly = -999999999.99;
inline constexpr const char* kNoTextAnomaly = "NoAnomalyFound";

struct AnomalyResults {
  // Each topic's anomaly share rounded up to hundredths, and "Riskscore",
  // "Riskscorethreshold", "Status".
  std::map<std::string, double> scores;
  NumberFields numeric_anomalies;  // [kNoNumericAnomaly] when there are none
  NumberFields numeric_peers;
  TextFields text_anomalies;  // [kNoTextAnomaly] when there are none
  TextFields text_peers;
  Counts transactions;  // test values per topic
  Counts anomalies;     // anomalies per topic
};

// Tests every flagged topic's values against its peer group and combines the shares.
AnomalyResults Checkanomaly(const TestFlags& flags, const NumberFields& testmatrix, const TextFields& testwordpeers,
                            const NumberFields& matrix, const TextFields& wordpeers);

// Distance ratio of each peer to the test value: |v - x| over the sum of them (0 when the sum is 0).
void gettdist(std::span<const double> observation, double sumcenter, std::vector<double>& ratios);

// One test value against a topic's peers. Working space reused across values.
struct PeerTest {
  std::vector<double> ratios;      // numbers: distance ratio per peer
  std::vector<float> similarity;   // texts: similarity per peer
  std::vector<int> tv;             // verdict parts from the ratios / similarities
  std::vector<int> verdicts;       // what the topic's local score is taken over
};

// Verdict per peer: ratio >= thresholdtest, combined with the value test
// (valuegreaterthan / valuelessthan / valueequal against threshvaluenum) by
// typeorand "and" or "or"; threshvaluenum kNoValueTest means no value test. Any
// other rule gives no verdicts. Appends its console block; stores the verdicts in mainrisk.
void Testnumpeers(core::ConsoleBlock& block, Verdicts& mainrisk, std::string_view topicname,
                  std::span<const double> observation, std::string_view valuelessgreater,
                  std::string_view scorelessgreater, double testvalue, double threshvaluenum, double thresholdtest,
                  std::string_view typeorand, PeerTest& out);

// One verdict: 1 unless some peer is more than 0.8 alike, combined with the user's
// text values (checkvaluesstring) by typeorand when there are any.
void Teststringpeers(core::ConsoleBlock& block, Verdicts& mainrisk, std::string_view topicname,
                     std::span<const std::string> observation, std::string_view testvalue, int stringcontains,
                     double thresholdtest, std::span<const std::string> threshvaluestring,
                     std::string_view scorelessgreater, std::string_view typeorand, std::string_view typeorandstr,
                     PeerTest& out);

// 1 when the test value matches the user's values (contained in it when
// iscontains is 1, else equal, ignoring case): all of them for "and", one of them
// for any other word; 0 for "valueany" and for no match.
int checkvaluesstring(core::ConsoleBlock& block, int iscontains, std::string_view testvalue,
                      std::string_view typeorandstr, std::span<const std::string> threshstrs);

// Mean of the verdicts (0 for none).
double computelocalscore(core::ConsoleBlock& block, std::string_view topic, std::span<const int> verdicts);

// Scores map from the topics' shares under the rule "or", "and" or "p<percent>".
std::map<std::string, double> computeriskscore(const Verdicts& mainrisk, std::string_view grandor,
                                               const std::map<std::string, double>& fraudpercmat,
                                               const std::map<std::string, double>& fraudpercword,
                                               double grandscore);

// ceil(share x 100) / 100, without the representation error of the product
// turning an exact hundredth into the next one (0.07 stays 0.07).
double RoundUpHundredths(double r);

}  // namespace anomaly::peergroupanalysis
