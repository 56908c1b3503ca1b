// Testing the newest events of an input stream (or a file) against the peer
// groups of a training run and publishing the anomaly results.
#include <chrono>

#include "anomaly/checkanomaly.hpp"
#include "anomaly/event_data.hpp"
#include "anomaly/flags.hpp"
#include "anomaly/messages.hpp"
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

constexpr const char* kName = "torvaanomalypredictavlo";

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

void SendLog(const std::string& line) { torva::SendLogMessage(line); }

// The newest message of one partition of a topic, as the consumer gives it.
std::string ReadNewest(const torva::BrokerSelection& sel, int enabletls, const std::string& topic,
                       const std::string& consumerid, long long partition, long long topicid) {
  torva::ConsumeRequest cr;
  cr.numpartitions = 1;
  cr.enabletls = enabletls;
  cr.offset = -1;
  cr.kafkacluster = sel.brokers;
  cr.topic = topic;
  cr.consumerid = consumerid;
  cr.mpartition = ToInt(partition);
  cr.comingfrom = kName;
  cr.topicid = ToInt(topicid);
  cr.settings = sel.settings;
  return torva::consumelinuxchannels(cr).text;
}

}  // namespace

AnomalyReply torvaanomalypredictavlo(AnomalyTest t, const std::function<void()>& set_busy) {
  AnomalyReply reply;
  if (t.torvaconfigfile.empty() || t.companyname.empty()) {
    reply.body = ErrorReply("AVLO must specify torvaconfigfile,companyname.");
    core::Err("torvaanomalypredictavlo Data entry");
    return reply;
  }
  if (set_busy) set_busy();
  const int enabletls = ToInt(t.enabletls);
  const long long topicid = t.topicid;
  const bool from_files = topicid != peergroupanalysis::kNoTopicId;

  torva::SelectionRequest sr;
  sr.endpoint = kName;
  sr.configfile = t.torvaconfigfile;
  sr.brokerhost = t.brokerhost;
  sr.brokerport = t.brokerport;
  sr.enabletls = enabletls;
  torva::BrokerSelection sel = torva::SelectBroker(sr);

  if (t.flags.empty()) {
    SendLog(core::Err("torvaanomalypredictavlo Empty flags"));
    return reply;
  }
  auto flags = peergroupanalysis::Getflags(t.flags, topicid);
  if (!flags) {
    core::Err("torvaanomalypredictavlo incomplete flags " + flags.error().message);
    return reply;
  }
  core::DebugInfo("torvaanomalypredictavlo Found flags");

  if (sel.error_reply) {
    reply.body = *sel.error_reply;
    return reply;
  }
  if (sel.brokers.empty()) {
    core::Err("torvaanomalypredictavlo Invalid Kafka cluster: " + sel.brokers);
    return reply;
  }
  const std::string peer_partition = core::FormatInt(t.peergrouppartition);
  core::DebugInfo("torvaanomalypredictavlo Reading from Kafka - " + t.consumefrom + ", Partition=" + peer_partition);

  // The input stream's partition: "inputstreampartition", or with -1 partition 0
  // of "numpartition" partitions.
  if (t.inputstreampartition == -1 && t.numpartition <= 0) {
    SendLog(core::Err("torvaanomalypredictavlo AVLO Cannot not get partitions"));
    return reply;
  }

  std::string consumefrom = t.consumefrom;
  std::string peertext;
  if (!from_files) {
    peertext = ReadNewest(sel, enabletls, t.consumefrom, t.consumerid, t.peergrouppartition, topicid);
  } else {
    auto content = ReadQuotedFile(t.fullpathtopeergroupdata);
    if (!content) {
      SendLog(core::Err("torvaanomalypredictavlo Cannot read Training datafile for Topicid=" +
                        core::FormatInt(topicid) + " from: " + t.fullpathtopeergroupdata +
                        "; Error=" + content.error().message));
      return reply;
    }
    peertext = std::move(*content);
    core::DebugInfo("torvaanomalypredictavlo Success reading Peer Group file=" + t.fullpathtopeergroupdata);
    consumefrom = SlashPath(t.fullpathtopeergroupdata);
  }
  if (peertext.empty()) {
    SendLog(core::Warn("torvaanomalypredictavlo Could not retrieve data from Kafka Topic=" + consumefrom +
                       ", Partition=" + peer_partition + " - does not seem to be any data"));
    reply.body = ErrorReply(
        "Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running");
    return reply;
  }
  core::DebugInfo("torvaanomalypredictavlo Success reading message(s) from: " + consumefrom +
                  " Partition=" + peer_partition + " - " + core::FormatInt(static_cast<long long>(peertext.size())) +
                  " bytes read");
  const auto peer_object = torva::LenientObject({peertext});
  if (core::DebugEnabled())
    core::ConsoleRaw(core::FormatConsoleLine(core::Level::Info, "torvaanomalypredictavlo Here is the peer group=") +
                     "\n" + peer_object.value_or(peertext) + "\n");
  if (!peer_object) {
    reply.body = ErrorReply("AVLO cannot parse the json in topic:" + consumefrom);
    SendLog(core::Err("torvaanomalypredictavlo Cannot parse JSON"));
    return reply;
  }
  core::DebugInfo("torvaanomalypredictavlo Parse peers with flags=\n" + peergroupanalysis::FormatFlags(*flags));
  const PeerGroups peers = parsejsonpeers(*peer_object, *flags);

  const std::string kafkakey = torva::GenerateRandomStringConsumer(30);

  std::string testtext;
  std::string inputsource = consumefrom;
  if (!from_files) {
    const long long partition = t.inputstreampartition == -1 ? 0 : t.inputstreampartition;
    testtext = ReadNewest(sel, enabletls, t.inputstream, t.consumeridinputstream, partition, topicid);
  } else {
    auto content = ReadQuotedFile(t.fullpathtotestdata);
    if (!content) {
      SendLog(core::Err("torvaanomalypredictavlo Cannot read Training datafile for Topicid=" +
                        core::FormatInt(topicid) + " from: " + t.fullpathtotestdata +
                        "; Error=" + content.error().message));
      return reply;
    }
    testtext = std::move(*content);
    core::DebugInfo("torvaanomalypredictavlo Success reading Anomaly Test Data File=" + t.fullpathtotestdata);
    consumefrom = SlashPath(t.fullpathtotestdata);
  }
  // Test data that cannot be read is no error: the test runs on no values.
  const auto test_object = testtext.empty() ? std::nullopt : torva::LenientObject({testtext});
  core::DebugInfo("torvaanomalypredictavlo Here is the Anomaly Test JSON=" + test_object.value_or(testtext));
  PeerGroups tests;
  if (test_object) tests = checkanomalymap(parseanomalyjson(*test_object, t.consumeridinputstream).fields);

  const AnomalyResults results =
      peergroupanalysis::Checkanomaly(*flags, tests.numeric, tests.text, peers.numeric, peers.text);

  ResultsMessage m;
  m.createdon = core::LongTime();
  m.topicid = topicid;
  m.unixtime = UnixNanos();
  m.kafkakey = kafkakey;
  m.consumefrom = consumefrom;
  m.peergroup = t.fullpathtopeergroupdata;
  m.inputstream = t.inputstream;
  m.producedto = t.produceto;
  m.producerid = t.producerid;
  m.results = &results;
  m.flags = &*flags;
  const std::string message = BuildResultsMessage(m);

  torva::ProduceResult r = torva::Startproducer(torva::SplitComma(sel.brokers),
                                                torva::getbrokerconfig(sel.settings, enabletls), t.produceto,
                                                message, kafkakey);
  if (r.error) {
    SendLog(core::Err("torvaanomalypredictavlo: " + r.error->message));
    return reply;
  }
  core::DebugInfo("torvaanomalypredictavlo Results written to Topic= " + t.produceto + ", Partition=" + r.partition +
                  ", Offset=" + r.offset);
  reply.body = ResultsReply(message, std::stoll(r.partition), std::stoll(r.offset));
  if (core::DebugEnabled())
    core::ConsoleRaw(core::FormatConsoleLine(core::Level::Info, "torvaanomalypredictavlo Risk Results:") + "\n" +
                     *reply.body + "\n");
  return reply;
}

}  // namespace anomaly
