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

// The name tags every console line and refusal this endpoint writes.
constexpr const char* kName = "torvaanomalypredictavlo";

// The newest message of one partition of a topic, as the consumer gives it.
stream::ConsumeResult ReadNewest(const stream::BrokerSelection& sel, int enabletls, const std::string& topic,
                                 const std::string& consumerid, long long partition, long long topicid) {
  // Exactly one partition is read, and the request's offset is not passed on, so the read uses
  // TopicRead's default of -1.
  return ReadTopic(sel, kName, enabletls, topicid,
                   {.topic = topic, .consumerid = consumerid, .partition = partition, .numpartitions = 1});
}

// The broker of the request and its partitions checked, or the end of the request.
Step<stream::BrokerSelection> TestBroker(stream::BrokerSelection sel, const AnomalyTest& t) {
  // A certificate refusal ends the request with the fixed reply; here the refusal text is not sent
  // as a log message.
  if (!sel.refusal.empty()) return EndWith(std::string(stream::kInvalidCertificatesReply));
  // A selection with no brokers ends the request without a body.
  if (sel.brokers.empty()) {
    core::Err("torvaanomalypredictavlo Invalid Kafka cluster: " + sel.brokers);
    return EndWith();
  }
  core::DebugInfo("torvaanomalypredictavlo Reading from Kafka - " + t.consumefrom +
                  ", Partition=" + core::FormatInt(t.peergrouppartition));
  // The input stream's partition: "inputstreampartition", or with -1 partition 0
  // of "numpartition" partitions.
  if (auto refused = RefusePartitionCount(sel.log, kName, t.inputstreampartition, t.numpartition))
    return EndWith(refused);
  // Even though only partition 0 is read, a -1 partition still needs a positive numpartition; -1
  // with numpartition 0 ends the request without a body.
  if (t.inputstreampartition == -1 && t.numpartition <= 0) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo AVLO Cannot not get partitions"));
    return EndWith();
  }
  return sel;
}

// The peer groups of the training run, from the newest peer-group message or a
// numbered topic's peer-group file; consumefrom becomes that file's path.
Step<anomaly::PeerGroups> ReadPeers(const stream::BrokerSelection& sel, const AnomalyTest& t, int enabletls,
                                    const anomaly::peergroupanalysis::TestFlags& flags, std::string& consumefrom) {
  const std::string peer_partition = core::FormatInt(t.peergrouppartition);
  std::string peertext;
  // Without a numbered topic, the peer groups come from the newest message of consumefrom at
  // peergrouppartition.
  if (t.topicid == anomaly::peergroupanalysis::kNoTopicId) {
    auto res = ReadNewest(sel, enabletls, t.consumefrom, t.consumerid, t.peergrouppartition, t.topicid);
    if (auto refused = RefuseFailedRead(sel.log, kName, res)) return EndWith(refused);
    peertext = std::move(res.text);
  } else {
    auto content = TopicFile(kName, sel.log, t.topicid, t.fullpathtopeergroupdata,
                             anomaly::ReadQuotedFile(t.fullpathtopeergroupdata));
    // TopicFile has already logged the failure, so the request ends with no body.
    if (!content) return EndWith();
    peertext = std::move(*content);
    core::DebugInfo("torvaanomalypredictavlo Success reading Peer Group file=" + t.fullpathtopeergroupdata);
    // From this point consumefrom names the file, so later errors and the results message point at
    // it rather than at the topic.
    consumefrom = anomaly::SlashPath(t.fullpathtopeergroupdata);
  }
  // Empty text from either source, the broker or the file, ends the request with the same error
  // reply.
  if (peertext.empty()) {
    stream::SendLogMessage(sel.log, core::Warn("torvaanomalypredictavlo Could not retrieve data from Kafka Topic=" +
                                               consumefrom + ", Partition=" + peer_partition +
                                               " - does not seem to be any data"));
    return EndWith(ErrorReply(
        "Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running"));
  }
  core::DebugInfo("torvaanomalypredictavlo Success reading message(s) from: " + consumefrom +
                  " Partition=" + peer_partition + " - " + core::FormatInt(static_cast<long long>(peertext.size())) +
                  " bytes read");
  // The message is one object text without its closing brace; LenientObject closes it and
  // normalises the key order.
  const auto peer_object = LenientObject({peertext});
  if (core::DebugEnabled())
    core::ConsoleRaw(core::FormatConsoleLine(core::Level::Info, "torvaanomalypredictavlo Here is the peer group=") +
                     "\n" + peer_object.value_or(peertext) + "\n");
  if (!peer_object) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo Cannot parse JSON"));
    return EndWith(ErrorReply("AVLO cannot parse the json in topic:" + consumefrom));
  }
  core::DebugInfo("torvaanomalypredictavlo Parse peers with flags=\n" + anomaly::peergroupanalysis::FormatFlags(flags.lists));
  // The peer groups are read with the list flags of the test flags, so they use the same flag set
  // as Checkanomaly.
  return anomaly::parsejsonpeers(*peer_object, flags.lists);
}

// The text of the test data: the newest message of the input stream, or a
// numbered topic's test file (consumefrom becomes its path).
Step<std::string> ReadTestText(const stream::BrokerSelection& sel, const AnomalyTest& t, int enabletls,
                               std::string& consumefrom) {
  if (t.topicid == anomaly::peergroupanalysis::kNoTopicId) {
    // A -1 partition means partition 0, which matches the numpartition check in TestBroker.
    const long long partition = t.inputstreampartition == -1 ? 0 : t.inputstreampartition;
    auto res = ReadNewest(sel, enabletls, t.inputstream, t.consumeridinputstream, partition, t.topicid);
    if (auto refused = RefuseFailedRead(sel.log, kName, res)) return EndWith(refused);
    // Empty text is not refused here; TestValues then tests no values.
    return std::move(res.text);
  }
  auto content =
      TopicFile(kName, sel.log, t.topicid, t.fullpathtotestdata, anomaly::ReadQuotedFile(t.fullpathtotestdata));
  if (!content) return EndWith();
  core::DebugInfo("torvaanomalypredictavlo Success reading Anomaly Test Data File=" + t.fullpathtotestdata);
  consumefrom = anomaly::SlashPath(t.fullpathtotestdata);
  return std::move(*content);
}

// The test values by field. Test data that cannot be read is no error: the test
// runs on no values.
Step<anomaly::PeerGroups> TestValues(const stream::BrokerSelection& sel, const AnomalyTest& t,
                                     const std::string& testtext, const std::string& testsource) {
  // Empty text skips parsing; a non-empty text that yields no object also falls through to the
  // checks below.
  const auto test_object = testtext.empty() ? std::nullopt : LenientObject({testtext});
  core::DebugInfo("torvaanomalypredictavlo Here is the Anomaly Test JSON=" + test_object.value_or(testtext));
  if (test_object) {
    // Test data nested beyond any message, or a numeric field with a value beyond
    // a double, is refused rather than tested as no values.
    auto events = anomaly::parseanomalyjson(*test_object, t.consumeridinputstream);
    if (!events) {
      stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo Cannot parse JSON"));
      return EndWith(ErrorReply("AVLO cannot parse the json in topic:" + testsource));
    }
    auto fields = anomaly::checkanomalymap(events->fields);
    if (!fields) {
      stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo " + fields.error().message));
      return EndWith(ErrorReply("AVLO " + fields.error().message));
    }
    return std::move(*fields);
  }
  // Text that failed to merge because it is nested too deeply is still refused, whereas shallow
  // text that is not an object is tested as no values.
  if (core::JsonNesting(testtext) > core::kMaxMessageNesting) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo Cannot parse JSON"));
    return EndWith(ErrorReply("AVLO cannot parse the json in topic:" + testsource));
  }
  // Empty groups make Checkanomaly run with no test values.
  return anomaly::PeerGroups{};
}

// Publishes the results message; the reply is the message with where it went.
StreamReply PublishResults(stream::BrokerSelection& sel, const AnomalyTest& t, int enabletls,
                           const std::string& message, const std::string& kafkakey) {
  // The broker list is split on commas, and the message is published under the same key that it
  // carries inside.
  auto produced =
      stream::Startproducer(stream::SplitComma(sel.brokers), stream::getbrokerconfig(sel.settings, enabletls),
                            t.produceto, message, kafkakey);
  if (!produced) {
    stream::SendLogMessage(sel.log, core::Err("torvaanomalypredictavlo: " + produced.error().message));
    // A failed publish ends the request without a body, after the log message.
    return {};
  }
  const stream::Produced& r = *produced;
  core::DebugInfo("torvaanomalypredictavlo Results written to Topic= " + t.produceto + ", Partition=" + r.partition +
                  ", Offset=" + r.offset);
  // The producer reports partition and offset as strings; they are parsed into integers for the
  // reply.
  StreamReply reply{anomaly::ResultsReply(message, core::ParseCIntegerOr0(r.partition),
                                          core::ParseCIntegerOr0(r.offset))};
  if (core::DebugEnabled())
    core::ConsoleRaw(core::FormatConsoleLine(core::Level::Info, "torvaanomalypredictavlo Risk Results:") + "\n" +
                     *reply.body + "\n");
  return reply;
}

StreamReply Test(const AnomalyTest& t) {
  const int enabletls = ToInt(t.enabletls);
  stream::BrokerSelection selected = SelectRequestBroker(kName, t);
  // Flags are checked before the broker, so an empty flags value ends the request even when no
  // broker was selected.
  if (t.flags.empty()) {
    stream::SendLogMessage(selected.log, core::Err("torvaanomalypredictavlo Empty flags"));
    return {};
  }
  auto flags = anomaly::peergroupanalysis::Getflags(t.flags, t.topicid);
  if (!flags) {
    // A flags failure goes only to the console, not to the request's log.
    core::Err("torvaanomalypredictavlo incomplete flags " + flags.error().message);
    return {};
  }
  core::DebugInfo("torvaanomalypredictavlo Found flags");
  auto sel = TestBroker(std::move(selected), t);
  if (!sel) return sel.error();

  // Both reads update this copy; when both come from files, the test file path replaces the peer
  // file path, so the results message names the test file.
  std::string consumefrom = t.consumefrom;
  auto peers = ReadPeers(*sel, t, enabletls, *flags, consumefrom);
  if (!peers) return peers.error();
  // The key is generated before the test data is read and is used both inside the message and as
  // the producer key.
  const std::string kafkakey = stream::GenerateRandomStringConsumer(30);
  auto testtext = ReadTestText(*sel, t, enabletls, consumefrom);
  if (!testtext) return testtext.error();
  const bool from_files = t.topicid != anomaly::peergroupanalysis::kNoTopicId;
  // Parse errors name the test file for a numbered topic, and the input stream topic otherwise.
  auto tests = TestValues(*sel, t, *testtext, from_files ? consumefrom : t.inputstream);
  if (!tests) return tests.error();

  const anomaly::AnomalyResults results =
      anomaly::peergroupanalysis::Checkanomaly(*flags, tests->numeric, tests->text, peers->numeric, peers->text);
  anomaly::ResultsMessage m;
  m.createdon = core::LongTime();
  m.topicid = t.topicid;
  m.unixtime = UnixNanos();
  m.kafkakey = kafkakey;
  m.consumefrom = consumefrom;
  m.peergroup = t.fullpathtopeergroupdata;
  m.inputstream = t.inputstream;
  m.producedto = t.produceto;
  m.producerid = t.producerid;
  // The message holds pointers to locals, so BuildResultsMessage must run here while results and
  // flags are still alive.
  m.results = &results;
  m.flags = &flags->lists;
  return PublishResults(*sel, t, enabletls, anomaly::BuildResultsMessage(m), kafkakey);
}

}  // namespace

StreamReply torvaanomalypredictavlo(AnomalyTest t, const std::function<void()>& set_busy) {
  // Keys are checked before set_busy, so a refused request never marks the server busy; produceto
  // is not required here.
  if (auto refused = RequireKeys(kName, {{"torvaconfigfile", t.torvaconfigfile}, {"companyname", t.companyname}}))
    return StreamReply{std::move(refused)};
  // An empty function is skipped, so callers may pass none.
  if (set_busy) set_busy();
  return Test(t);
}

}  // namespace torva
