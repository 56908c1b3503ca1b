#pragma once
// The Kafka client adapter: the only code that sees the client library. Everything
// else works with BrokerConfig and the small types below.
//
// Every wait serves the client's error reports: an authentication or TLS failure
// (or a broker that cannot be reached at all) ends the operation as soon as the
// client reports it, instead of the client retrying for ever.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "stream/broker_config.hpp"

namespace stream {

struct Delivery {
  int32_t partition = -1;
  int64_t offset = -1;
};

struct Watermarks {
  int64_t low = 0;   // oldest offset still stored
  int64_t high = 0;  // offset the next message will get
};

struct ConsumedMessage {
  int64_t offset = 0;
  std::string value;
};

// The client library's settings for a configuration and broker list, in the order
// they are applied. The password's value is included (never print this list).
std::vector<std::pair<std::string, std::string>> ClientProperties(const BrokerConfig& c,
                                                                  const std::string& brokers);

// Version of the linked client library, e.g. "2.0.2".
std::string ClientLibraryVersion();
// True when the linked library's SCRAM final message is refused by Kafka 4 brokers.
bool ScramLimitedLibrary();

class KafkaProducer {
 public:
  static core::Result<std::unique_ptr<KafkaProducer>> Open(const BrokerConfig& c, const std::string& brokers);
  ~KafkaProducer();
  KafkaProducer(const KafkaProducer&) = delete;
  KafkaProducer& operator=(const KafkaProducer&) = delete;

  // Sends one message and waits for the broker's acknowledgement.
  core::Result<Delivery> Send(const std::string& topic, std::string_view key, std::string_view value);

  struct Impl;

 private:
  explicit KafkaProducer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads one partition of one topic from a given offset; no consumer group, nothing
// committed.
class KafkaPartitionReader {
 public:
  static core::Result<std::unique_ptr<KafkaPartitionReader>> Open(const BrokerConfig& c, const std::string& brokers);
  ~KafkaPartitionReader();
  KafkaPartitionReader(const KafkaPartitionReader&) = delete;
  KafkaPartitionReader& operator=(const KafkaPartitionReader&) = delete;

  // Oldest and newest offsets of the partition (connects to the broker first).
  core::Result<Watermarks> QueryWatermarks(const std::string& topic, int32_t partition);
  // The number of partitions of a topic, from the broker's metadata.
  core::Result<int> PartitionCount(const std::string& topic);
  // Starts fetching at offset.
  core::Result<void> Start(const std::string& topic, int32_t partition, int64_t offset);
  // The next message, waiting at most timeout; nothing when none came in time.
  core::Result<std::optional<ConsumedMessage>> Next(std::chrono::milliseconds timeout);
  // True once the client reported that the broker cannot be used (authentication,
  // TLS, unreachable); the failed call's error says why.
  bool BrokerFailed() const;

  struct Impl;

 private:
  explicit KafkaPartitionReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace stream
