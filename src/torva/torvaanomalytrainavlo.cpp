// Learning peer groups from the newest event data of a topic (or a file for a
// numbered topic) and publishing them as the peer-group message.
#include <chrono>

#include "anomaly/event_data.hpp"
#include "anomaly/flags.hpp"
#include "anomaly/messages.hpp"
#include "anomaly/peergroups.hpp"
#include "torva/anomaly_endpoints.hpp"
#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "core/timefmt.hpp"
#include "stream/broker_config.hpp"
#include "stream/consumer.hpp"
#include "stream/producer.hpp"
#include "torva/torvatraining.hpp"

namespace anomaly {

namespace {

constexpr const char* kName = "torvaanomalytrainavlo";
constexpr const char* kNoData =
    "Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running";

std::string ErrorReply(std::string_view text) {
  std::string out = "{\"ERROR\":";
  core::JsonQuoteMinimal(out, text);
  return out + "}";
}

int ToInt(long long v) { return static_cast<int>(std::clamp(v, -2147483647LL, 2147483647LL)); }

long long UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatTextFields(const TextFields& m) {
  std::string out;
  core::AppendMap(out, m, [](std::string& o, const std::vector<std::string>& v) { core::AppendTextList(o, v); });
  return out;
}

std::string FormatNumberFields(const NumberFields& m) {
  std::string out;
  core::AppendMap(out, m, [](std::string& o, const std::vector<double>& v) { core::AppendList(o, v); });
  return out;
}

void SendLog(const std::string& line) { torva::SendLogMessage(line); }

}  // namespace

AnomalyReply torvaanomalytrainavlo(TorvaTraining2 t, const std::function<void()>& set_busy) {
  AnomalyReply reply;
  if (t.produceto.empty() || t.torvaconfigfile.empty() || t.companyname.empty()) {
    reply.body = ErrorReply("AVLO must specify produceto,torvaconfigfile,companyname.");
    core::Err("torvaanomalytrainavlo Data entry");
    return reply;
  }
  if (set_busy) set_busy();
  const int enabletls = ToInt(t.enabletls);
  const long long topicid = t.topicid;

  torva::SelectionRequest sr;
  sr.endpoint = kName;
  sr.configfile = t.torvaconfigfile;
  sr.brokerhost = t.brokerhost;
  sr.brokerport = t.brokerport;
  sr.enabletls = enabletls;
  sr.always_read_broker_settings = false;
  torva::BrokerSelection sel = torva::SelectBroker(sr);
  if (sel.error_reply) {
    SendLog(sel.error_line);
    reply.body = *sel.error_reply;
    return reply;
  }
  const std::string& brokers = sel.brokers;
  if (brokers.empty()) {
    core::Err("torvaanomalytrainavlo Invalid Kafka cluster: " + brokers + " From File=" + t.torvaconfigfile);
    return reply;
  }

  std::vector<long long> parts;
  if (t.partition == -1) {
    for (long long p = 0; p < t.numpartition; ++p) parts.push_back(p);
  } else {
    parts.push_back(t.partition);
  }
  if (parts.empty()) {
    SendLog(core::Err("torvaanomalytrainavlo AVLO Cannot not get partitions"));
    return reply;
  }

  std::string text;
  std::vector<std::string> parts_read;  // one text per partition that delivered one
  long long bytes = 0;
  std::string consumefrom = t.consumefrom;
  if (topicid == peergroupanalysis::kNoTopicId) {
    torva::ConsumeRequest cr;
    cr.numpartitions = static_cast<int>(parts.size());
    cr.enabletls = enabletls;
    cr.offset = t.offset;
    cr.kafkacluster = brokers;
    cr.topic = t.consumefrom;
    cr.consumerid = t.consumerid;
    cr.mpartition = ToInt(t.partition);
    cr.comingfrom = kName;
    cr.topicid = ToInt(topicid);
    cr.settings = sel.settings;
    torva::ConsumeResult res = torva::consumelinuxchannels(cr);
    text = std::move(res.text);
    parts_read = std::move(res.parts);
    bytes = res.bytes;
  } else {
    auto content = ReadQuotedFile(t.maintrainingfile);
    if (!content) {
      SendLog(core::Err("torvaanomalytrainavlo Cannot read Training datafile for Topicid=" + core::FormatInt(topicid) +
                        " from: " + t.maintrainingfile + "; Error=" + content.error().message));
      return reply;
    }
    text = std::move(*content);
    parts_read = {text};
    bytes = static_cast<long long>(text.size());
    consumefrom = SlashPath(t.maintrainingfile);
  }
  const std::string partition_text = core::FormatInt(t.partition);
  if (text.empty()) {
    SendLog(core::Err("torvaanomalytrainavlo Could not retrieve data from Kafka for Topic=" + consumefrom +
                      " at partition=" + partition_text +
                      "- may want to increase your delay parameter or check if Kafka running"));
    reply.body = ErrorReply(kNoData);
    return reply;
  }
  core::DebugInfo("torvaanomalytrainavlo Success reading message(s) from: " + consumefrom + " - " +
                  core::FormatInt(bytes) + " bytes read from partition=" + partition_text);

  // Each partition's text is its newest object without the closing brace, then ",".
  const auto object = torva::LenientObject(parts_read);
  if (!object) {
    reply.body = ErrorReply("AVLO cannot parse the json in topic:" + consumefrom);
    SendLog(core::Err("torvaanomalytrainavlo Cannot parse JSON"));
    return reply;
  }
  const std::string& data = *object;  // members in ascending key order
  const std::string source =
      " From Topic=" + consumefrom + " Consumerid=" + t.consumerid + " Partition=" + partition_text;
  core::DebugInfo("torvaanomalytrainavlo Raw Data" + source + "\n" + data);

  const EventData events = parseanomalyjson(data, t.consumerid);
  core::DebugInfo("torvaanomalytrainavlo Training Data Set" + source);
  const PeerGroups fields = checkanomalymap(events.fields);
  if (core::DebugEnabled()) {
    core::ConsoleRaw("MAPNUM: " + FormatNumberFields(fields.numeric) + "\n");
    core::ConsoleRaw("MAPSTRING: " + FormatTextFields(fields.text) + "\n");
  }

  auto flags = peergroupanalysis::Getflagstraining(t.flags, topicid);
  if (!flags) {
    SendLog(core::Err("torvaanomalytrainavlo Invalid flags:" + flags.error().message + "]" +
                      peergroupanalysis::FormatFlags({})));
    return reply;
  }
  const PeerGroups groups = peergroupanalysis::Peergroupanalysis(fields.numeric, fields.text, *flags);
  core::DebugInfo("torvaanomalytrainavlo Success getting training flags=\n" + peergroupanalysis::FormatFlags(*flags));

  PeerGroupMessage m;
  m.createdon = core::LongTime();
  m.topicid = topicid;
  m.unixtime = UnixNanos();
  m.produceto = topicid == peergroupanalysis::kNoTopicId
                    ? t.produceto
                    : SlashPath(t.fullpathtotrainingdata + "/anomaly_peergroup_topicid" + core::FormatInt(topicid) +
                                "_.json");
  m.producerid = t.producerid;
  m.consumefrom = consumefrom;
  m.eventkey = events.key;
  m.flags = &*flags;
  m.groups = &groups;

  long long partition = -1, offset = -1;
  if (topicid == peergroupanalysis::kNoTopicId) {
    m.kafkakey = torva::GenerateRandomStringConsumer(30);
    const std::string message = BuildPeerGroupMessage(m);
    torva::ProduceResult r = torva::Startproducer(torva::SplitComma(brokers), torva::getbrokerconfig(sel.settings, enabletls),
                                                  t.produceto, message, m.kafkakey);
    if (r.error) {
      SendLog(core::Err("torvaanomalytrainavlo: " + r.error->message));
      return reply;
    }
    core::DebugInfo("torvaanomalytrainavlo Peer group results written to Topic=" + t.produceto +
                    ", Partition=" + r.partition + ", Offset=" + r.offset);
    core::DebugInfo("torvaanomalytrainavlo Success writing peer groups to Partition=" + r.partition +
                    ", Offset=" + r.offset);
    partition = std::stoll(r.partition);
    offset = std::stoll(r.offset);
    reply.body = PeerGroupReply(message, partition, offset, t.partition);
  } else {
    reply.body = PeerGroupReply(BuildPeerGroupMessage(m), partition, offset, t.partition);
  }
  if (core::DebugEnabled()) core::ConsoleRaw(*reply.body + "\n");
  return reply;
}

}  // namespace anomaly
