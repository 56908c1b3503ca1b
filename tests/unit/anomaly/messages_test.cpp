/*
 * Checks the two JSON texts built for peers. The peer-group message carries a training run's flags
 * and groups. The results message carries scores, counts, flags and anomaly details. Each builder
 * takes a struct of strings and numbers plus pointers to flags and to groups or results, writes
 * keys in a fixed order, and writes a null pointer as empty objects. The Reply functions take a
 * built message and return it with partition and offset keys added. Output is compared both after
 * parsing with ordered JSON and byte for byte.
 */
#include "anomaly/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

namespace {

using namespace anomaly;
using Json = nlohmann::ordered_json;

// ordered_json keeps the text's key order, so the order written by a builder can be compared.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(Messages, PeerGroupMessageFromTheBroker) {
  // Training flags give each stream its threshnumber, lag, zthresh and influence, with defaults
  // for what is missing.
  auto flags = anomaly::peergroupanalysis::Getflagstraining(
      "topic=amount,topictype=numeric,threshnumber=.5,zthresh=2,influence=.3~topic=city,topictype=string", -999);
  ASSERT_TRUE(flags);
  PeerGroups groups;
  groups.numeric["amount"] = {1, 2.5};
  groups.text["city"] = {"PARIS", "SAY \"HI\"\\\t"};  // texts JSON must escape
  // Fields in order: creation time, topic id (-999 for none), Unix time, produce-to, producer id,
  // consume-from, Kafkakey, the event key, then pointers to flags and groups.
  PeerGroupMessage m{"Mon, 14 Dec 2026 11:25:01.0000 UTC", -999, 42, "peers", "p1", "events\"1", "ZQX-key", "ev\nkey",
                     &*flags, &groups};
  const std::string msg = BuildPeerGroupMessage(m);
  // The opening brace and the comma before "stringstreams" are followed by a blank, which a plain
  // JSON dump would not write.
  ASSERT_TRUE(msg.starts_with("{ \"CreatedOn\":"));
  EXPECT_NE(msg.find("}, \"stringstreams\":{"), std::string::npos);
  const Json j = Json::parse(msg);
  // Without a topic id the message carries Kafkakey plus a key made of the consume-from name and
  // "_Kafkakey", holding the event key.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"CreatedOn", "Unixtime", "Produceto", "Producerid", "Consumefrom",
                                               "Kafkakey", "events\"1_Kafkakey", "numericstreams", "stringstreams"}));
  EXPECT_EQ(j["events\"1_Kafkakey"], "ev\nkey");
  // Each numeric stream writes its four settings as "<topic>_<name>" before its values, with
  // numbers in JSON form: ".3" becomes 0.3.
  EXPECT_EQ(j["numericstreams"].dump(),
            R"({"amount_threshnumber":0.5,"amount_lag":5,"amount_zthresh":2,"amount_influence":0.3,"amount":[1,2.5]})");
  // No threshnumber was given for the string topic, so it gets 300.
  EXPECT_EQ(j["stringstreams"]["city_threshnumber"], 300);
  EXPECT_EQ(j["stringstreams"]["city"][1], "SAY \"HI\"\\\t");

  // The three arguments come back as Partition, Offset and TrainingData_Partition, the three keys
  // the reply adds.
  const Json reply = Json::parse(PeerGroupReply(msg, 0, 17, -1));
  EXPECT_EQ(reply["Offset"], 17);
  EXPECT_EQ(reply["TrainingData_Partition"], -1);
  EXPECT_EQ(Keys(reply).size(), Keys(j).size() + 3);
}

TEST(Messages, PeerGroupMessageOfANumberedTopic) {
  PeerGroups none;
  FlagsMap flags;
  // A topic id other than -999 adds Topicid and drops Kafkakey; empty flags and groups give empty
  // stream objects.
  PeerGroupMessage m{"t", 12, 1, "C:/data/anomaly_peergroup_topicid12_.json", "p", "C:/in.json", "", "", &flags,
                     &none};
  const Json j = Json::parse(PeerGroupReply(BuildPeerGroupMessage(m), -1, -1, 0));
  EXPECT_EQ(j["Topicid"], 12);
  EXPECT_FALSE(j.contains("Kafkakey"));
  EXPECT_EQ(j["numericstreams"], Json::object());
  EXPECT_EQ(j["stringstreams"], Json::object());
  EXPECT_EQ(j["Partition"], -1);
  EXPECT_EQ(j["Offset"], -1);
}

TEST(Messages, ResultsMessage) {
  // Flags are copied as they stand, whatever their layout, and a quote in a key is escaped.
  FlagsMap flags{{"Grand", {"or"}}, {"Grandscore", {"0.7"}}, {"amount", {"numeric", "or"}}, {"ci\"ty", {"string"}}};
  anomaly::peergroupanalysis::AnomalyResults r;
  // Scores come out sorted by key, capitals before lower case, not in the order given.
  r.scores = {{"amount", 0.34}, {"Riskscore", 0.278}, {"Riskscorethreshold", 0.7}, {"Status", 0}};
  // kNoNumericAnomaly is written as the text "NoAnomalyFound".
  r.numeric_anomalies = {{"amount", {1000}}, {"few", {anomaly::peergroupanalysis::kNoNumericAnomaly}}};
  r.numeric_peers = {{"amount", {10, 11}}, {"few", {}}};
  r.text_anomalies = {{"ci\"ty", {"Ulan\\Bator"}}};
  r.text_peers = {{"ci\"ty", {"PARIS"}}};
  r.transactions = {{"amount", 3}};
  r.anomalies = {{"amount", 1}};
  // Fields: creation time, topic id, Unix time, Kafkakey, consume-from, peer group, input stream,
  // produced-to, producer id, then pointers to results and flags.
  ResultsMessage m{"t", -999, 5, "ZQX-k", "peers", "", "events", "risk", "p1", &r, &flags};
  const std::string msg = BuildResultsMessage(m);
  EXPECT_NE(msg.find(",\"Riskdetails\": {"), std::string::npos);
  const Json j = Json::parse(msg);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"Createdon", "Unixtime", "Kafkakey", "Consumefrom", "Inputstream",
                                               "Producedto", "Producerid", "Riskresults", "TransactionCounts",
                                               "AnomalyCounts", "Flags", "Riskdetails"}));
  EXPECT_EQ(j["Riskresults"].dump(), R"({"Riskscore":0.278,"Riskscorethreshold":0.7,"Status":0,"amount":0.34})");
  EXPECT_EQ(j["Flags"]["ci\"ty"], Json::array({"string"}));
  // Riskdetails has an Anomaly_ and a Peers_ key per topic, numeric topics first, then text
  // topics.
  EXPECT_EQ(Keys(j["Riskdetails"]), (std::vector<std::string>{"Anomaly_amount", "Peers_amount", "Anomaly_few",
                                                              "Peers_few", "Anomaly_ci\"ty", "Peers_ci\"ty"}));
  EXPECT_EQ(j["Riskdetails"]["Anomaly_few"], Json::array({"NoAnomalyFound"}));
  EXPECT_EQ(j["Riskdetails"]["Anomaly_ci\"ty"][0], "Ulan\\Bator");

  m.topicid = 12;
  m.peergroup = "C:/peers.json";
  // With a topic id set, Topicid and Peergroup appear; the third argument of ResultsReply comes
  // back as Offset.
  const Json numbered = Json::parse(ResultsReply(BuildResultsMessage(m), 0, 3));
  EXPECT_EQ(numbered["Topicid"], 12);
  EXPECT_EQ(numbered["Peergroup"], "C:/peers.json");
  EXPECT_EQ(numbered["Offset"], 3);
}

}  // namespace

// Both messages byte for byte: the blanks the peers expect ("{ ", ", " before
// "stringstreams", ": " before "Riskdetails"), texts escaped only where JSON
// must ("<", "&" and U+2028 stay as they are), numbers in the JSON form and a
// non-finite one written as 0.
TEST(Messages, BytesOfBothMessages) {
  // ".5" and "12" are printed as the numbers 0.5 and 12, and "<" and "&" in names are not escaped.
  const FlagsMap training{{"amount", {"numeric", "300", "5", "3.5", ".5"}}, {"c<&>ity", {"string", "12"}}};
  PeerGroups groups;
  // 1e-7 stays 1e-7, 1e22 becomes 1e+22 and the NaN becomes 0.
  groups.numeric["amount"] = {1, -0.25, 1e-7, 1e22, std::nan("")};
  groups.text["c<&>ity"] = {"A\xE2\x80\xA8" "B", "Q\"\\\n\x01"};
  PeerGroupMessage p{"Mon", -999, 42, "peers", "p1", "ev<1>", "ZQX", "k&y", &training, &groups};
  EXPECT_EQ(BuildPeerGroupMessage(p),
            "{ \"CreatedOn\":\"Mon\",\"Unixtime\":42,\"Produceto\":\"peers\",\"Producerid\":\"p1\","
            "\"Consumefrom\":\"ev<1>\",\"Kafkakey\":\"ZQX\",\"ev<1>_Kafkakey\":\"k&y\","
            "\"numericstreams\":{\"amount_threshnumber\":300,\"amount_lag\":5,\"amount_zthresh\":3.5,"
            "\"amount_influence\":0.5,\"amount\":[1,-0.25,1e-7,1e+22,0]}, "
            "\"stringstreams\":{\"c<&>ity_threshnumber\":12,"
            "\"c<&>ity\":[\"A\xE2\x80\xA8" "B\",\"Q\\\"\\\\\\n\\u0001\"]}}");
  p.topicid = 7;
  // Null flags and groups write empty stream objects, and topic id 7 drops both Kafkakey keys.
  p.flags = nullptr;
  p.groups = nullptr;
  EXPECT_EQ(BuildPeerGroupMessage(p),
            "{ \"CreatedOn\":\"Mon\",\"Topicid\":7,\"Unixtime\":42,\"Produceto\":\"peers\",\"Producerid\":\"p1\","
            "\"Consumefrom\":\"ev<1>\",\"numericstreams\":{}, \"stringstreams\":{}}");

  const FlagsMap test{{"Grand", {"p50"}}, {"amount", {"numeric", "or", "valueany", "-1", "1", "scoreequal", "0.5"}}};
  anomaly::peergroupanalysis::AnomalyResults r;
  r.scores = {{"amount", 0.5}, {"Riskscore", 0.5}, {"Status", 1}};
  // A NaN anomaly value is also written as 0. "none" and the text topic have no peers entry, so
  // each gets an empty Peers_ list.
  r.numeric_anomalies = {{"amount", {1000.5, std::nan("")}}, {"none", {anomaly::peergroupanalysis::kNoNumericAnomaly}}};
  r.numeric_peers = {{"amount", {10}}};
  r.text_anomalies = {{"t<", {"x&"}}};
  r.transactions = {{"amount", 2}};
  r.anomalies = {{"amount", 1}};
  ResultsMessage m{"Tue", 3, 5, "K", "from", "pg<", "in", "out", "p1", &r, &test};
  EXPECT_EQ(BuildResultsMessage(m),
            "{\"Createdon\":\"Tue\",\"Topicid\":3,\"Unixtime\":5,\"Kafkakey\":\"K\",\"Consumefrom\":\"from\","
            "\"Peergroup\":\"pg<\",\"Inputstream\":\"in\",\"Producedto\":\"out\",\"Producerid\":\"p1\","
            "\"Riskresults\":{\"Riskscore\":0.5,\"Status\":1,\"amount\":0.5},\"TransactionCounts\":{\"amount\":2},"
            "\"AnomalyCounts\":{\"amount\":1},"
            "\"Flags\":{\"Grand\":[\"p50\"],\"amount\":[\"numeric\",\"or\",\"valueany\",\"-1\",\"1\",\"scoreequal\","
            "\"0.5\"]},"
            "\"Riskdetails\": {\"Anomaly_amount\":[1000.5,0],\"Peers_amount\":[10],"
            "\"Anomaly_none\":[\"NoAnomalyFound\"],\"Peers_none\":[],\"Anomaly_t<\":[\"x&\"],\"Peers_t<\":[]}}");
  m.topicid = -999;
  // Null results and flags leave every section an empty object, and topic -999 drops Topicid and
  // Peergroup.
  m.results = nullptr;
  m.flags = nullptr;
  EXPECT_EQ(BuildResultsMessage(m),
            "{\"Createdon\":\"Tue\",\"Unixtime\":5,\"Kafkakey\":\"K\",\"Consumefrom\":\"from\",\"Inputstream\":\"in\","
            "\"Producedto\":\"out\",\"Producerid\":\"p1\",\"Riskresults\":{},\"TransactionCounts\":{},"
            "\"AnomalyCounts\":{},\"Flags\":{},\"Riskdetails\": {}}");
}
