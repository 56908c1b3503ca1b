#include "anomaly/messages.hpp"

#include <cmath>

#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"

namespace anomaly {
namespace {

using peergroupanalysis::EqualFold;
using peergroupanalysis::kNoTopicId;

void Text(std::string& out, std::string_view s) { core::JsonQuoteMinimal(out, s); }

void Number(std::string& out, double v) {
  // Every number here comes from checked flags or finite data; a non-finite one
  // would make the message unreadable, so it is written as 0.
  out += std::isfinite(v) ? core::FormatJsonNumber(v) : "0";
}

void Member(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  Text(out, key);
  out += ':';
}

void NumberArray(std::string& out, const std::vector<double>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    Number(out, v[i]);
  }
  out += ']';
}

void TextArray(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    Text(out, v[i]);
  }
  out += ']';
}

// A flag parameter as a JSON number (".5" -> 0.5); the training flags were checked.
void FlagNumber(std::string& out, const std::vector<std::string>& list, size_t i) {
  auto v = i < list.size() ? core::ParseFiniteDecimal(list[i]) : std::nullopt;
  Number(out, v ? *v : 0);
}

void StreamObject(std::string& out, const FlagsMap& flags, const char* type, bool numeric,
                  const PeerGroups& groups) {
  out += '{';
  bool first = true;
  for (const auto& [topic, list] : flags) {
    if (list.empty() || !EqualFold(list[0], type)) continue;
    Member(out, first, topic + "_threshnumber");
    FlagNumber(out, list, 1);
    if (!numeric) continue;
    static const char* const kParams[] = {"_lag", "_zthresh", "_influence"};
    for (size_t k = 0; k < 3; ++k) {
      Member(out, first, topic + kParams[k]);
      FlagNumber(out, list, k + 2);
    }
  }
  if (numeric) {
    for (const auto& [field, group] : groups.numeric) {
      Member(out, first, field);
      NumberArray(out, group);
    }
  } else {
    for (const auto& [field, group] : groups.text) {
      Member(out, first, field);
      TextArray(out, group);
    }
  }
  out += '}';
}

template <class Map>
void CountObject(std::string& out, const Map& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    Member(out, first, k);
    Number(out, static_cast<double>(v));
  }
  out += '}';
}

std::string WithoutClosingBrace(const std::string& message) {
  return message.empty() ? message : message.substr(0, message.size() - 1);
}

}  // namespace

std::string BuildPeerGroupMessage(const PeerGroupMessage& m) {
  std::string out = "{ ";
  bool first = true;
  Member(out, first, "CreatedOn");
  Text(out, m.createdon);
  if (m.topicid != kNoTopicId) {
    Member(out, first, "Topicid");
    core::AppendInt(out, m.topicid);
  }
  Member(out, first, "Unixtime");
  core::AppendInt(out, m.unixtime);
  Member(out, first, "Produceto");
  Text(out, m.produceto);
  Member(out, first, "Producerid");
  Text(out, m.producerid);
  Member(out, first, "Consumefrom");
  Text(out, m.consumefrom);
  if (m.topicid == kNoTopicId) {
    Member(out, first, "Kafkakey");
    Text(out, m.kafkakey);
    Member(out, first, m.consumefrom + "_Kafkakey");
    Text(out, m.eventkey);
  }
  static const FlagsMap kNoFlags;
  static const PeerGroups kNoGroups;
  const FlagsMap& flags = m.flags ? *m.flags : kNoFlags;
  const PeerGroups& groups = m.groups ? *m.groups : kNoGroups;
  Member(out, first, "numericstreams");
  StreamObject(out, flags, "numeric", true, groups);
  out += ", ";
  Text(out, "stringstreams");
  out += ':';
  StreamObject(out, flags, "string", false, groups);
  out += '}';
  return out;
}

std::string PeerGroupReply(const std::string& message, long long partition, long long offset,
                           long long trainingdata_partition) {
  std::string out = WithoutClosingBrace(message);
  out += ",\"Partition\":";
  core::AppendInt(out, partition);
  out += ",\"Offset\":";
  core::AppendInt(out, offset);
  out += ",\"TrainingData_Partition\":";
  core::AppendInt(out, trainingdata_partition);
  out += '}';
  return out;
}

std::string BuildResultsMessage(const ResultsMessage& m) {
  static const AnomalyResults kNoResults;
  static const FlagsMap kNoFlags;
  const AnomalyResults& r = m.results ? *m.results : kNoResults;
  const FlagsMap& flags = m.flags ? *m.flags : kNoFlags;

  std::string out = "{";
  bool first = true;
  Member(out, first, "Createdon");
  Text(out, m.createdon);
  if (m.topicid != kNoTopicId) {
    Member(out, first, "Topicid");
    core::AppendInt(out, m.topicid);
  }
  Member(out, first, "Unixtime");
  core::AppendInt(out, m.unixtime);
  Member(out, first, "Kafkakey");
  Text(out, m.kafkakey);
  Member(out, first, "Consumefrom");
  Text(out, m.consumefrom);
  if (m.topicid != kNoTopicId) {
    Member(out, first, "Peergroup");
    Text(out, m.peergroup);
  }
  Member(out, first, "Inputstream");
  Text(out, m.inputstream);
  Member(out, first, "Producedto");
  Text(out, m.producedto);
  Member(out, first, "Producerid");
  Text(out, m.producerid);
  Member(out, first, "Riskresults");
  CountObject(out, r.scores);
  Member(out, first, "TransactionCounts");
  CountObject(out, r.transactions);
  Member(out, first, "AnomalyCounts");
  CountObject(out, r.anomalies);
  Member(out, first, "Flags");
  out += '{';
  bool ffirst = true;
  for (const auto& [k, list] : flags) {
    Member(out, ffirst, k);
    TextArray(out, list);
  }
  out += '}';

  out += ",";
  Text(out, "Riskdetails");
  out += ": {";
  bool dfirst = true;
  static const std::vector<std::string> kNone{peergroupanalysis::kNoTextAnomaly};
  for (const auto& [topic, found] : r.numeric_anomalies) {
    Member(out, dfirst, "Anomaly_" + topic);
    if (found.size() == 1 && found[0] == peergroupanalysis::kNoNumericAnomaly) TextArray(out, kNone);
    else NumberArray(out, found);
    Member(out, dfirst, "Peers_" + topic);
    auto p = r.numeric_peers.find(topic);
    NumberArray(out, p != r.numeric_peers.end() ? p->second : std::vector<double>{});
  }
  for (const auto& [topic, found] : r.text_anomalies) {
    Member(out, dfirst, "Anomaly_" + topic);
    TextArray(out, found);
    Member(out, dfirst, "Peers_" + topic);
    auto p = r.text_peers.find(topic);
    TextArray(out, p != r.text_peers.end() ? p->second : std::vector<std::string>{});
  }
  out += "}}";
  return out;
}

std::string ResultsReply(const std::string& message, long long partition, long long offset) {
  std::string out = WithoutClosingBrace(message);
  out += ",\"Partition\":";
  core::AppendInt(out, partition);
  out += ",\"Offset\":";
  core::AppendInt(out, offset);
  out += '}';
  return out;
}

}  // namespace anomaly
