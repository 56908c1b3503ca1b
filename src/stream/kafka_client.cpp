// The adapter over librdkafka: the only file that includes its header.
#include "stream/kafka_client.hpp"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "core/console.hpp"

namespace stream {

namespace {

// Longest wait for a broker that never answers: the dial time-out and a margin.
constexpr auto kOperationTimeout = std::chrono::seconds(40);
// Longest single poll in Send; between slices it checks the delivery flag, the recorded error
// state and the deadline.
constexpr int kPollSliceMs = 50;

// Compression::None, and any value the switch does not name, falls through to "none".
const char* CodecName(Compression c) {
  switch (c) {
    case Compression::Gzip: return "gzip";
    case Compression::Snappy: return "snappy";
    case Compression::Lz4: return "lz4";
    case Compression::None: break;
  }
  return "none";
}

// Errors the client reports through its error callback. The ones that end an
// operation: failed authentication, a failed TLS handshake or verification, a
// fatal error, and all brokers down (none of the listed brokers can be reached).
struct ErrorState {
  // Set by the first terminal error and never cleared, so every later call on the same handle
  // fails with the same reason.
  bool failed = false;
  std::string reason;        // what ended the operation
  std::string last_specific;  // the latest error other than "all brokers down"

  void Record(int err, const char* why) {
    // A null reason falls back to the library's own text for the error code.
    const std::string text = why ? why : rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(err));
    const bool terminal = err == RD_KAFKA_RESP_ERR__AUTHENTICATION || err == RD_KAFKA_RESP_ERR__SSL ||
                          err == RD_KAFKA_RESP_ERR__FATAL || err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN;
    // "All brokers down" never overwrites last_specific, so the more telling earlier cause
    // survives it.
    if (err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) last_specific = text;
    if (terminal && !failed) {
      failed = true;
      // Example: a transport error (not terminal) arrives, then "all brokers down": reason becomes
      // the transport text. A TLS error first ends the operation with its own text, and any later
      // terminal error is ignored.
      reason = err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN && !last_specific.empty() ? last_specific : text;
    }
  }
};

// opaque is the ErrorState that NewHandle registers; the library calls this only while the handle
// is being polled.
void ErrorCallback(rd_kafka_t*, int err, const char* reason, void* opaque) {
  static_cast<ErrorState*>(opaque)->Record(err, reason);
}

// The library's own log lines: errors go to standard error, the rest is dropped
// (failures reach the console through our own lines).
void LogCallback(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  // The library uses syslog levels, so 0 to 3 are the error-or-worse lines.
  if (level <= 3) std::fprintf(stderr, "kafka client %s: %s\n", fac, buf);
}

// Warns at most once per process, only for SASL with a mechanism name starting with "SCRAM" on a
// limited library.
void WarnScramLimit(const BrokerConfig& c) {
  static std::atomic<bool> warned{false};
  if (!c.sasl || c.sasl_mechanism.rfind("SCRAM", 0) != 0 || !ScramLimitedLibrary()) return;
  // exchange returns the old value, so among concurrent callers only the first to see false
  // prints.
  if (warned.exchange(true)) return;
  core::Warn("Kafka client library " + ClientLibraryVersion() +
             " sends a SCRAM final message that Kafka 4 brokers refuse (invalid credentials); link "
             "librdkafka 2.6.1 or later to use SCRAM with them");
}

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct HandleDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
using Handle = std::unique_ptr<rd_kafka_t, HandleDeleter>;

// Applies ClientProperties in order and stops at the first property the library refuses, returning
// its message. It then wires errors into the error callback, the log callback and, for producers,
// the delivery report callback.
core::Result<Handle> NewHandle(rd_kafka_type_t type, const BrokerConfig& c, const std::string& brokers,
                               ErrorState* errors, void (*dr)(rd_kafka_t*, const rd_kafka_message_t*, void*)) {
  std::unique_ptr<rd_kafka_conf_t, ConfDeleter> conf(rd_kafka_conf_new());
  char err[512];
  for (const auto& [k, v] : ClientProperties(c, brokers)) {
    // A reader whose config has no producer settings leaves out the codec, which ClientProperties
    // always emits.
    if (type == RD_KAFKA_CONSUMER && !c.producer && k == "compression.codec") continue;
    if (rd_kafka_conf_set(conf.get(), k.c_str(), v.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK)
      return core::Fail(std::string(err));
  }
  // errors must outlive the handle; both Impl types declare it before rk so the handle is
  // destroyed first.
  rd_kafka_conf_set_opaque(conf.get(), errors);
  rd_kafka_conf_set_error_cb(conf.get(), ErrorCallback);
  rd_kafka_conf_set_log_cb(conf.get(), LogCallback);
  if (dr) rd_kafka_conf_set_dr_msg_cb(conf.get(), dr);
  WarnScramLimit(c);
  // On failure rd_kafka_new leaves conf with the caller, so the unique_ptr still frees it; only
  // success hands it over.
  rd_kafka_t* rk = rd_kafka_new(type, conf.get(), err, sizeof err);
  if (!rk) return core::Fail(std::string(err));
  conf.release();  // owned by the handle now
  return Handle(rk);
}

bool Expired(std::chrono::steady_clock::time_point deadline) { return std::chrono::steady_clock::now() >= deadline; }

}  // namespace

// Producer and reader settings share the connection and security part. Producer settings are added
// only when c.producer is set; otherwise the reader-only ones are added.
std::vector<std::pair<std::string, std::string>> ClientProperties(const BrokerConfig& c, const std::string& brokers) {
  std::vector<std::pair<std::string, std::string>> p;
  p.emplace_back("client.id", "avlo");
  p.emplace_back("bootstrap.servers", brokers);
  p.emplace_back("broker.version.fallback", c.version);
  p.emplace_back("socket.keepalive.enable", "false");
  // Zero or a negative value keeps the library's default connection setup time-out.
  if (c.dial_timeout_ms > 0) p.emplace_back("socket.connection.setup.timeout.ms", std::to_string(c.dial_timeout_ms));
  // tls and sasl together give SASL_SSL, tls alone SSL, sasl alone SASL_PLAINTEXT, neither
  // PLAINTEXT.
  p.emplace_back("security.protocol", c.tls ? (c.sasl ? "SASL_SSL" : "SSL") : (c.sasl ? "SASL_PLAINTEXT" : "PLAINTEXT"));
  if (c.sasl) {
    // A mechanism name the settings do not know means the library default, which
    // for this server is PLAIN.
    p.emplace_back("sasl.mechanisms", c.sasl_mechanism.empty() ? "PLAIN" : c.sasl_mechanism);
    p.emplace_back("sasl.username", c.sasl_user);
    p.emplace_back("sasl.password", c.sasl_password);
  }
  if (c.tls) {
    if (c.tls_material) {
      // Certificate and key are set together, and only when a certificate file is named.
      if (!c.tls_material->cert_file.empty()) {
        p.emplace_back("ssl.certificate.location", c.tls_material->cert_file);
        p.emplace_back("ssl.key.location", c.tls_material->key_file);
      }
      if (!c.tls_material->ca_file.empty()) p.emplace_back("ssl.ca.location", c.tls_material->ca_file);
    }
    // With TLS the broker certificate and its host name are always verified.
    p.emplace_back("enable.ssl.certificate.verification", "true");
    p.emplace_back("ssl.endpoint.identification.algorithm", "https");
  }
  p.emplace_back("compression.codec", CodecName(c.compression));
  if (c.producer) {
    const ProducerSettings& s = *c.producer;
    p.emplace_back("message.send.max.retries", std::to_string(s.retries));
    // The client's finest retry pause is one millisecond.
    p.emplace_back("retry.backoff.ms", std::to_string(std::max(1, (s.retry_backoff_us + 999) / 1000)));
    p.emplace_back("acks", s.acks_all ? "all" : "1");
    p.emplace_back("max.in.flight.requests.per.connection", std::to_string(s.max_in_flight));
    p.emplace_back("message.max.bytes", std::to_string(s.max_message_bytes));
    // 40 s, that is 40000 ms; Send waits 5 s longer, so the library's own expiry normally arrives
    // first as a delivery error.
    p.emplace_back("message.timeout.ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kOperationTimeout).count()));
    // Each producer sends a single message, so there is nothing to batch and no reason to wait.
    p.emplace_back("linger.ms", "0");
  } else {
    p.emplace_back("enable.partition.eof", "false");
    // A start offset outside the stored range becomes an error, which Next returns, instead of a
    // silent jump to another offset.
    p.emplace_back("auto.offset.reset", "error");
  }
  return p;
}

std::string ClientLibraryVersion() { return rd_kafka_version_str(); }

bool ScramLimitedLibrary() { return rd_kafka_version() < 0x020601ff; }

// --- producer ---

struct KafkaProducer::Impl {
  // Declared before rk: members are destroyed in reverse order, so the handle goes before the
  // state its callbacks point to.
  ErrorState errors;
  Handle rk;
};

namespace {
// Lives on Send's stack; its address travels with the message as its opaque, and the delivery
// report fills it.
struct DeliveryState {
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  Delivery d;
};
void DeliveryCallback(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* st = static_cast<DeliveryState*>(m->_private);
  // Reports for messages sent without a state are ignored.
  if (!st) return;
  st->done = true;
  st->err = m->err;
  st->d.partition = m->partition;
  st->d.offset = m->offset;
}
}  // namespace

KafkaProducer::KafkaProducer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KafkaProducer::~KafkaProducer() {
  // Drops messages still queued or in flight before the handle is destroyed.
  if (impl_ && impl_->rk) rd_kafka_purge(impl_->rk.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
}

core::Result<std::unique_ptr<KafkaProducer>> KafkaProducer::Open(const BrokerConfig& c, const std::string& brokers) {
  auto impl = std::make_unique<Impl>();
  auto rk = NewHandle(RD_KAFKA_PRODUCER, c, brokers, &impl->errors, DeliveryCallback);
  if (!rk) return std::unexpected(rk.error());
  impl->rk = std::move(*rk);
  return std::unique_ptr<KafkaProducer>(new KafkaProducer(std::move(impl)));
}

core::Result<Delivery> KafkaProducer::Send(const std::string& topic, std::string_view key, std::string_view value) {
  rd_kafka_t* rk = impl_->rk.get();
  DeliveryState st;
  // RD_KAFKA_MSG_F_COPY makes the library copy key and value, so the views need only live until
  // producev returns.
  rd_kafka_resp_err_t err = rd_kafka_producev(
      rk, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_KEY(const_cast<char*>(key.data()), key.size()),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_OPAQUE(&st), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return core::Fail(rd_kafka_err2str(err));
  // 45 s in all: the 40 s message time-out plus 5 s, so the library reports its own time-out
  // before this deadline ends the wait.
  const auto deadline = std::chrono::steady_clock::now() + kOperationTimeout + std::chrono::seconds(5);
  while (!st.done) {
    rd_kafka_poll(rk, kPollSliceMs);
    if (st.done) break;
    if (impl_->errors.failed || Expired(deadline)) {
      // Take the message back so that its report can no longer reach st.
      rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      // Serves the reports of the purged message, so a delivery that succeeded just before the
      // purge still counts.
      rd_kafka_poll(rk, 0);
      if (st.done && st.err == RD_KAFKA_RESP_ERR_NO_ERROR) break;
      return core::Fail(impl_->errors.failed ? impl_->errors.reason : "time-out waiting for the broker");
    }
  }
  if (st.err != RD_KAFKA_RESP_ERR_NO_ERROR)
    return core::Fail(impl_->errors.failed ? impl_->errors.reason : rd_kafka_err2str(st.err));
  return st.d;
}

// --- partition reader ---

struct KafkaPartitionReader::Impl {
  ErrorState errors;
  Handle rk;
  // Created on the first Start and reused; ~Impl destroys it in its body, before the member rk is
  // destroyed.
  rd_kafka_topic_t* rkt = nullptr;
  int32_t partition = -1;
  // Set only after consume_start succeeds, so ~Impl stops only a partition that was really
  // started.
  bool started = false;

  ~Impl() {
    if (rkt) {
      if (started) rd_kafka_consume_stop(rkt, partition);
      rd_kafka_topic_destroy(rkt);
    }
  }
};

KafkaPartitionReader::KafkaPartitionReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KafkaPartitionReader::~KafkaPartitionReader() = default;

core::Result<std::unique_ptr<KafkaPartitionReader>> KafkaPartitionReader::Open(const BrokerConfig& c,
                                                                               const std::string& brokers) {
  auto impl = std::make_unique<Impl>();
  auto rk = NewHandle(RD_KAFKA_CONSUMER, c, brokers, &impl->errors, nullptr);
  if (!rk) return std::unexpected(rk.error());
  impl->rk = std::move(*rk);
  return std::unique_ptr<KafkaPartitionReader>(new KafkaPartitionReader(std::move(impl)));
}

// Asks in 250 ms attempts, retrying the listed transient errors until the 40 s deadline. Any other
// error, or a terminal error recorded by a poll, ends at once.
core::Result<Watermarks> KafkaPartitionReader::QueryWatermarks(const std::string& topic, int32_t partition) {
  rd_kafka_t* rk = impl_->rk.get();
  const auto deadline = std::chrono::steady_clock::now() + kOperationTimeout;
  while (true) {
    int64_t low = 0, high = 0;
    rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(rk, topic.c_str(), partition, &low, &high, 250);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return Watermarks{low, high};
    // Before the first connection is up the query answers "all brokers down" at
    // once: wait on the client (serving its error reports) and ask again.
    rd_kafka_poll(rk, err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN ? 100 : 0);
    if (impl_->errors.failed) return core::Fail(impl_->errors.reason);
    const bool retry = err == RD_KAFKA_RESP_ERR__TIMED_OUT || err == RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE ||
                       err == RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION || err == RD_KAFKA_RESP_ERR__TRANSPORT ||
                       err == RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT || err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN;
    if (!retry) return core::Fail(rd_kafka_err2str(err));
    // After the deadline the last attempt's error text is the failure.
    if (Expired(deadline)) return core::Fail(rd_kafka_err2str(err));
  }
}

// Fetches metadata for this topic only, in 1 s attempts. A topic-level error such as a missing
// leader is retried like a request error; an error outside the retry list, such as an unknown
// topic, fails at once.
core::Result<int> KafkaPartitionReader::PartitionCount(const std::string& topic) {
  rd_kafka_t* rk = impl_->rk.get();
  std::unique_ptr<rd_kafka_topic_t, void (*)(rd_kafka_topic_t*)> rkt(rd_kafka_topic_new(rk, topic.c_str(), nullptr),
                                                                    rd_kafka_topic_destroy);
  if (!rkt) return core::Fail(rd_kafka_err2str(rd_kafka_last_error()));
  const auto deadline = std::chrono::steady_clock::now() + kOperationTimeout;
  while (true) {
    const rd_kafka_metadata_t* raw = nullptr;
    rd_kafka_resp_err_t err = rd_kafka_metadata(rk, 0, rkt.get(), &raw, 1000);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::unique_ptr<const rd_kafka_metadata_t, void (*)(const rd_kafka_metadata_t*)> md(raw,
                                                                                         rd_kafka_metadata_destroy);
      // A reply without an entry for the topic is a failure, not a count of zero.
      if (md->topic_cnt < 1) return core::Fail("no metadata for topic " + topic);
      err = md->topics[0].err;
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return md->topics[0].partition_cnt;
    }
    rd_kafka_poll(rk, err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN ? 100 : 0);
    if (impl_->errors.failed) return core::Fail(impl_->errors.reason);
    const bool retry = err == RD_KAFKA_RESP_ERR__TIMED_OUT || err == RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE ||
                       err == RD_KAFKA_RESP_ERR__TRANSPORT || err == RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT ||
                       err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN;
    if (!retry || Expired(deadline)) return core::Fail(rd_kafka_err2str(err));
  }
}

bool KafkaPartitionReader::BrokerFailed() const { return impl_->errors.failed; }

// The offset is passed to the library unchanged; a failure leaves started as it was.
core::Result<void> KafkaPartitionReader::Start(const std::string& topic, int32_t partition, int64_t offset) {
  if (impl_->rkt == nullptr) {
    impl_->rkt = rd_kafka_topic_new(impl_->rk.get(), topic.c_str(), nullptr);
    if (!impl_->rkt) return core::Fail(rd_kafka_err2str(rd_kafka_last_error()));
  }
  if (rd_kafka_consume_start(impl_->rkt, partition, offset) == -1)
    return core::Fail(rd_kafka_err2str(rd_kafka_last_error()));
  impl_->partition = partition;
  impl_->started = true;
  return {};
}

// Waits in slices of at most 100 ms so the error state is checked between them. An
// end-of-partition event is skipped, an empty payload gives an empty value, and a message error
// becomes the failure.
core::Result<std::optional<ConsumedMessage>> KafkaPartitionReader::Next(std::chrono::milliseconds timeout) {
  if (!impl_->started) return core::Fail("the partition reader was not started");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Example: 250 ms left gives a 100 ms slice, 30 ms left gives 30, a passed deadline gives 0
    // for one last non-blocking attempt.
    int slice = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
    rd_kafka_message_t* m = rd_kafka_consume(impl_->rkt, impl_->partition, slice);
    if (m) {
      std::unique_ptr<rd_kafka_message_t, void (*)(rd_kafka_message_t*)> msg(m, rd_kafka_message_destroy);
      if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) continue;
      if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) return core::Fail(rd_kafka_message_errstr(m));
      ConsumedMessage out;
      out.offset = m->offset;
      if (m->payload) out.value.assign(static_cast<const char*>(m->payload), m->len);
      return std::optional<ConsumedMessage>(std::move(out));
    }
    // Consuming does not serve the error callback; this poll does, so a terminal error is seen
    // within one slice.
    rd_kafka_poll(impl_->rk.get(), 0);
    if (impl_->errors.failed) return core::Fail(impl_->errors.reason);
    // Running out of time is not an error: the result is an empty optional.
    if (Expired(deadline)) return std::optional<ConsumedMessage>();
  }
}

}  // namespace stream
