// Testing the newest events of an input stream (or a file) against the peer
// groups of a training run and publishing the anomaly results.
#include "anomaly/checkanomaly.hpp"
#include "anomaly/event_data.hpp"
#include "anomaly/flags.hpp"
#include "anomaly/messages.hpp"
#include "core/console.hpp"
#include "core/json_depth.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "core/timefmt.hpp"
#include "stream/producer.hpp"
#include "torva/anomaly_endpoints.hpp"

namespace torva {

namespace {

constexpr const char* kName = "torvaanomalypredictavlo";

// The newest message of one partition of a topic, as the consumer gives it.
stream::ConsumeResult ReadNewest(const stream::BrokerSelection& sel, int enabletls, const std::string& topic,
                                 const std::string& consumerid, long long partition, long long topicid) {
  return ReadTopic(sel, kName, enabletls, topicid,
                   {.topic = topic, .consumerid = consumerid, .partition = partition, .numpartitions = 1});
}

}  // namespace

StreamReply torvaanomalypredictavlo(AnomalyTest t, const std::function<void()>& set_busy) {
  StreamReply reply;
  if (auto refused = RequireKeys(kName, {{"torvaconfigfile", t.torvaconfigfile}, {"companyname", t.companyname}})) {
    reply.body = std::move(refused);
    return reply;
  }
  if (set_busy) set_busy();
  const int enabletls = ToInt(t.enabletls);
  const long long topicid = t.topicid;
  const bool from_files = topicid != peergroupanalysis::kNoTopicId;

  stream::BrokerSelection sel = SelectRequestBroker(kName, t);

  if (t.flags.empty()) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo Empty flags"));
    return reply;
  }
  auto flags = peergroupanalysis::Getflags(t.flags, topicid);
  if (!flags) {
    core::Err("torvaanomalypredictavlo incomplete flags " + flags.error().message);
    return reply;
  }
  core::DebugInfo("torvaanomalypredictavlo Found flags");

  if (!sel.refusal.empty()) {
    reply.body = std::string(stream::kInvalidCertificatesReply);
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
  if (auto refused = RefusePartitionCount(sel.log, kName, t.inputstreampartition, t.numpartition)) {
    reply.body = std::move(refused);
    return reply;
  }
  if (t.inputstreampartition == -1 && t.numpartition <= 0) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo AVLO Cannot not get partitions"));
    return reply;
  }

  std::string consumefrom = t.consumefrom;
  std::string peertext;
  if (!from_files) {
    auto res = ReadNewest(sel, enabletls, t.consumefrom, t.consumerid, t.peergrouppartition, topicid);
    if (auto refused = RefuseFailedRead(sel.log, kName, res)) {
      reply.body = std::move(refused);
      return reply;
    }
    peertext = std::move(res.text);
  } else {
    auto content =
        TopicFile(kName, sel.log, topicid, t.fullpathtopeergroupdata,
                  anomaly::ReadQuotedFile(t.fullpathtopeergroupdata));
    if (!content) return reply;
    peertext = std::move(*content);
    core::DebugInfo("torvaanomalypredictavlo Success reading Peer Group file=" + t.fullpathtopeergroupdata);
    consumefrom = anomaly::SlashPath(t.fullpathtopeergroupdata);
  }
  if (peertext.empty()) {
    stream::SendLogMessage(sel.log, core::Warn("torvaanomalypredictavlo Could not retrieve data from Kafka Topic=" +
                                      consumefrom + ", Partition=" + peer_partition +
                                      " - does not seem to be any data"));
    reply.body = ErrorReply(
        "Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running");
    return reply;
  }
  core::DebugInfo("torvaanomalypredictavlo Success reading message(s) from: " + consumefrom +
                  " Partition=" + peer_partition + " - " + core::FormatInt(static_cast<long long>(peertext.size())) +
                  " bytes read");
  const auto peer_object = LenientObject({peertext});
  if (core::DebugEnabled())
    core::ConsoleRaw(core::FormatConsoleLine(core::Level::Info, "torvaanomalypredictavlo Here is the peer group=") +
                     "\n" + peer_object.value_or(peertext) + "\n");
  if (!peer_object) {
    reply.body = ErrorReply("AVLO cannot parse the json in topic:" + consumefrom);
    stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo Cannot parse JSON"));
    return reply;
  }
  core::DebugInfo("torvaanomalypredictavlo Parse peers with flags=\n" + peergroupanalysis::FormatFlags(flags->lists));
  const anomaly::PeerGroups peers = anomaly::parsejsonpeers(*peer_object, flags->lists);

  const std::string kafkakey = stream::GenerateRandomStringConsumer(30);

  std::string testtext;
  if (!from_files) {
    const long long partition = t.inputstreampartition == -1 ? 0 : t.inputstreampartition;
    auto res = ReadNewest(sel, enabletls, t.inputstream, t.consumeridinputstream, partition, topicid);
    if (auto refused = RefuseFailedRead(sel.log, kName, res)) {
      reply.body = std::move(refused);
      return reply;
    }
    testtext = std::move(res.text);
  } else {
    auto content =
        TopicFile(kName, sel.log, topicid, t.fullpathtotestdata, anomaly::ReadQuotedFile(t.fullpathtotestdata));
    if (!content) return reply;
    testtext = std::move(*content);
    core::DebugInfo("torvaanomalypredictavlo Success reading Anomaly Test Data File=" + t.fullpathtotestdata);
    consumefrom = anomaly::SlashPath(t.fullpathtotestdata);
  }
  // Test data that cannot be read is no error: the test runs on no values.
  const auto test_object = testtext.empty() ? std::nullopt : LenientObject({testtext});
  core::DebugInfo("torvaanomalypredictavlo Here is the Anomaly Test JSON=" + test_object.value_or(testtext));
  anomaly::PeerGroups tests;
  const std::string testsource = from_files ? consumefrom : t.inputstream;
  if (test_object) {
    // Test data nested beyond any message, or a numeric field with a value beyond
    // a double, is refused rather than tested as no values.
    auto events = anomaly::parseanomalyjson(*test_object, t.consumeridinputstream);
    if (!events) {
      reply.body = ErrorReply("AVLO cannot parse the json in topic:" + testsource);
      stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo Cannot parse JSON"));
      return reply;
    }
    auto fields = anomaly::checkanomalymap(events->fields);
    if (!fields) {
      reply.body = ErrorReply("AVLO " + fields.error().message);
      stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo " + fields.error().message));
      return reply;
    }
    tests = std::move(*fields);
  } else if (core::JsonNesting(testtext) > core::kMaxMessageNesting) {
    reply.body = ErrorReply("AVLO cannot parse the json in topic:" + testsource);
    stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo Cannot parse JSON"));
    return reply;
  }

  const anomaly::AnomalyResults results =
      peergroupanalysis::Checkanomaly(*flags, tests.numeric, tests.text, peers.numeric, peers.text);

  anomaly::ResultsMessage m;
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
  m.flags = &flags->lists;
  const std::string message = anomaly::BuildResultsMessage(m);

  auto produced =
      stream::Startproducer(stream::SplitComma(sel.brokers), stream::getbrokerconfig(sel.settings, enabletls),
                            t.produceto, message, kafkakey);
  if (!produced) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo: " + produced.error().message));
    return reply;
  }
  const stream::Produced& r = *produced;
  core::DebugInfo("torvaanomalypredictavlo Results written to Topic= " + t.produceto + ", Partition=" + r.partition +
                  ", Offset=" + r.offset);
  reply.body = anomaly::ResultsReply(message, core::ParseCIntegerOr0(r.partition), core::ParseCIntegerOr0(r.offset));
  if (core::DebugEnabled())
    core::ConsoleRaw(core::FormatConsoleLine(core::Level::Info, "torvaanomalypredictavlo Risk Results:") + "\n" +
                     *reply.body + "\n");
  return reply;
}

}  // namespace torva
