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

// The name tags every console line and refusal this endpoint writes.
constexpr const char* kName = "torvaanomalytrainavlo";
// This reply is used whenever the training text read is empty.
constexpr const char* kNoData =
    "Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running";

// Formats the text fields as a map of text lists; only the debug MAPSTRING line uses it.
std::string FormatTextFields(const anomaly::TextFields& m) {
  std::string out;
  core::AppendMap(out, m, [](std::string& o, const std::vector<std::string>& v) { core::AppendTextList(o, v); });
  return out;
}

// Formats the numeric fields as a map of number lists, for the debug MAPNUM line.
std::string FormatNumberFields(const anomaly::NumberFields& m) {
  std::string out;
  core::AppendMap(out, m, [](std::string& o, const std::vector<double>& v) { core::AppendList(o, v); });
  return out;
}

// The broker of the request, or the end of a request that has none.
Step<stream::BrokerSelection> TrainingBroker(const TorvaTraining2& t) {
  stream::BrokerSelection sel = SelectRequestBroker(kName, t, /*always_read_broker_settings=*/false);
  // The refusal text is sent through this request's own log target before the fixed certificate
  // reply is returned.
  if (!sel.refusal.empty()) {
    // Sent with this request's own settings, never with an earlier request's.
    stream::SendLogMessage(sel.log, sel.refusal);
    return EndWith(std::string(stream::kInvalidCertificatesReply));
  }
  // A selection with no brokers ends the request without a body; the console line names the config
  // file.
  if (sel.brokers.empty()) {
    core::Err("torvaanomalytrainavlo Invalid Kafka cluster: " + sel.brokers + " From File=" + t.torvaconfigfile);
    return EndWith();
  }
  return sel;
}

Step<std::vector<long long>> TrainingPartitions(const stream::BrokerSelection& sel, const TorvaTraining2& t) {
  // The bound is checked before the list is built, so a huge numpartition never allocates a huge
  // vector.
  if (auto refused = RefusePartitionCount(sel.log, kName, t.partition, t.numpartition)) return EndWith(refused);
  std::vector<long long> parts = Partitions(t.partition, t.numpartition);
  // The list is empty only when partition is -1 and numpartition is not positive.
  if (parts.empty()) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo AVLO Cannot not get partitions"));
    return EndWith();
  }
  return parts;
}

// The event data read: one text per partition that delivered one, and where it came from.
struct EventText {
  std::vector<std::string> parts;
  std::string consumefrom;
};

// The newest messages of the topic, or a numbered topic's training file.
Step<EventText> ReadEventText(const stream::BrokerSelection& sel, const TorvaTraining2& t, int enabletls,
                              size_t partitions) {
  EventText read{.parts = {}, .consumefrom = t.consumefrom};
  std::string text;
  long long bytes = 0;
  if (t.topicid == anomaly::peergroupanalysis::kNoTopicId) {
    // With an explicit partition the list has size 1, so numpartitions is 1; unlike predict, the
    // request's offset is passed through.
    const TopicRead topic{.topic = t.consumefrom,
                          .consumerid = t.consumerid,
                          .partition = t.partition,
                          .numpartitions = static_cast<int>(partitions),
                          .offset = t.offset};
    // The partition count is checked against the broker before any reader threads start.
    if (auto refused = RefuseBeyondTopic(sel, kName, enabletls, topic)) return EndWith(refused);
    stream::ConsumeResult res = ReadTopic(sel, kName, enabletls, t.topicid, topic);
    if (auto refused = RefuseFailedRead(sel.log, kName, res)) return EndWith(refused);
    text = std::move(res.text);
    // The result holds one text per partition that delivered a message, in partition order; the
    // combined text is used only for the emptiness check.
    read.parts = std::move(res.parts);
    bytes = res.bytes;
  } else {
    auto content =
        TopicFile(kName, sel.log, t.topicid, t.maintrainingfile, anomaly::ReadQuotedFile(t.maintrainingfile));
    if (!content) return EndWith();
    text = std::move(*content);
    // A file's content is treated as a single partition's text.
    read.parts = {text};
    bytes = static_cast<long long>(text.size());
    read.consumefrom = anomaly::SlashPath(t.maintrainingfile);
  }
  // Logs show the request's partition, which is -1 for reads that cover all partitions.
  const std::string partition_text = core::FormatInt(t.partition);
  // Only an empty combined text is refused, so one empty partition among others is accepted.
  if (text.empty()) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo Could not retrieve data from Kafka for Topic=" +
                                              read.consumefrom + " at partition=" + partition_text +
                                              "- may want to increase your delay parameter or check if Kafka running"));
    return EndWith(ErrorReply(kNoData));
  }
  core::DebugInfo("torvaanomalytrainavlo Success reading message(s) from: " + read.consumefrom + " - " +
                  core::FormatInt(bytes) + " bytes read from partition=" + partition_text);
  return read;
}

// The events of the texts read, and their fields by kind.
struct TrainingEvents {
  anomaly::EventData events;
  anomaly::PeerGroups fields;
};

Step<TrainingEvents> ParseEvents(const stream::BrokerSelection& sel, const TorvaTraining2& t, const EventText& read) {
  // Each partition's text is its newest object without the closing brace, then ",".
  const auto object = LenientObject(read.parts);
  if (!object) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo Cannot parse JSON"));
    return EndWith(ErrorReply("AVLO cannot parse the json in topic:" + read.consumefrom));
  }
  // The keys are sorted, so parseanomalyjson always sees the same field order for the same data.
  const std::string& data = *object;  // members in ascending key order
  const std::string source = " From Topic=" + read.consumefrom + " Consumerid=" + t.consumerid +
                             " Partition=" + core::FormatInt(t.partition);
  core::DebugInfo("torvaanomalytrainavlo Raw Data" + source + "\n" + data);

  auto events = anomaly::parseanomalyjson(data, t.consumerid);
  if (!events) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo Cannot parse JSON"));
    return EndWith(ErrorReply("AVLO cannot parse the json in topic:" + read.consumefrom));
  }
  core::DebugInfo("torvaanomalytrainavlo Training Data Set" + source);
  // The numeric and text maps that come out of this step feed both the debug lines and
  // Peergroupanalysis; a failure's message becomes the reply text.
  auto fields = anomaly::checkanomalymap(events->fields);
  if (!fields) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo " + fields.error().message));
    return EndWith(ErrorReply("AVLO " + fields.error().message));
  }
  if (core::DebugEnabled()) {
    core::ConsoleRaw("MAPNUM: " + FormatNumberFields(fields->numeric) + "\n");
    core::ConsoleRaw("MAPSTRING: " + FormatTextFields(fields->text) + "\n");
  }
  return TrainingEvents{.events = std::move(*events), .fields = std::move(*fields)};
}

// Builds the peer-group message and publishes it (a numbered topic's goes to no
// broker); the reply is the message with where it went.
StreamReply PublishPeerGroups(stream::BrokerSelection& sel, const TorvaTraining2& t, int enabletls,
                              anomaly::PeerGroupMessage& m) {
  // In the file case these stay -1, and the reply reports them that way.
  long long partition = -1, offset = -1;
  StreamReply reply;
  if (t.topicid == anomaly::peergroupanalysis::kNoTopicId) {
    // A random 30-character key is generated only for the broker publish; in the file case
    // m.kafkakey is left unset.
    m.kafkakey = stream::GenerateRandomStringConsumer(30);
    const std::string message = anomaly::BuildPeerGroupMessage(m);
    auto produced = stream::Startproducer(stream::SplitComma(sel.brokers),
                                          stream::getbrokerconfig(sel.settings, enabletls), t.produceto, message,
                                          m.kafkakey);
    if (!produced) {
      stream::SendLogMessage(sel.log, core::Err("torvaanomalytrainavlo: " + produced.error().message));
      // A failed publish returns a reply with no body.
      return reply;
    }
    const stream::Produced& r = *produced;
    core::DebugInfo("torvaanomalytrainavlo Peer group results written to Topic=" + t.produceto +
                    ", Partition=" + r.partition + ", Offset=" + r.offset);
    core::DebugInfo("torvaanomalytrainavlo Success writing peer groups to Partition=" + r.partition +
                    ", Offset=" + r.offset);
    partition = core::ParseCIntegerOr0(r.partition);
    offset = core::ParseCIntegerOr0(r.offset);
    // Besides where the message went, the reply also carries the request's partition.
    reply.body = anomaly::PeerGroupReply(message, partition, offset, t.partition);
  } else {
    // For a numbered topic the message goes to no broker; the reply carries it with partition and
    // offset -1.
    reply.body = anomaly::PeerGroupReply(anomaly::BuildPeerGroupMessage(m), partition, offset, t.partition);
  }
  if (core::DebugEnabled()) core::ConsoleRaw(*reply.body + "\n");
  return reply;
}

StreamReply Train(const TorvaTraining2& t) {
  const int enabletls = ToInt(t.enabletls);
  // Steps run in the order broker, partitions, read, parse; each failure returns the reply it
  // built, and flags are checked only after the data has been parsed.
  auto sel = TrainingBroker(t);
  if (!sel) return sel.error();
  auto parts = TrainingPartitions(*sel, t);
  if (!parts) return parts.error();
  auto read = ReadEventText(*sel, t, enabletls, parts->size());
  if (!read) return read.error();
  auto events = ParseEvents(*sel, t, *read);
  if (!events) return events.error();

  // Flag parsing failures are found only after a full read, so an invalid flags value still reads
  // from the broker.
  auto flags = anomaly::peergroupanalysis::Getflagstraining(t.flags, t.topicid);
  if (!flags) {
    stream::SendLogMessage(sel->log, core::Err("torvaanomalytrainavlo Invalid flags:" + flags.error().message + "]" +
                                              anomaly::peergroupanalysis::FormatFlags({})));
    // Invalid flags end the request without a body, after the log message.
    return StreamReply{};
  }
  const anomaly::PeerGroups groups =
      anomaly::peergroupanalysis::Peergroupanalysis(events->fields.numeric, events->fields.text, *flags);
  core::DebugInfo("torvaanomalytrainavlo Success getting training flags=\n" + anomaly::peergroupanalysis::FormatFlags(*flags));

  anomaly::PeerGroupMessage m;
  m.createdon = core::LongTime();
  m.topicid = t.topicid;
  m.unixtime = UnixNanos();
  // For a numbered topic, produceto becomes a file path; topic id 7 gives fullpathtotrainingdata +
  // "/anomaly_peergroup_topicid7_.json" after SlashPath.
  m.produceto = t.topicid == anomaly::peergroupanalysis::kNoTopicId
                    ? t.produceto
                    : anomaly::SlashPath(t.fullpathtotrainingdata + "/anomaly_peergroup_topicid" +
                                         core::FormatInt(t.topicid) + "_.json");
  m.producerid = t.producerid;
  // This is the path of the training file for a numbered topic, and the topic name otherwise.
  m.consumefrom = read->consumefrom;
  m.eventkey = events->events.key;
  // The message points at locals, so PublishPeerGroups must run before Train returns.
  m.flags = &*flags;
  m.groups = &groups;
  return PublishPeerGroups(*sel, t, enabletls, m);
}

}  // namespace

StreamReply torvaanomalytrainavlo(TorvaTraining2 t, const std::function<void()>& set_busy) {
  // produceto is required even for numbered topics, where the message's destination is replaced by
  // a file path.
  if (auto refused = RequireKeys(kName, {{"produceto", t.produceto},
                                         {"torvaconfigfile", t.torvaconfigfile},
                                         {"companyname", t.companyname}}))
    return StreamReply{std::move(refused)};
  // Keys are checked before set_busy, so a refused request never marks the server busy.
  if (set_busy) set_busy();
  return Train(t);
}

}  // namespace torva
