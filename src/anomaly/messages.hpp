#pragma once
// The messages the anomaly endpoints publish, and their replies. Every text is
// escaped for JSON (quote, backslash and control characters only) and every
// number is finite, so the messages always parse.
#include <string>

#include "anomaly/checkanomaly.hpp"
#include "anomaly/flags.hpp"
#include "anomaly/peergroups.hpp"

namespace anomaly {

using peergroupanalysis::AnomalyResults;
using peergroupanalysis::FlagsMap;
using peergroupanalysis::PeerGroups;

// Peer-group message of a training run. Members in order: "CreatedOn", "Topicid"
// (numbered topics only), "Unixtime", "Produceto", "Producerid", "Consumefrom",
// "Kafkakey" and "<Consumefrom>_Kafkakey" (topics read from the broker only),
// "numericstreams", "stringstreams". Each stream object holds the flag parameters
// of its topics ("<topic>_threshnumber", and for numbers "_lag", "_zthresh",
// "_influence") and then one array per peer group, by field name.
struct PeerGroupMessage {
  std::string createdon;
  long long topicid = peergroupanalysis::kNoTopicId;
  long long unixtime = 0;
  std::string produceto;
  std::string producerid;
  std::string consumefrom;
  std::string kafkakey;  // key this message is produced with
  std::string eventkey;  // key found in the event data
  const FlagsMap* flags = nullptr;
  const PeerGroups* groups = nullptr;
};
std::string BuildPeerGroupMessage(const PeerGroupMessage& m);
// The message with "Partition", "Offset" and "TrainingData_Partition" added.
std::string PeerGroupReply(const std::string& message, long long partition, long long offset,
                           long long trainingdata_partition);

// Anomaly results message of a test run. Members in order: "Createdon", "Topicid"
// (numbered topics only), "Unixtime", "Kafkakey", "Consumefrom", "Peergroup"
// (numbered topics only), "Inputstream", "Producedto", "Producerid", "Riskresults",
// "TransactionCounts", "AnomalyCounts", "Flags", "Riskdetails" ("Anomaly_<topic>"
// and "Peers_<topic>" for the numeric topics, then the text topics).
struct ResultsMessage {
  std::string createdon;
  long long topicid = peergroupanalysis::kNoTopicId;
  long long unixtime = 0;
  std::string kafkakey;
  std::string consumefrom;
  std::string peergroup;
  std::string inputstream;
  std::string producedto;
  std::string producerid;
  const AnomalyResults* results = nullptr;
  const FlagsMap* flags = nullptr;
};
std::string BuildResultsMessage(const ResultsMessage& m);
// The message with "Partition" and "Offset" added.
std::string ResultsReply(const std::string& message, long long partition, long long offset);

}  // namespace anomaly
