/*
 * Writes single messages to broker topics, one synchronous producer per message. Startproducer
 * opens a producer through InitKafkaEventClient, sends one keyed message, waits for the
 * acknowledgement and closes the producer before returning. The log writers build a JSON log text,
 * draw a random key and pass both through Writetorvacloudlogsavlo, which only reports the outcome
 * on the console. Keys map bytes from the operating system's random source onto a 63-character
 * alphabet.
 */
#include "stream/producer.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "core/console.hpp"
#include "core/logfile.hpp"
#include "core/settings.hpp"

namespace stream {

namespace {

// 63 characters: digits, upper and lower case letters and "-".
constexpr std::string_view kKeyAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";

std::string Joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

core::Result<std::string> GenerateRandomBytes(int n) {
  // A negative n gives an empty result without reading the random source.
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from got; EINTR is
    // retried.
    ssize_t r = ::getrandom(out.data() + got, out.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(std::string("random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string GenerateRandomStringConsumer(int n) {
  auto bytes = GenerateRandomBytes(n);
  // On failure the result is "", without the prefix; with n = 30 a success is 34 characters long.
  if (!bytes) return "";
  std::string out = "ZQX-";
  for (unsigned char b : *bytes) out += kKeyAlphabet[b % kKeyAlphabet.size()];
  return out;
}

core::Result<std::unique_ptr<KafkaProducer>> InitKafkaEventClient(const std::vector<std::string>& kafkahostport,
                                                                 BrokerConfig& config, int setmanualpartition) {
  ProducerSettings p;
  // Only 1 turns on the manual partitioner; any other value leaves it off.
  p.manual_partitioner = setmanualpartition == 1;
  // Writes into the caller's config so that ClientProperties emits the producer settings;
  // Startproducer passes its own copy.
  config.producer = p;
  auto producer = KafkaProducer::Open(config, Joined(kafkahostport, ","));
  if (!producer) core::Err("InitKafkaEventClient " + producer.error().message);
  return producer;
}

core::Result<Produced> Startproducer(const std::vector<std::string>& kafkahostport, BrokerConfig config,
                                     const std::string& topic, std::string_view message, const std::string& kkey) {
  core::Info("Startproducer Kafka host/port=");
  core::ConsoleRaw("[" + Joined(kafkahostport, " ") + "]\n");
  auto producer = InitKafkaEventClient(kafkahostport, config, 0);
  if (!producer) {
    core::Warn("Startproducer Writing message - " + topic + ":" + producer.error().message);
    return std::unexpected(producer.error());
  }
  auto sent = (*producer)->Send(topic, kkey, message);
  // Closes the producer before returning, whatever the outcome of the send.
  producer->reset();
  if (!sent) {
    core::Err("Startproducer Sending message - " + topic + ":" + sent.error().message);
    return std::unexpected(sent.error());
  }
  return Produced{std::to_string(sent->partition), std::to_string(sent->offset)};
}

void Writetorvacloudlogsavlo(const std::string& kafkacluster, const std::string& topic, const std::string& peerjsons,
                             BrokerConfig Mainproducerconfiglog) {
  const std::string key = GenerateRandomStringConsumer(30);
  auto r = Startproducer(SplitComma(kafkacluster), std::move(Mainproducerconfiglog), topic, peerjsons, key);
  if (!r) return;  // the failure's console line is written
  // Both fields default to "-1", so this text marks a result that names no partition or offset.
  if (r->partition == "-1" || r->offset == "-1")
    core::Err("Writetorvacloudlogsavlo Cannot write log to Topic=" + topic);
  else
    core::Info("Writetorvacloudlogsavlo Success writing log to Topic=" + topic);
}

void SendLogMessage(const LogTarget& log, const std::string& text) {
  // A request without a log topic sends nothing.
  if (log.topic.empty()) return;
  const auto& cs = core::settings();
  Writetorvacloudlogsavlo(log.brokers, log.topic, core::JsonLogMessage(text, cs.AVLOHOST, cs.AVLOPORT, log.brokers),
                          log.config);
}

void SendLastStreamLogMessage(const std::string& text) { SendLogMessage(LastStreamLogTarget(), text); }

void WriteSearchLog(const std::string& line, const std::string& bootstrap, const std::string& topic,
                    const std::string& host, int port) {
  if (topic.empty()) return;
  // Uses MainProducerConfig(), not a request's own settings.
  Writetorvacloudlogsavlo(bootstrap, topic, core::JsonLogMessage(line, host, port, bootstrap), MainProducerConfig());
}

}  // namespace stream
