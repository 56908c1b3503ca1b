/*
 * Tests how BrokerSettings become client-library properties through BuildBrokerConfig and
 * ClientProperties, and the helpers for broker lists, comma splitting, HTML unescaping and TLS
 * file checks. BuildBrokerConfig may rewrite the settings it is given, so several tests check both
 * the properties and the settings afterwards. The last test runs SelectBroker from two threads
 * while a third snapshots the process-wide settings, and requires that each snapshot matches
 * exactly one settings file.
 */
#include "stream/broker_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "stream/kafka_client.hpp"

namespace {

using stream::BrokerConfig;
using stream::BrokerSettings;

// Flattens a config's properties into a map, using "h:1" as the broker list; a key that appears
// twice keeps its last value.
std::map<std::string, std::string> Props(const BrokerConfig& c) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : stream::ClientProperties(c, "h:1")) m[k] = v;
  return m;
}

// One row of the security table: the inputs (mechanism, on-prem flag, credentials, TLS flag,
// whether certificate paths are set), then the expected protocol, SASL mechanism and dial
// time-out.
struct ModeCase {
  const char* name;
  std::string mechanism, onprem, user, password;
  int enabletls;
  bool paths;
  std::string protocol;   // security.protocol
  std::string mech_prop;  // sasl.mechanisms ("" when SASL is off)
  int dial;
};

// How the settings choose SASL, TLS and the dial time-out.
TEST(BrokerConfig, SecurityModes) {
  // SASL is on only for cloud with both credentials, and a mechanism name must match in upper case
  // ("scram512" falls back to PLAIN). The one row expecting a dial time-out of 0 is on-prem with
  // TLS and certificate paths.
  const ModeCase cases[] = {
      {"cloud plain", "PLAIN", "0", "u", "p", 0, false, "SASL_PLAINTEXT", "PLAIN", 30000},
      {"cloud scram512 tls", "SCRAM512", "0", "u", "p", 1, true, "SASL_SSL", "SCRAM-SHA-512", 30000},
      {"cloud scram256", "SCRAM256", "0", "u", "p", 0, false, "SASL_PLAINTEXT", "SCRAM-SHA-256", 30000},
      {"lower-case name: default mechanism", "scram512", "0", "u", "p", 0, false, "SASL_PLAINTEXT", "PLAIN", 30000},
      {"empty mechanism and onprem", "", "", "u", "p", 0, false, "SASL_PLAINTEXT", "PLAIN", 30000},
      {"cloud without credentials", "PLAIN", "0", "", "", 0, false, "PLAINTEXT", "", 30000},
      {"one credential", "PLAIN", "0", "u", "", 0, false, "PLAINTEXT", "", 30000},
      {"on-prem with credentials: SASL off", "PLAIN", "1", "u", "p", 0, false, "PLAINTEXT", "", 30000},
      {"on-prem, TLS asked with certificates", "", "1", "", "", 1, true, "SSL", "", 0},
      {"on-prem with credentials, TLS", "PLAIN", "1", "u", "p", 1, true, "SSL", "", 30000},
      {"cloud without credentials, TLS", "PLAIN", "0", "", "", 1, true, "SSL", "", 30000},
      {"on-prem, no TLS", "", "1", "", "", 0, false, "PLAINTEXT", "", 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerSettings s;
    s.SASLMECHANISM = c.mechanism;
    s.ONPREM = c.onprem;
    s.CLOUD_USERNAME = c.user;
    s.CLOUD_PASSWORD = c.password;
    // The paths point at files that do not exist, so the TLS material fails its checks and no CA
    // location may appear.
    if (c.paths) {
      s.SSL_CLIENT_CERT_FILE = "/nonexistent/c.pem";
      s.SSL_CLIENT_KEY_FILE = "/nonexistent/k.pem";
      s.SSL_SERVER_CERT_FILE = "/nonexistent/ca.pem";
    }
    BrokerConfig cfg = stream::BuildBrokerConfig(s, c.enabletls);
    auto p = Props(cfg);
    EXPECT_EQ(p["security.protocol"], c.protocol);
    EXPECT_EQ(p.count("sasl.mechanisms") ? p["sasl.mechanisms"] : "", c.mech_prop);
    EXPECT_EQ(cfg.dial_timeout_ms, c.dial);
    // The connection-setup time-out property is present exactly when dial_timeout_ms is non-zero.
    EXPECT_EQ(p.count("socket.connection.setup.timeout.ms") == 1, c.dial != 0);
    EXPECT_EQ(p["broker.version.fallback"], "1.0.0");
    EXPECT_EQ(s.SASLMECHANISM, c.mechanism.empty() ? "PLAIN" : c.mechanism);
    EXPECT_EQ(s.ONPREM, c.onprem.empty() ? "0" : c.onprem);
    if (c.mech_prop.empty()) {
      EXPECT_EQ(p.count("sasl.password"), 0u);
    }
    // Material that failed its checks is left out: nothing points at the missing files.
    EXPECT_EQ(p.count("ssl.ca.location"), 0u);
  }
}

TEST(BrokerConfig, CompressionRewrite) {
  // Each case holds the input with its expected codec, then the expected rewritten
  // COMPRESSIONTYPE. For example, "zstd" maps to codec "none" and is stored as "NONE"; the second
  // member of c[1] is not used.
  const std::pair<const char*, const char*> cases[][2] = {
      {{"Gzip", "gzip"}, {"GZIP", ""}},   {{"snappy", "snappy"}, {"SNAPPY", ""}}, {{"LZ4", "lz4"}, {"LZ4", ""}},
      {{"zstd", "none"}, {"NONE", ""}},   {{"none", "none"}, {"NONE", ""}},       {{"", "none"}, {"NONE", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0].first);
    BrokerSettings s;
    s.COMPRESSIONTYPE = c[0].first;
    auto cfg = stream::BuildBrokerConfig(s, 0);
    // Default producer settings are set before reading the properties; as the next test shows, a
    // config without them carries no producer keys such as acks.
    cfg.producer = stream::ProducerSettings{};
    EXPECT_EQ(Props(cfg)["compression.codec"], c[0].second);
    EXPECT_EQ(s.COMPRESSIONTYPE, c[1].first);
  }
}

// The producer table as the client library's settings.
TEST(BrokerConfig, ProducerSettings) {
  BrokerSettings s;
  auto cfg = stream::BuildBrokerConfig(s, 0);
  EXPECT_EQ(Props(cfg).count("acks"), 0u);
  cfg.producer = stream::ProducerSettings{};
  auto p = Props(cfg);
  EXPECT_EQ(p["message.send.max.retries"], "100");
  EXPECT_EQ(p["retry.backoff.ms"], "1");
  EXPECT_EQ(p["acks"], "all");
  EXPECT_EQ(p["max.in.flight.requests.per.connection"], "100");
  EXPECT_EQ(p["message.max.bytes"], "2000000");
}

TEST(BrokerConfig, BrokerListAndSplitting) {
  // A given host wins even with port 0, and the list is ignored; only an empty host falls back to
  // the list. An empty string still splits into one empty element.
  EXPECT_EQ(stream::BrokerList("h", 0, "x:1"), "h:0");
  EXPECT_EQ(stream::BrokerList("h", 9092, ""), "h:9092");
  EXPECT_EQ(stream::BrokerList("", 9092, "a:1,b:2"), "a:1,b:2");
  EXPECT_EQ(stream::SplitComma("a:1,b:2"), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(stream::SplitComma(""), (std::vector<std::string>{""}));
}

TEST(BrokerConfig, UnescapeHtml) {
  // Named, decimal and hex entities are decoded, while an unknown entity and a bare "&" are kept
  // as they are.
  EXPECT_EQ(stream::UnescapeHtml("/a/b&amp;c/t&#39;s&#x41;&lt;.env"), "/a/b&c/t'sA<.env");
  EXPECT_EQ(stream::UnescapeHtml("a&unknown;b&c"), "a&unknown;b&c");
}

TEST(BrokerConfig, TlsMaterialChecks) {
  auto r = stream::NewTLSConfig("/nonexistent/c.pem", "/nonexistent/k.pem", "/nonexistent/ca.pem");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("/nonexistent/"), std::string::npos) << r.error().message;
}

// Two streaming requests with different settings files, one after another on two
// threads, while a third takes copies of the process-wide settings: every copy holds
// one file's values, never a mix of both.
TEST(BrokerConfig, ConcurrentRequestsNeverMixTheirSettings) {
  // Resetting before and after keeps process-wide settings from earlier or later tests out of this
  // one.
  stream::ResetSettingsForTests();
  // The pid in the directory name keeps parallel test runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("avlo-broker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::pair<std::string, std::string> files[] = {{"SCRAM512", "a:1"}, {"", "b:2"}};
  std::vector<std::string> paths;
  for (size_t i = 0; i < 2; ++i) {
    paths.push_back((dir / ("s" + std::to_string(i) + ".env")).string());
    std::ofstream(paths.back()) << "SASLMECHANISM=" << files[i].first << "\nONPREM=1\n"
                                << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=" << files[i].second << "\nLOGSTREAMTOPIC=t\n";
  }
  // The allowed pairs are nothing loaded yet, file 0 as written, and file 1 with its empty
  // mechanism defaulted to PLAIN. A pair such as SCRAM512 with b:2 would be a mix.
  const std::set<std::pair<std::string, std::string>> whole{{"", ""}, {"SCRAM512", "a:1"}, {"PLAIN", "b:2"}};
  testing::internal::CaptureStdout();
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done) {
      BrokerSettings s = stream::SnapshotSettings();
      if (!whole.count({s.SASLMECHANISM, s.KAFKA_CONNECT_BOOTSTRAP_SERVERS})) ++mixed;
    }
  });
  auto run = [&](const std::string& path) {
    for (int i = 0; i < 300; ++i) {
      stream::SelectionRequest r;
      r.endpoint = "torvatraining";
      r.configfile = path;
      auto sel = stream::SelectBroker(r);
      // A refused selection also counts as a failure, not only a mixed pair.
      if (!sel.refusal.empty() ||
          !whole.count({sel.settings.SASLMECHANISM, sel.settings.KAFKA_CONNECT_BOOTSTRAP_SERVERS}))
        ++mixed;
    }
  };
  std::thread a(run, paths[0]), b(run, paths[1]);
  a.join();
  b.join();
  // done is set only after both writers have joined, so the reader samples the whole run.
  done = true;
  reader.join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mixed.load(), 0);
  std::filesystem::remove_all(dir);
  stream::ResetSettingsForTests();
}

}  // namespace
