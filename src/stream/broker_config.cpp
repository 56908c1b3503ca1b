#include "stream/broker_config.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "store/avlodb.hpp"
#include "store/crypto.hpp"

namespace stream {

namespace {

// The process-wide broker settings. Each streaming request replaces its values
// as a whole under the lock, and every configuration is built from one copy
// taken under it, so no configuration mixes two requests' values.
struct Shared {
  std::mutex mu;
  BrokerSettings s;
  BrokerConfig mainproducer;
};
Shared& shared() {
  static Shared g;
  return g;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The authorities' file: readable, with at least one PEM certificate.
core::Result<void> CheckAuthorities(const std::string& ca_file) {
  auto count = store::crypto::CountPemCertificates(ca_file);
  if (!count) return std::unexpected(count.error());
  if (*count == 0) return core::Fail("no PEM certificate found in " + ca_file);
  return {};
}

}  // namespace

BrokerSettings SnapshotSettings() {
  auto& g = shared();
  std::lock_guard lock(g.mu);
  BrokerSettings s = g.s;
  s.COMPRESSIONTYPE = core::CompressionType();
  return s;
}

BrokerConfig MainProducerConfig() {
  auto& g = shared();
  std::lock_guard lock(g.mu);
  return g.mainproducer;
}

LogTarget LastStreamLogTarget() {
  auto& g = shared();
  std::lock_guard lock(g.mu);
  return LogTarget{
      .brokers = g.s.KAFKA_CONNECT_BOOTSTRAP_SERVERS, .topic = g.s.LOGSTREAMTOPIC, .config = g.mainproducer};
}

core::Result<TlsConfig> NewTLSConfig(const std::string& clientCertFile, const std::string& clientKeyFile,
                                     const std::string& caCertFile) {
  core::Info("NewTLSConfig AVLO Generating TLS configurations");
  if (auto pair = store::crypto::CheckPemPair(clientCertFile, clientKeyFile); !pair) {
    core::Err("NewTLSConfig AVLO Cannot config TLS - " + pair.error().message);
    return std::unexpected(pair.error());
  }
  if (auto ca = CheckAuthorities(caCertFile); !ca) {
    core::Err("NewTLSConfig AVLO Cannot cannot read cert file- " + ca.error().message);
    return std::unexpected(ca.error());
  }
  return TlsConfig{.cert_file = clientCertFile, .key_file = clientKeyFile, .ca_file = caCertFile};
}

namespace {

// The material a client is given: all of it when it checks, the client pair
// alone when only the authorities' file fails (no authorities' file is handed
// to the client then), nothing when the pair fails.
TlsConfig TlsMaterial(const BrokerSettings& s) {
  auto loaded = NewTLSConfig(s.SSL_CLIENT_CERT_FILE, s.SSL_CLIENT_KEY_FILE, s.SSL_SERVER_CERT_FILE);
  if (loaded) return *loaded;
  TlsConfig partial;
  if (store::crypto::CheckPemPair(s.SSL_CLIENT_CERT_FILE, s.SSL_CLIENT_KEY_FILE)) {
    partial.cert_file = s.SSL_CLIENT_CERT_FILE;
    partial.key_file = s.SSL_CLIENT_KEY_FILE;
  }
  return partial;
}

}  // namespace

BrokerConfig BuildBrokerConfig(BrokerSettings& s, int enabletls) {
  if (s.SASLMECHANISM.empty()) s.SASLMECHANISM = "PLAIN";
  if (s.ONPREM.empty()) s.ONPREM = "0";
  const bool creds = !s.CLOUD_USERNAME.empty() && !s.CLOUD_PASSWORD.empty();
  const bool saslenable = s.ONPREM == "0" && creds;
  if (s.ONPREM == "0" && s.CLOUD_USERNAME.empty() && s.CLOUD_PASSWORD.empty())
    core::Info("getbrokerconfig AVLO TLS disabled - no cloud user name and password");

  std::optional<TlsConfig> tls;
  if (enabletls == 1) tls = TlsMaterial(s);
  // TLS is on whenever the request asks for it, with or without SASL and
  // certificates: a request for TLS never falls back to plain text.

  BrokerConfig c;
  if (creds || s.ONPREM == "0") {
    c.dial_timeout_ms = 30000;
    c.sasl = saslenable;
    c.sasl_user = s.CLOUD_USERNAME;
    c.sasl_password = s.CLOUD_PASSWORD;
    if (s.SASLMECHANISM == "PLAIN")
      c.sasl_mechanism = "PLAIN";
    else if (s.SASLMECHANISM == "SCRAM512")
      c.sasl_mechanism = "SCRAM-SHA-512";
    else if (s.SASLMECHANISM == "SCRAM256")
      c.sasl_mechanism = "SCRAM-SHA-256";
    if (enabletls == 1) {
      c.tls = true;
      c.tls_material = tls;
    }
  } else if (enabletls == 1) {
    c.tls = true;
    c.tls_material = TlsMaterial(s);
  } else {
    c.dial_timeout_ms = 30000;
  }

  const std::string kind = Upper(s.COMPRESSIONTYPE);
  if (kind == "SNAPPY") {
    c.compression = Compression::Snappy;
  } else if (kind == "LZ4") {
    c.compression = Compression::Lz4;
  } else if (kind == "GZIP") {
    c.compression = Compression::Gzip;
  } else {
    c.compression = Compression::None;
  }
  s.COMPRESSIONTYPE = c.compression == Compression::None ? "NONE" : kind;
  return c;
}

BrokerConfig getbrokerconfig(BrokerSettings& s, int enabletls) {
  s.COMPRESSIONTYPE = core::CompressionType();
  BrokerConfig c = BuildBrokerConfig(s, enabletls);
  core::SetCompressionType(s.COMPRESSIONTYPE);
  return c;
}

BrokerConfig getbrokerconfig(int enabletls) {
  auto& g = shared();
  BrokerSettings s;
  {
    std::lock_guard lock(g.mu);
    if (g.s.SASLMECHANISM.empty()) g.s.SASLMECHANISM = "PLAIN";
    if (g.s.ONPREM.empty()) g.s.ONPREM = "0";
    s = g.s;
  }
  return getbrokerconfig(s, enabletls);
}

std::string UnescapeHtml(std::string_view s) {
  static const std::pair<const char*, const char*> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (!name.empty() && name[0] == '#') {
      unsigned long cp = 0;
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      if (!digits.empty()) cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && end && *end == '\0' && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        core::AppendUtf8(out, cp);
        done = true;
      }
    } else {
      for (const auto& [n, v] : kNamed) {
        if (name == n) {
          out += v;
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  for (std::string_view piece : core::Split(s, ',')) out.emplace_back(piece);
  return out;
}

std::string BrokerList(const std::string& brokerhost, long long brokerport, const std::string& bootstrap) {
  if (!brokerhost.empty()) return brokerhost + ":" + std::to_string(brokerport);
  return bootstrap;
}

namespace {

// The five values of the settings database beside the settings file, into s.
// Nothing is read into s when the database cannot be read (its console line says
// why): the request then goes on as without them.
void ReadSettingsDb(const std::string& file, BrokerSettings& s) {
  const std::string db = (std::filesystem::path(file).parent_path() / "torva.db").string();
  auto values = store::avlodb::ReadNamedValues(db,
                                        {"SSL_CLIENT_CERT_FILE", "SSL_CLIENT_KEY_FILE", "SSL_SERVER_CERT_FILE",
                                         "CLOUD_USERNAME", "CLOUD_PASSWORD"},
                                        kSettingsDbLockWait);
  if (!values) return;
  s.SSL_CLIENT_CERT_FILE = (*values)["SSL_CLIENT_CERT_FILE"];
  s.SSL_CLIENT_KEY_FILE = (*values)["SSL_CLIENT_KEY_FILE"];
  s.SSL_SERVER_CERT_FILE = (*values)["SSL_SERVER_CERT_FILE"];
  s.CLOUD_USERNAME = (*values)["CLOUD_USERNAME"];
  s.CLOUD_PASSWORD = (*values)["CLOUD_PASSWORD"];
}

BrokerConfig WithoutCredentials(BrokerConfig c) {
  c.sasl = false;
  c.sasl_user.clear();
  c.sasl_password.clear();
  return c;
}

}  // namespace

BrokerSelection SelectBroker(const SelectionRequest& r) {
  BrokerSelection out;
  const std::string file = UnescapeHtml(r.configfile);
  // The request's settings file is read for this request only.
  const std::string mechanism = core::EnvVariableFileOnly("SASLMECHANISM", file);
  const std::string onprem = core::EnvVariableFileOnly("ONPREM", file);
  // The log topic and brokers are the request's own even where its data comes from
  // a "brokerhost" (the anomaly training then leaves the process-wide ones as they are).
  const std::string logtopic = core::EnvVariableFileOnly("LOGSTREAMTOPIC", file);
  const std::string bootstrap = core::EnvVariableFileOnly("KAFKA_CONNECT_BOOTSTRAP_SERVERS", file);
  const bool read_broker = r.always_read_broker_settings || r.brokerhost.empty();
  out.brokers = BrokerList(r.brokerhost, r.brokerport, bootstrap);
  if (!out.brokers.empty()) core::DebugInfo(r.endpoint + " Making connection to: " + out.brokers);

  BrokerSettings s;
  s.SASLMECHANISM = mechanism.empty() ? "PLAIN" : mechanism;
  s.ONPREM = onprem.empty() ? "0" : onprem;
  s.LOGSTREAMTOPIC = logtopic;
  s.KAFKA_CONNECT_BOOTSTRAP_SERVERS = bootstrap;
  const bool sasl_plaintext = r.enabletls != 1 && core::EnvVariableFileOnly(kSaslPlaintextKey, file) == "1";
  // Read for every request that needs them, outside the settings lock: a database
  // whose lock another process holds delays this request alone, and for a bounded time.
  if (r.enabletls == 1 || sasl_plaintext) ReadSettingsDb(file, s);

  // Mainproducerconfig: built from this request's certificates and credentials, for
  // its own log messages; the process keeps it without the user name and password.
  BrokerSettings ls = s;
  out.log = LogTarget{.brokers = bootstrap, .topic = logtopic, .config = getbrokerconfig(ls, r.enabletls)};
  {
    auto& g = shared();
    std::lock_guard lock(g.mu);
    // Written once, whole, so that no copy mixes two requests' values.
    g.s.SASLMECHANISM = s.SASLMECHANISM;
    g.s.ONPREM = s.ONPREM;
    if (read_broker) {
      g.s.LOGSTREAMTOPIC = logtopic;
      g.s.KAFKA_CONNECT_BOOTSTRAP_SERVERS = bootstrap;
    }
    g.mainproducer = WithoutCredentials(out.log.config);
  }
  out.settings = ls;
  // A broker named by the query is never sent the credentials in plain text.
  if (!r.brokerhost.empty() && r.enabletls != 1 &&
      (!out.settings.CLOUD_USERNAME.empty() || !out.settings.CLOUD_PASSWORD.empty())) {
    out.settings.CLOUD_USERNAME.clear();
    out.settings.CLOUD_PASSWORD.clear();
    core::Warn(r.endpoint + " AVLO credentials are not sent over plain text to brokerhost " + out.brokers);
  }

  if (r.enabletls == 1 &&
      (s.SSL_CLIENT_CERT_FILE.empty() || s.SSL_CLIENT_KEY_FILE.empty() || s.SSL_SERVER_CERT_FILE.empty())) {
    out.refusal = core::Err(r.endpoint + " Invalid certificates");
    return out;
  }
  if (r.enabletls == 1) core::DebugInfo(r.endpoint + " AVLO SSL/TLS enabled");
  return out;
}

void ResetSettingsForTests() {
  auto& g = shared();
  std::lock_guard lock(g.mu);
  g.s = BrokerSettings{};
  g.mainproducer = BrokerConfig{};
}

}  // namespace stream
