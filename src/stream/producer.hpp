#pragma once
// Everything the server writes to broker topics: one synchronous producer per
// message (Startproducer), the message keys, and the stream log writer.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "stream/broker_config.hpp"
#include "stream/kafka_client.hpp"

namespace stream {

// n bytes from the operating system's secure random source.
core::Result<std::string> GenerateRandomBytes(int n);
// "ZQX-" + n characters of the 63-character key alphabet; "" when the random
// source fails.
std::string GenerateRandomStringConsumer(int n);

// Adds the producer settings to config and opens a producer on the addresses.
core::Result<std::unique_ptr<KafkaProducer>> InitKafkaEventClient(const std::vector<std::string>& kafkahostport,
                                                                 BrokerConfig& config, int setmanualpartition);

// Where an acknowledged message landed: partition and offset as decimal texts.
struct Produced {
  std::string partition = "-1";
  std::string offset = "-1";
};
// One message, acknowledged before the call returns (console lines on failure).
core::Result<Produced> Startproducer(const std::vector<std::string>& kafkahostport, BrokerConfig config,
                                     const std::string& topic, std::string_view message, const std::string& kkey);

// Sends one JSON log message to topic (no report beyond the console lines).
void Writetorvacloudlogsavlo(const std::string& kafkacluster, const std::string& topic, const std::string& peerjsons,
                             BrokerConfig Mainproducerconfiglog);

// Sends a text as JSON log message of one request to its log topic (nothing when
// it has none): the message names the server's host and port and the request's
// broker list, and goes out with the request's own Mainproducerconfig.
void SendLogMessage(const LogTarget& log, const std::string& text);
// The same for a request without a settings file of its own (the optimizer): to
// the log topic of the last streaming request, when it configured one, with its
// settings less the SASL user name and password.
void SendLastStreamLogMessage(const std::string& text);

// Sends line as JSON log message to topic (nothing when topic is empty), naming
// host, port and the broker list bootstrap: the model search's log writer.
void WriteSearchLog(const std::string& line, const std::string& bootstrap, const std::string& topic,
                    const std::string& host, int port);

}  // namespace stream
