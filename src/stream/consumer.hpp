#pragma once
// The newest-message read: for one partition or each of a topic's partitions, the
// newest message present when the read starts. Not a subscription: each call opens
// its own connections, reads one message per partition and closes everything.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  std::vector<std::string> parts;  // the same texts one by one
  int64_t bytes = 0;
};
ConsumeResult consumelinuxchannels(const ConsumeRequest& r);

}  // namespace stream
