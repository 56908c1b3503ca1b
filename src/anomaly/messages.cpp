/*
 * Builds the two JSON messages of the anomaly endpoints and the replies that extend them.
 * BuildPeerGroupMessage writes a training run's flag parameters and peer groups, and
 * BuildResultsMessage writes a test run's counts, flags and per-topic details. Both use one writer
 * that escapes only what JSON requires, and Number turns any non-finite value into 0. The reply
 * functions insert members before the final brace of a message built here. A null flags, groups or
 * results pointer is read as an empty map.
 */
#include "anomaly/messages.hpp"

#include <cmath>

#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"

namespace anomaly {
namespace {

using peergroupanalysis::EqualFold;
using peergroupanalysis::kNoTopicId;

using core::JsonWriter;

// The writer of both messages: texts escaped only where JSON must, so peers
// compare field names, words and paths byte for byte.
JsonWriter MessageWriter() { return JsonWriter("", core::JsonEscaping::kMinimal); }

// Every number here comes from checked flags or finite data; a non-finite one
// would make the message unreadable, so it is written as 0.
void Number(JsonWriter& w, double v) { w.Number(std::isfinite(v) ? v : 0); }

void NumberArray(JsonWriter& w, const std::vector<double>& v) {
  w.BeginArray();
  for (double x : v) Number(w, x);
  w.EndArray();
}

void TextArray(JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// A flag parameter as a JSON number (".5" -> 0.5); the training flags were checked.
void FlagNumber(JsonWriter& w, const std::vector<std::string>& list, size_t i) {
  // An index past the list's end, or an entry that is not a finite decimal, gives 0, so every key
  // still gets a number. In numeric training lists index 1 is threshnumber and indexes 2 to 4 are
  // lag, zthresh and influence.
  auto v = i < list.size() ? core::ParseFiniteDecimal(list[i]) : std::nullopt;
  Number(w, v ? *v : 0);
}

void StreamObject(JsonWriter& w, const FlagsMap& flags, const char* type, bool numeric, const PeerGroups& groups) {
  w.BeginObject();
  for (const auto& [topic, list] : flags) {
    // Topics are sorted into this stream by their first entry, ignoring case; an empty list is
    // skipped and gets no keys.
    if (list.empty() || !EqualFold(list[0], type)) continue;
    w.Key(topic + "_threshnumber");
    FlagNumber(w, list, 1);
    // Text topics get only their threshold here, even when their training list also holds lag,
    // zthresh or influence.
    if (!numeric) continue;
    static const char* const kParams[] = {"_lag", "_zthresh", "_influence"};
    for (size_t k = 0; k < 3; ++k) {
      w.Key(topic + kParams[k]);
      FlagNumber(w, list, k + 2);
    }
  }
  // The flag keys come first, then one array per field of the matching peer-group map, all in the
  // same object.
  if (numeric) {
    for (const auto& [field, group] : groups.numeric) {
      w.Key(field);
      NumberArray(w, group);
    }
  } else {
    for (const auto& [field, group] : groups.text) {
      w.Key(field);
      TextArray(w, group);
    }
  }
  w.EndObject();
}

template <class Map>
void CountObject(JsonWriter& w, const Map& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    Number(w, static_cast<double>(v));
  }
  w.EndObject();
}

void FlagsObject(JsonWriter& w, const FlagsMap& flags) {
  w.BeginObject();
  for (const auto& [k, list] : flags) {
    w.Key(k);
    TextArray(w, list);
  }
  w.EndObject();
}

// "Anomaly_<topic>" and "Peers_<topic>" of the numeric topics, then of the text topics.
void RiskDetails(JsonWriter& w, const AnomalyResults& r) {
  static const std::vector<std::string> kNone{peergroupanalysis::kNoTextAnomaly};
  w.BeginObject();
  for (const auto& [topic, found] : r.numeric_anomalies) {
    w.Key("Anomaly_" + topic);
    // A lone no-anomaly marker is written as a one-element text array holding the text marker, not
    // as a number.
    if (found.size() == 1 && found[0] == peergroupanalysis::kNoNumericAnomaly) TextArray(w, kNone);
    else NumberArray(w, found);
    w.Key("Peers_" + topic);
    auto p = r.numeric_peers.find(topic);
    // A topic with anomalies but no peers entry gets an empty array, so each Anomaly_ key is
    // followed by its Peers_ key.
    NumberArray(w, p != r.numeric_peers.end() ? p->second : std::vector<double>{});
  }
  for (const auto& [topic, found] : r.text_anomalies) {
    w.Key("Anomaly_" + topic);
    TextArray(w, found);
    w.Key("Peers_" + topic);
    auto p = r.text_peers.find(topic);
    TextArray(w, p != r.text_peers.end() ? p->second : std::vector<std::string>{});
  }
  w.EndObject();
}

std::string WithoutClosingBrace(const std::string& message) {
  // Drops the last character, which in a built message is its closing brace. An empty message is
  // returned unchanged.
  return message.empty() ? message : message.substr(0, message.size() - 1);
}

}  // namespace

std::string BuildPeerGroupMessage(const PeerGroupMessage& m) {
  static const FlagsMap kNoFlags;
  static const PeerGroups kNoGroups;
  const FlagsMap& flags = m.flags ? *m.flags : kNoFlags;
  const PeerGroups& groups = m.groups ? *m.groups : kNoGroups;

  JsonWriter w = MessageWriter();
  w.BeginObject().Blank().Member("CreatedOn", m.createdon);
  // Topicid and the two key members never appear together. Numbered topics get Topicid; kNoTopicId
  // topics get Kafkakey and a key named after Consumefrom, e.g. "in" gives "in_Kafkakey".
  if (m.topicid != kNoTopicId) w.MemberInt("Topicid", m.topicid);
  w.MemberInt("Unixtime", m.unixtime)
      .Member("Produceto", m.produceto)
      .Member("Producerid", m.producerid)
      .Member("Consumefrom", m.consumefrom);
  if (m.topicid == kNoTopicId) w.Member("Kafkakey", m.kafkakey).Member(m.consumefrom + "_Kafkakey", m.eventkey);
  w.Key("numericstreams");
  StreamObject(w, flags, "numeric", true, groups);
  w.Blank().Key("stringstreams");
  StreamObject(w, flags, "string", false, groups);
  w.EndObject();
  return w.take();
}

std::string PeerGroupReply(const std::string& message, long long partition, long long offset,
                           long long trainingdata_partition) {
  // {"a":1} with partition 3, offset 10 and training partition 0 becomes
  // {"a":1,"Partition":3,"Offset":10,"TrainingData_Partition":0}.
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

  JsonWriter w = MessageWriter();
  w.BeginObject().Member("Createdon", m.createdon);
  if (m.topicid != kNoTopicId) w.MemberInt("Topicid", m.topicid);
  w.MemberInt("Unixtime", m.unixtime).Member("Kafkakey", m.kafkakey).Member("Consumefrom", m.consumefrom);
  // Peergroup is written only for numbered topics, between Consumefrom and Inputstream.
  if (m.topicid != kNoTopicId) w.Member("Peergroup", m.peergroup);
  w.Member("Inputstream", m.inputstream).Member("Producedto", m.producedto).Member("Producerid", m.producerid);
  w.Key("Riskresults");
  CountObject(w, r.scores);
  w.Key("TransactionCounts");
  CountObject(w, r.transactions);
  w.Key("AnomalyCounts");
  CountObject(w, r.anomalies);
  w.Key("Flags");
  FlagsObject(w, flags);
  w.Key("Riskdetails").Blank();
  RiskDetails(w, r);
  w.EndObject();
  return w.take();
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
