#include "anomaly/messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace anomaly;
using Json = nlohmann::ordered_json;

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(Messages, PeerGroupMessageFromTheBroker) {
  auto flags = peergroupanalysis::Getflagstraining(
      "topic=amount,topictype=numeric,threshnumber=.5,zthresh=2,influence=.3~topic=city,topictype=string", -999);
  ASSERT_TRUE(flags);
  PeerGroups groups;
  groups.numeric["amount"] = {1, 2.5};
  groups.text["city"] = {"PARIS", "SAY \"HI\"\\\t"};  // texts JSON must escape
  PeerGroupMessage m{"Mon, 14 Dec 2026 11:25:01.0000 UTC", -999, 42, "peers", "p1", "events\"1", "ZQX-key", "ev\nkey",
                     &*flags, &groups};
  const std::string msg = BuildPeerGroupMessage(m);
  ASSERT_TRUE(msg.starts_with("{ \"CreatedOn\":"));
  EXPECT_NE(msg.find("}, \"stringstreams\":{"), std::string::npos);
  const Json j = Json::parse(msg);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"CreatedOn", "Unixtime", "Produceto", "Producerid", "Consumefrom",
                                               "Kafkakey", "events\"1_Kafkakey", "numericstreams", "stringstreams"}));
  EXPECT_EQ(j["events\"1_Kafkakey"], "ev\nkey");
  EXPECT_EQ(j["numericstreams"].dump(),
            R"({"amount_threshnumber":0.5,"amount_lag":5,"amount_zthresh":2,"amount_influence":0.3,"amount":[1,2.5]})");
  EXPECT_EQ(j["stringstreams"]["city_threshnumber"], 300);
  EXPECT_EQ(j["stringstreams"]["city"][1], "SAY \"HI\"\\\t");

  const Json reply = Json::parse(PeerGroupReply(msg, 0, 17, -1));
  EXPECT_EQ(reply["Offset"], 17);
  EXPECT_EQ(reply["TrainingData_Partition"], -1);
  EXPECT_EQ(Keys(reply).size(), Keys(j).size() + 3);
}

TEST(Messages, PeerGroupMessageOfANumberedTopic) {
  PeerGroups none;
  FlagsMap flags;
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
  FlagsMap flags{{"Grand", {"or"}}, {"Grandscore", {"0.7"}}, {"amount", {"numeric", "or"}}, {"ci\"ty", {"string"}}};
  peergroupanalysis::AnomalyResults r;
  r.scores = {{"amount", 0.34}, {"Riskscore", 0.278}, {"Riskscorethreshold", 0.7}, {"Status", 0}};
  r.numeric_anomalies = {{"amount", {1000}}, {"few", {peergroupanalysis::kNoNumericAnomaly}}};
  r.numeric_peers = {{"amount", {10, 11}}, {"few", {}}};
  r.text_anomalies = {{"ci\"ty", {"Ulan\\Bator"}}};
  r.text_peers = {{"ci\"ty", {"PARIS"}}};
  r.transactions = {{"amount", 3}};
  r.anomalies = {{"amount", 1}};
  ResultsMessage m{"t", -999, 5, "ZQX-k", "peers", "", "events", "risk", "p1", &r, &flags};
  const std::string msg = BuildResultsMessage(m);
  EXPECT_NE(msg.find(",\"Riskdetails\": {"), std::string::npos);
  const Json j = Json::parse(msg);
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"Createdon", "Unixtime", "Kafkakey", "Consumefrom", "Inputstream",
                                               "Producedto", "Producerid", "Riskresults", "TransactionCounts",
                                               "AnomalyCounts", "Flags", "Riskdetails"}));
  EXPECT_EQ(j["Riskresults"].dump(), R"({"Riskscore":0.278,"Riskscorethreshold":0.7,"Status":0,"amount":0.34})");
  EXPECT_EQ(j["Flags"]["ci\"ty"], Json::array({"string"}));
  EXPECT_EQ(Keys(j["Riskdetails"]), (std::vector<std::string>{"Anomaly_amount", "Peers_amount", "Anomaly_few",
                                                              "Peers_few", "Anomaly_ci\"ty", "Peers_ci\"ty"}));
  EXPECT_EQ(j["Riskdetails"]["Anomaly_few"], Json::array({"NoAnomalyFound"}));
  EXPECT_EQ(j["Riskdetails"]["Anomaly_ci\"ty"][0], "Ulan\\Bator");

  m.topicid = 12;
  m.peergroup = "C:/peers.json";
  const Json numbered = Json::parse(ResultsReply(BuildResultsMessage(m), 0, 3));
  EXPECT_EQ(numbered["Topicid"], 12);
  EXPECT_EQ(numbered["Peergroup"], "C:/peers.json");
  EXPECT_EQ(numbered["Offset"], 3);
}

}  // namespace
