#pragma once
// The newest-message read: for one partition or each of a topic's partitions, the
// newest message present when the read starts. Not a subscription: each call opens
// its own connections, reads one message per partition and closes everything.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "stream/broker_config.hpp"

namespace stream {

// Joins the final message of a read. Its value loses the last character (the
// object's closing brace) and gains a ",". A value marked as the end of the read
// ("---": a newer message than the first one; ">>>": the last message sent again)
// is checked for valid JSON first and skipped when it is not.
class Accumulator {
 public:
  // Feeds one message value (with its end marker, if any). Returns true when the
  // read is finished.
  bool OnMessage(std::string value);
  const std::string& text() const { return text_; }
  int64_t count() const { return count_; }

  // Identifies the source in console lines.
  std::string topic, cluster;
  int partition = 0;
  int64_t start_offset = 0;

 private:
  std::string text_;
  int64_t count_ = 0;
  bool finished_ = false;
};

// Result record of one partition read.
struct Consumelinuxmess {
  std::string Topic;
  std::string Mainjson;
  int64_t Lastoffset = 0;
  std::string Merr;
};

struct ConsumeRequest {
  int numpartitions = 3;
  int enabletls = 0;
  int64_t offset = -1;  // -1: the newest message
  std::string kafkacluster;
  std::string topic;
  std::string consumerid;
  int mpartition = -1;  // -1: partitions 0 .. numpartitions-1
  std::string filter;
  std::string comingfrom;
  int topicid = -999;
  BrokerSettings settings;  // the request's copy of the broker settings
};

struct ConsumeResult {
  std::string text;                // joined texts in the order the partitions finished
  std::vector<std::string> parts;  // the same texts one by one, in partition order
  int64_t bytes = 0;
  std::string error;               // why not every partition could be read (a reader that could not start)
};

// Starts a thread running the given function (std::thread's constructor; tests
// pass one that fails).
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
inline std::thread StartThread(std::function<void()> f) { return std::thread(std::move(f)); }

// Runs task(0) .. task(count - 1), each on a thread of its own, and joins them
// all. When a thread cannot be started, no further one is, the ones running are
// joined, and the failure says which could not start and why.
core::Result<void> RunEach(size_t count, const std::function<void(size_t)>& task,
                           const ThreadStarter& start = StartThread);

// An explicit offset (0 or above) reads the message at that offset (or the first
// after it), even when newer ones are already there; -1 the newest message.
ConsumeResult consumelinuxchannels(const ConsumeRequest& r, const ThreadStarter& start = StartThread);

// The number of partitions of r.topic, asked of the broker with r's settings.
core::Result<int> TopicPartitionCount(const ConsumeRequest& r);

}  // namespace stream
