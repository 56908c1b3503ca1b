/*
 * Implements the opening steps shared by the streaming endpoints: error replies, checks on
 * required keys and file names, broker selection, partition lists, topic reads and merging
 * per-partition texts into one JSON object. Each Refuse function returns nothing when its check
 * passes, and otherwise returns the reply body that ends the request after writing an ERROR
 * console line. Every such body is built by ErrorReply, so it has the shape {"ERROR":"..."}.
 * ConsumeRequestOf is the one place that maps a TopicRead and a broker selection onto a consumer
 * request, and both the partition-count query and the actual read go through it.
 */
#include "torva/stream_request.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "core/data_root.hpp"
#include "core/json_depth.hpp"
#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "stream/producer.hpp"

namespace torva {

// The text is JSON-quoted onto the opening, so quotes or backslashes inside a message cannot break
// the object.
std::string ErrorReply(std::string_view text) {
  std::string out = "{\"ERROR\":";
  core::JsonQuoteMinimal(out, text);
  return out + "}";
}

// The clamp is symmetric at ±2147483647, so the cast never overflows; for example 3000000000
// becomes 2147483647 and -3000000000 becomes -2147483647.
int ToInt(long long v) { return static_cast<int>(std::clamp(v, -2147483647LL, 2147483647LL)); }

long long UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> RequireKeys(std::string_view endpoint,
                                       std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
  // The reply names every required key, not just the empty ones; {produceto:"",
  // torvaconfigfile:"a"} gives "AVLO must specify produceto,torvaconfigfile.".
  bool missing = false;
  std::string names;
  for (const auto& [name, value] : keys) {
    // Once any value is empty, missing stays true, but the loop keeps walking so that the name
    // list is complete.
    missing = missing || value.empty();
    if (!names.empty()) names += ',';
    names += name;
  }
  if (!missing) return std::nullopt;
  std::string reply = ErrorReply("AVLO must specify " + names + ".");
  // The console line carries only the endpoint and "Data entry"; only the reply names the keys.
  core::Err(std::string(endpoint) + " Data entry");
  return reply;
}

std::optional<std::string> RefusePathName(std::string_view endpoint, std::string_view key, std::string_view value) {
  // This is a substring test: "a.b" passes, but "a..b" is refused because it contains "..".
  const bool escapes = value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos ||
                       value.find("..") != std::string_view::npos || value.find('\0') != std::string_view::npos;
  if (!escapes) return std::nullopt;
  const std::string why = std::string(key) + " must be a plain name without \"/\", \"\\\" or \"..\": it names a file";
  core::Err(std::string(endpoint) + " Data entry - " + why);
  return ErrorReply("AVLO " + why + ".");
}

std::optional<std::string> RefuseOutsideDataRoot(std::string_view endpoint, std::string_view what,
                                                 const std::string& path) {
  // The error message from CheckDataPath is used both for the ERROR line and for the reply text.
  auto inside = core::CheckDataPath(what, path);
  if (inside) return std::nullopt;
  core::Err(std::string(endpoint) + " Data entry - " + inside.error().message);
  return ErrorReply("AVLO " + inside.error().message);
}

stream::BrokerSelection SelectRequestBroker(std::string_view endpoint, const StreamRequest& t,
                                            bool always_read_broker_settings) {
  stream::SelectionRequest sr;
  sr.endpoint = endpoint;
  sr.configfile = t.torvaconfigfile;
  sr.brokerhost = t.brokerhost;
  sr.brokerport = t.brokerport;
  // The request's enabletls is saturated into an int; predict passes true for
  // always_read_broker_settings by default, while training passes false.
  sr.enabletls = ToInt(t.enabletls);
  sr.always_read_broker_settings = always_read_broker_settings;
  return stream::SelectBroker(sr);
}

// Any partition other than -1 is taken as it is, including other negative values. Examples: (5, n)
// gives {5}, (-1, 3) gives {0,1,2} and (-1, 0) gives {}.
std::vector<long long> Partitions(long long partition, long long numpartition) {
  if (partition != -1) return {partition};
  std::vector<long long> parts;
  for (long long p = 0; p < numpartition; ++p) parts.push_back(p);
  return parts;
}

namespace {

std::string Refuse(const stream::LogTarget& log, std::string_view endpoint, const std::string& why) {
  // The value returned by core::Err is passed on as the request's log message, so the console and
  // the log carry the same text.
  stream::SendLogMessage(log, core::Err(std::string(endpoint) + " " + why));
  return ErrorReply("AVLO " + why);
}

stream::ConsumeRequest ConsumeRequestOf(const stream::BrokerSelection& sel, std::string_view endpoint, int enabletls,
                                        long long topicid, const TopicRead& read) {
  stream::ConsumeRequest cr;
  cr.numpartitions = read.numpartitions;
  cr.enabletls = enabletls;
  cr.offset = read.offset;
  cr.kafkacluster = sel.brokers;
  cr.topic = read.topic;
  cr.consumerid = read.consumerid;
  cr.mpartition = ToInt(read.partition);
  cr.comingfrom = endpoint;
  // Partition and topic id are saturated like every other request integer; a partition of -1
  // passes through unchanged.
  cr.topicid = ToInt(topicid);
  cr.settings = sel.settings;
  return cr;
}

}  // namespace

std::optional<std::string> RefusePartitionCount(const stream::LogTarget& log, std::string_view endpoint,
                                                long long partition, long long numpartition) {
  // A single explicit partition skips the bound. With partition -1, numpartition 256 passes and
  // 257 is refused.
  if (partition != -1 || numpartition <= kMaxPartitions) return std::nullopt;
  return Refuse(log, endpoint, "numpartition=" + std::to_string(numpartition) + " is above " +
                              std::to_string(kMaxPartitions) + ", the most partitions one read covers");
}

std::optional<std::string> RefuseBeyondTopic(const stream::BrokerSelection& sel, std::string_view endpoint,
                                             int enabletls, const TopicRead& read) {
  if (read.partition != -1) return std::nullopt;
  // The count query always uses topic id -999, whatever the request's topic id is.
  auto count = stream::TopicPartitionCount(ConsumeRequestOf(sel, endpoint, enabletls, -999, read));
  // When the broker cannot report a count, the check is waived and the read goes ahead.
  if (!count) {
    core::DebugInfo(std::string(endpoint) + " partitions of topic " + read.topic + " - " + count.error().message);
    return std::nullopt;
  }
  // For example, numpartitions 4 on a topic with 3 partitions is refused, while 3 passes.
  if (read.numpartitions <= *count) return std::nullopt;
  return Refuse(sel.log, endpoint, "numpartition=" + std::to_string(read.numpartitions) + " is above the " +
                              std::to_string(*count) + " partitions of topic " + read.topic);
}

std::optional<std::string> RefuseFailedRead(const stream::LogTarget& log, std::string_view endpoint,
                                            const stream::ConsumeResult& res) {
  // An empty error string means the reader threads ran.
  if (res.error.empty()) return std::nullopt;
  return Refuse(log, endpoint, res.error);
}

stream::ConsumeResult ReadTopic(const stream::BrokerSelection& sel, std::string_view endpoint, int enabletls,
                                long long topicid, const TopicRead& read) {
  return stream::consumelinuxchannels(ConsumeRequestOf(sel, endpoint, enabletls, topicid, read));
}

std::optional<std::string> TopicFile(std::string_view endpoint, const stream::LogTarget& log, long long topicid,
                                     const std::string& path, core::Result<std::string> content) {
  // On failure, callers end the request without a body, since the log message has already been
  // sent here.
  if (content) return std::move(*content);
  stream::SendLogMessage(log, core::Err(std::string(endpoint) + " Cannot read Training datafile for Topicid=" +
                                   core::FormatInt(topicid) + " from: " + path + "; Error=" + content.error().message));
  return std::nullopt;
}

std::optional<std::string> LenientObject(const std::vector<std::string>& parts) {
  // Each partition's text is an object without its closing brace, followed by
  // ","; the members of every one that closes to a JSON object, in partition
  // order, make one object (a member met again keeps its first value). Text
  // nested deeper than any message is refused before it is parsed.
  std::optional<nlohmann::json> joined;
  // Each part is copied so it can be trimmed without touching the caller's vector.
  for (std::string t : parts) {
    // Nesting is measured before any parse, so an over-deep part is skipped rather than parsed or
    // treated as fatal.
    if (core::JsonNesting(t) > core::kMaxMessageNesting) continue;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    if (!t.empty() && t.back() == ',') t.pop_back();
    // The closed form is tried first, then the text as it stands; "{\"a\":1," trims to "{\"a\":1"
    // and parses with "}", while a text that is already a complete object parses on the second
    // try.
    for (const std::string& candidate : {t + "}", t}) {
      nlohmann::json v = nlohmann::json::parse(candidate, nullptr, false);
      if (v.is_discarded() || !v.is_object()) continue;
      if (!joined) {
        joined = std::move(v);
      } else {
        // The first value wins: the parts {"a":1, and {"a":2,"b":3, merge to {"a":1,"b":3}.
        for (auto& [name, value] : v.items())
          if (!joined->contains(name)) (*joined)[name] = std::move(value);
      }
      break;
    }
  }
  if (!joined) return std::nullopt;
  // Dumping an nlohmann::json object writes its keys in ascending order.
  return joined->dump();
}

}  // namespace torva
