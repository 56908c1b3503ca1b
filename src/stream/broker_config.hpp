#pragma once
// How a connection to the broker is made: the process-wide broker settings, the
// client configuration built from them (getbrokerconfig), the TLS material
// (NewTLSConfig) and the broker selection and security loading that every
// streaming request runs first.
//
// The configuration is our own plain data; the Kafka adapter (kafka_client.cpp)
// is the only code that turns it into the client library's settings.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace stream {

enum class Compression { None, Gzip, Snappy, Lz4 };

// Client certificate, key and trusted authorities, each file checked before use.
// A file that failed its check is left out: the connection is then attempted with
// the incomplete material and fails there.
struct TlsConfig {
  std::string cert_file;  // PEM client certificate (set together with key_file)
  std::string key_file;   // PEM private key of cert_file
  std::string ca_file;    // PEM certificates of the authorities that sign the broker's certificate
};

// The producer settings that InitKafkaEventClient adds.
struct ProducerSettings {
  int retries = 100;                // retries of a failed send
  int retry_backoff_us = 30;        // pause between retries, microseconds
  bool acks_all = true;             // all in-sync replicas acknowledge
  bool report_successes = true;     // a delivery report for every message
  bool manual_partitioner = false;  // the caller picks the partition
  int max_in_flight = 100;          // requests in flight per connection
  int max_message_bytes = 2000000;  // largest message
};

struct BrokerConfig {
  std::string version = "1.0.0";  // protocol version the client falls back to
  int dial_timeout_ms = 0;        // 0: the client library's default
  bool sasl = false;
  std::string sasl_mechanism;  // "PLAIN", "SCRAM-SHA-256" or "SCRAM-SHA-512"
  std::string sasl_user;
  std::string sasl_password;  // never printed
  bool tls = false;
  std::optional<TlsConfig> tls_material;  // attached TLS material
  Compression compression = Compression::None;
  std::optional<ProducerSettings> producer;  // set by InitKafkaEventClient
};

// The process-wide broker settings (one consistent copy of them).
struct BrokerSettings {
  std::string SASLMECHANISM;
  std::string ONPREM;
  std::string KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  std::string LOGSTREAMTOPIC;
  std::string COMPRESSIONTYPE = "none";
  std::string SSL_CLIENT_CERT_FILE;
  std::string SSL_CLIENT_KEY_FILE;
  std::string SSL_SERVER_CERT_FILE;
  std::string CLOUD_USERNAME;
  std::string CLOUD_PASSWORD;
};

// A copy of the process-wide settings, taken under their lock. COMPRESSIONTYPE is
// the server's setting (read from avlo.env at start). The values of a settings
// database belong to the request that read them and are never part of it.
BrokerSettings SnapshotSettings();
// The Mainproducerconfig of the last streaming request, without its SASL user
// and password: the log messages of requests that carry no settings file of their
// own (the optimizer's).
BrokerConfig MainProducerConfig();

// Where the JSON log messages of one request go: its settings file's log topic
// and brokers, with the configuration built from its own settings.
struct LogTarget {
  std::string brokers;  // KAFKA_CONNECT_BOOTSTRAP_SERVERS of the request's settings file
  std::string topic;    // LOGSTREAMTOPIC ("": no log messages)
  BrokerConfig config;  // the request's Mainproducerconfig
};
// The log topic, brokers and Mainproducerconfig (without user name and password) of
// the last streaming request, taken together under the settings lock.
LogTarget LastStreamLogTarget();

// Builds a configuration from the given settings. Fills the empty SASLMECHANISM
// ("PLAIN") and ONPREM ("0") and rewrites COMPRESSIONTYPE ("NONE", "GZIP",
// "SNAPPY", "LZ4") in s, as the process-wide settings are rewritten.
BrokerConfig BuildBrokerConfig(BrokerSettings& s, int enabletls);
// getbrokerconfig over a request's own copy of the settings: as above, and the
// rewritten COMPRESSIONTYPE also becomes the process-wide value.
BrokerConfig getbrokerconfig(BrokerSettings& s, int enabletls);
// getbrokerconfig over the process-wide settings.
BrokerConfig getbrokerconfig(int enabletls);

// Loads and checks the client pair and the authorities' file (console lines on
// failure): the whole material, or the first check that failed.
core::Result<TlsConfig> NewTLSConfig(const std::string& clientCertFile, const std::string& clientKeyFile,
                                     const std::string& caCertFile);

// "&amp;", "&lt;", "&#39;", ... replaced by the characters they stand for.
std::string UnescapeHtml(std::string_view s);
// Splits at every "," (an empty text gives one empty entry).
std::vector<std::string> SplitComma(std::string_view s);
// The request's broker list: brokerhost:brokerport when brokerhost is given,
// else the settings file's list.
std::string BrokerList(const std::string& brokerhost, long long brokerport, const std::string& bootstrap);

// Broker selection and security loading at the start of a streaming request.
struct BrokerSelection {
  std::string brokers;      // the request's broker list ("" when there is none)
  BrokerSettings settings;  // the request's own copy of the settings, for its connections to brokers
  LogTarget log;            // where its log messages go
  // Not empty when the request must stop (TLS asked for without certificates): the
  // console line written; the reply is kInvalidCertificatesReply.
  std::string refusal;
};
// The settings-file key that asks for SASL over plain text: with "1", a request
// without "enabletls" reads the user name and password from the settings database
// too and authenticates over plain text to the settings file's own brokers (never
// to a "brokerhost" of the query).
inline constexpr const char* kSaslPlaintextKey = "AVLO_SASLPLAINTEXT";
// The longest wait for the shared lock of a settings database.
inline constexpr std::chrono::milliseconds kSettingsDbLockWait{5000};
// The reply of a request whose TLS certificates are not configured.
inline constexpr std::string_view kInvalidCertificatesReply = "{\"ERROR\":\"AVLO Invalid certificates.\"}";
struct SelectionRequest {
  std::string endpoint;    // "torvatraining", "torvaanomalytrainavlo", ...
  std::string configfile;  // "torvaconfigfile" as given (HTML entities unescaped here)
  std::string brokerhost;
  long long brokerport = 0;
  int enabletls = 0;
  // false: read LOGSTREAMTOPIC and KAFKA_CONNECT_BOOTSTRAP_SERVERS only when
  // there is no brokerhost (the anomaly training endpoint)
  bool always_read_broker_settings = true;
};
// The values of the settings database beside the settings file are read for this
// request only (read-only, without the settings lock) and kept in its selection.
BrokerSelection SelectBroker(const SelectionRequest& r);

// Test hook: forget the settings loaded so far (the values from the settings
// database included).
void ResetSettingsForTests();

}  // namespace stream
