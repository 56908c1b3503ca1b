// Learning peer groups from the newest event data of a topic (or a file for a
// numbered topic) and publishing them as the peer-group message.
#include "anomaly/event_data.hpp"
#include "anomaly/flags.hpp"
#include "anomaly/messages.hpp"
#include "anomaly/peergroups.hpp"
#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "core/timefmt.hpp"
#include "stream/producer.hpp"
#include "torva/anomaly_endpoints.hpp"

namespace torva {

namespace {

constexpr const char* kName = "torvaanomalytrainavlo";
constexpr const char* kNoData =
    "Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running";

std::string FormatTextFields(const anomaly::TextFields& m) {
  std::string out;
  core::AppendMap(out, m, [](std::string& o, const std::vector<std::string>& v) { core::AppendTextList(o, v); });
  return out;
}

std::string FormatNumberFields(const anomaly::NumberFields& m) {
  std::string out;
  core::AppendMap(out, m, [](std::string& o, const std::vector<double>& v) { core::AppendList(o, v); });
  return out;
}

}  // namespace

StreamReply torvaanomalytrainavlo(TorvaTraining2 t, const std::function<void()>& set_busy) {
  StreamReply reply;
  if (auto refused = RequireKeys(kName, {{"produceto", t.produceto},
                                         {"torvaconfigfile", t.torvaconfigfile},
                                         {"companyname", t.companyname}})) {
    reply.body = std::move(refused);
    return reply;
  }
  if (set_busy) set_busy();
  const int enabletls = ToInt(t.enabletls);
  const long long topicid = t.topicid;

  stream::BrokerSelection sel = SelectRequestBroker(kName, t, /*always_read_broker_settings=*/false);
  if (!sel.refusal.empty()) {
    // Sent with this request's own settings, never with an earlier request's.
    stream::SendLogMessage(sel.log, sel.refusal);
    reply.body = std::string(stream::kInvalidCertificatesReply);
    return reply;
  }
  const std::string& brokers = sel.brokers;
  if (brokers.empty()) {
    core::Err("torvaanomalytrainavlo Invalid Kafka cluster: " + brokers + " From File=" + t.torvaconfigfile);
    return reply;
  }

  if (auto refused = RefusePartitionCount(sel.log, kName, t.partition, t.numpartition)) {
    reply.body = std::move(refused);
    return reply;
  }
  const std::vector<long long> parts = Partitions(t.partition, t.numpartition);
  if (parts.empty()) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo AVLO Cannot not get partitions"));
    return reply;
  }

  std::string text;
  std::vector<std::string> parts_read;  // one text per partition that delivered one
  long long bytes = 0;
  std::string consumefrom = t.consumefrom;
  if (topicid == peergroupanalysis::kNoTopicId) {
    const TopicRead read{.topic = t.consumefrom,
                         .consumerid = t.consumerid,
                         .partition = t.partition,
                         .numpartitions = static_cast<int>(parts.size()),
                         .offset = t.offset};
    if (auto refused = RefuseBeyondTopic(sel, kName, enabletls, read)) {
      reply.body = std::move(refused);
      return reply;
    }
    stream::ConsumeResult res = ReadTopic(sel, kName, enabletls, topicid, read);
    if (auto refused = RefuseFailedRead(sel.log, kName, res)) {
      reply.body = std::move(refused);
      return reply;
    }
    text = std::move(res.text);
    parts_read = std::move(res.parts);
    bytes = res.bytes;
  } else {
    auto content = TopicFile(kName, sel.log, topicid, t.maintrainingfile, anomaly::ReadQuotedFile(t.maintrainingfile));
    if (!content) return reply;
    text = std::move(*content);
    parts_read = {text};
    bytes = static_cast<long long>(text.size());
    consumefrom = anomaly::SlashPath(t.maintrainingfile);
  }
  const std::string partition_text = core::FormatInt(t.partition);
  if (text.empty()) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo Could not retrieve data from Kafka for Topic=" +
                                     consumefrom + " at partition=" + partition_text +
                                     "- may want to increase your delay parameter or check if Kafka running"));
    reply.body = ErrorReply(kNoData);
    return reply;
  }
  core::DebugInfo("torvaanomalytrainavlo Success reading message(s) from: " + consumefrom + " - " +
                  core::FormatInt(bytes) + " bytes read from partition=" + partition_text);

  // Each partition's text is its newest object without the closing brace, then ",".
  const auto object = LenientObject(parts_read);
  if (!object) {
    reply.body = ErrorReply("AVLO cannot parse the json in topic:" + consumefrom);
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo Cannot parse JSON"));
    return reply;
  }
  const std::string& data = *object;  // members in ascending key order
  const std::string source =
      " From Topic=" + consumefrom + " Consumerid=" + t.consumerid + " Partition=" + partition_text;
  core::DebugInfo("torvaanomalytrainavlo Raw Data" + source + "\n" + data);

  const auto events_or = anomaly::parseanomalyjson(data, t.consumerid);
  if (!events_or) {
    reply.body = ErrorReply("AVLO cannot parse the json in topic:" + consumefrom);
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo Cannot parse JSON"));
    return reply;
  }
  const anomaly::EventData& events = *events_or;
  core::DebugInfo("torvaanomalytrainavlo Training Data Set" + source);
  const auto fields_or = anomaly::checkanomalymap(events.fields);
  if (!fields_or) {
    reply.body = ErrorReply("AVLO " + fields_or.error().message);
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo " + fields_or.error().message));
    return reply;
  }
  const anomaly::PeerGroups& fields = *fields_or;
  if (core::DebugEnabled()) {
    core::ConsoleRaw("MAPNUM: " + FormatNumberFields(fields.numeric) + "\n");
    core::ConsoleRaw("MAPSTRING: " + FormatTextFields(fields.text) + "\n");
  }

  auto flags = peergroupanalysis::Getflagstraining(t.flags, topicid);
  if (!flags) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo Invalid flags:" + flags.error().message + "]" +
                                     peergroupanalysis::FormatFlags({})));
    return reply;
  }
  const anomaly::PeerGroups groups = peergroupanalysis::Peergroupanalysis(fields.numeric, fields.text, *flags);
  core::DebugInfo("torvaanomalytrainavlo Success getting training flags=\n" + peergroupanalysis::FormatFlags(*flags));

  anomaly::PeerGroupMessage m;
  m.createdon = core::LongTime();
  m.topicid = topicid;
  m.unixtime = UnixNanos();
  m.produceto = topicid == peergroupanalysis::kNoTopicId
                    ? t.produceto
                    : anomaly::SlashPath(t.fullpathtotrainingdata + "/anomaly_peergroup_topicid" + core::FormatInt(topicid) +
                                "_.json");
  m.producerid = t.producerid;
  m.consumefrom = consumefrom;
  m.eventkey = events.key;
  m.flags = &*flags;
  m.groups = &groups;

  long long partition = -1, offset = -1;
  if (topicid == peergroupanalysis::kNoTopicId) {
    m.kafkakey = stream::GenerateRandomStringConsumer(30);
    const std::string message = anomaly::BuildPeerGroupMessage(m);
    auto produced =
        stream::Startproducer(stream::SplitComma(brokers), stream::getbrokerconfig(sel.settings, enabletls),
                              t.produceto, message, m.kafkakey);
    if (!produced) {
      stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo: " + produced.error().message));
      return reply;
    }
    const stream::Produced& r = *produced;
    core::DebugInfo("torvaanomalytrainavlo Peer group results written to Topic=" + t.produceto +
                    ", Partition=" + r.partition + ", Offset=" + r.offset);
    core::DebugInfo("torvaanomalytrainavlo Success writing peer groups to Partition=" + r.partition +
                    ", Offset=" + r.offset);
    partition = core::ParseCIntegerOr0(r.partition);
    offset = core::ParseCIntegerOr0(r.offset);
    reply.body = anomaly::PeerGroupReply(message, partition, offset, t.partition);
  } else {
    reply.body = anomaly::PeerGroupReply(anomaly::BuildPeerGroupMessage(m), partition, offset, t.partition);
  }
  if (core::DebugEnabled()) core::ConsoleRaw(*reply.body + "\n");
  return reply;
}

}  // namespace torva
