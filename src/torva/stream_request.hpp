#pragma once
// What the streaming endpoints share once bound: the query keys every request
// carries, the reply, and the opening steps (required keys, broker selection,
// the partitions and newest messages of a topic, or a numbered topic's file).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "stream/broker_config.hpp"
#include "stream/consumer.hpp"

namespace torva {

// The query keys every streaming request carries, with their defaults.
struct StreamRequest {
  std::string brokerhost;
  long long brokerport = 0;
  std::string consumefrom;
  std::string produceto;
  std::string consumerid;
  std::string producerid;
  std::string companyname;
  long long enabletls = 0;
  std::string torvaconfigfile;
  long long offset = -1;
  long long topicid = -999;  // -999: no numbered topic, the data comes from the broker
};

// The reply of a streaming endpoint: a body, or none (the request ends without one).
struct StreamReply {
  std::optional<std::string> body;
};

// One step of an endpoint's work: its result, or the reply that ends the request.
template <class T>
using Step = std::expected<T, StreamReply>;
// Ends the request with this body (nothing: the request ends without one).
inline std::unexpected<StreamReply> EndWith(std::optional<std::string> body = std::nullopt) {
  return std::unexpected(StreamReply{std::move(body)});
}

// {"ERROR":"<text>"}, the text escaped only where JSON requires.
std::string ErrorReply(std::string_view text);

// A request's integer kept in an int: saturated at +-2147483647.
int ToInt(long long v);

// Now, in nanoseconds since the Unix epoch.
long long UnixNanos();

// The refusal of a request without one of its required keys: the reply
// {"ERROR":"AVLO must specify <key>,<key>,..."} naming every required key, after
// the console line "<endpoint> Data entry". Nothing when every key has a value.
std::optional<std::string> RequireKeys(std::string_view endpoint,
                                       std::initializer_list<std::pair<std::string_view, std::string_view>> keys);

// The refusal of a request name that becomes part of a file name (key names it)
// and holds "/", "\", ".." or a NUL character, which would lead the file out of
// its folder: the reply {"ERROR":"AVLO <key> must be a plain name ..."} after an
// ERROR line. Nothing for a plain name.
std::optional<std::string> RefusePathName(std::string_view endpoint, std::string_view key, std::string_view value);
// The refusal of a composed file path outside the data root (AVLO_DATAROOT): the
// reply {"ERROR":"AVLO <why>"} after an ERROR line. Nothing when it lies inside.
std::optional<std::string> RefuseOutsideDataRoot(std::string_view endpoint, std::string_view what,
                                                 const std::string& path);

// The broker selection of a request (SelectBroker with its broker keys).
stream::BrokerSelection SelectRequestBroker(std::string_view endpoint, const StreamRequest& t,
                                            bool always_read_broker_settings = true);

// The partitions a read covers: `partition`, or with -1 the partitions 0 ..
// numpartition - 1 (none when numpartition is not positive).
std::vector<long long> Partitions(long long partition, long long numpartition);

// The most partitions one read covers ("numpartition" with "partition" -1): one
// thread and one broker client each.
inline constexpr long long kMaxPartitions = 256;

// The refusal of a partition count ("numpartition" when "partition" is -1)
// above kMaxPartitions: the reply {"ERROR":"AVLO numpartition=<n> is above 256,
// the most partitions one read covers"} after the same text as ERROR line
// "<endpoint> ..." (also sent as log message). Nothing when the count is used
// not at all or within the bound. Checked before the partition list is built.
std::optional<std::string> RefusePartitionCount(const stream::LogTarget& log, std::string_view endpoint,
                                                long long partition, long long numpartition);

// One read of the newest message(s) of a topic.
struct TopicRead {
  std::string topic;
  std::string consumerid;
  long long partition = -1;  // -1: the partitions 0 .. numpartitions - 1
  int numpartitions = 1;
  long long offset = -1;
};
// consumelinuxchannels with the request's selection; endpoint names the reader
// in console lines.
stream::ConsumeResult ReadTopic(const stream::BrokerSelection& sel, std::string_view endpoint, int enabletls,
                                long long topicid, const TopicRead& read);

// The refusal of a read of partitions 0 .. read.numpartitions - 1 (read.partition
// -1) when the broker says the topic has fewer: the reply {"ERROR":"AVLO
// numpartition=<n> is above the <c> partitions of topic <topic>"} after its ERROR
// line (also sent as log message). Nothing when the count fits, or when the
// broker cannot tell (the read itself then reports what went wrong).
std::optional<std::string> RefuseBeyondTopic(const stream::BrokerSelection& sel, std::string_view endpoint,
                                             int enabletls, const TopicRead& read);

// The refusal of a read whose reader threads could not all start: the reply
// {"ERROR":"AVLO <why>"}, after the ERROR line "<endpoint> <why>" (also sent as
// log message). Nothing when the read ran.
std::optional<std::string> RefuseFailedRead(const stream::LogTarget& log, std::string_view endpoint,
                                            const stream::ConsumeResult& res);

// The content of a numbered topic's data file as read, or nothing after the
// ERROR line "<endpoint> Cannot read Training datafile for Topicid=<id> from:
// <path>; Error=<why>", also sent as log message of the request.
std::optional<std::string> TopicFile(std::string_view endpoint, const stream::LogTarget& log, long long topicid,
                                     const std::string& path, core::Result<std::string> content);

// Reads the consumer's texts (an object without its closing brace, followed by
// ","; one per partition, in partition order) as one object: the members of
// every text that is a JSON object, a member met again keeping its first value;
// serialised with the members in ascending order. Nothing when no text is one;
// a text nested deeper than core::kMaxMessageNesting counts as none.
std::optional<std::string> LenientObject(const std::vector<std::string>& parts);

}  // namespace torva
