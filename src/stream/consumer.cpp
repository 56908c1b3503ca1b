/*
 * Reads one message from one partition of a topic, or from every partition, and joins the texts.
 * consumelinuxchannels picks the partitions, and RunEach runs one task per partition on threads
 * made by the caller's starter, then joins them all. Each task runs ReadPartition, which builds a
 * configuration from its own copy of the request's settings, opens a KafkaPartitionReader and
 * reads the watermarks. consumelinux then picks the start and end offsets, and Startconsumer feeds
 * the messages into an Accumulator. The only shared state is the result, which is written under a
 * mutex.
 */
#include "stream/consumer.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/console.hpp"
#include "stream/kafka_client.hpp"

namespace stream {

namespace {

// A partition that stays silent this long while its newest message is awaited
// gives no text.
constexpr auto kIdleLimit = std::chrono::seconds(10);

// Sizes the string with a first snprintf that writes nothing, then formats into it; out.size() + 1
// leaves room for the terminator that std::string's buffer always holds.
std::string Fmt(const char* f, auto... args) {
  int n = std::snprintf(nullptr, 0, f, args...);
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, f, args...);
  return out;
}

// Removes whitespace at both ends; text made only of spaces becomes "".
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// newest is the high watermark, the offset the next message will get, so newest - 1 is the last
// stored message; oldest is the low watermark.
struct Offsets {
  int64_t newest = 0;
  int64_t oldest = 0;
};

// text is the accumulator's output ("" when nothing was taken); lastoffset is the offset of the
// last message used, or the start offset S when none was read.
struct ReadOutcome {
  std::string text;
  int64_t lastoffset = 0;
};

// The offset search and the message pump of one partition, feeding the
// accumulator: the message at the start offset, then, as the end of the read,
// a newer message that has already arrived ("---") or the same message again
// (">>>"). Waits on the client only.
ReadOutcome Startconsumer(KafkaPartitionReader& reader, const std::string& topic, int p, int64_t S, int64_t E,
                          const ConsumeRequest& r, bool empty_partition) {
  const std::string& cluster = r.kafkacluster;
  core::Info("Startconsumer Topic=" + topic + " offset= " +
             Fmt("%lld, Partition = %d, lastoffset=%lld,Topicid=%d,Comingfrom=%s,Filter=%s,consumerid=%s, cluster=%s",
                 static_cast<long long>(S), p, static_cast<long long>(E), r.topicid, r.comingfrom.c_str(),
                 r.filter.c_str(), r.consumerid.c_str(), cluster.c_str()) +
             ", Formattype=1");
  ReadOutcome out;
  out.lastoffset = S;
  // A negative start offset or partition ends the read at once, with empty text and lastoffset S.
  if (S < 0 || p < 0) {
    core::Warn("Startconsumer Invalid offset or partition: " +
               Fmt("Topic=%s, Partition=%d, Offset=%lld, Cluster=%s", topic.c_str(), p, static_cast<long long>(S),
                   cluster.c_str()));
    return out;
  }
  core::Info("consume Topics=]");
  core::ConsoleRaw("[" + topic + "]\n");
  // A topic whose name contains "__consumer_offsets" is listed but never read.
  if (topic.find("__consumer_offsets") != std::string::npos) return out;
  if (auto started = reader.Start(topic, p, S); !started) {
    core::Warn("consume Invalid OFFSET=" + std::to_string(S) + " will re-try - Reading partition=" +
               std::to_string(p) + " for topic=" + topic + ", Cluster=" + cluster + ":" + started.error().message);
    core::Warn("Startconsumer consuming topic=" + topic + " on cluster=" + cluster + ", " +
               Fmt("Partition=%d, Offset=%lld", p, static_cast<long long>(S)) +
               ".   Either topic does not exist or your offset does not exist");
    return out;
  }
  core::Info("consume Valid offset found at OFFSET=" +
             Fmt("%lld, ki=%d, Lastoffset=%lld", static_cast<long long>(S), 0, static_cast<long long>(E)) +
             " - Reading partition=" + std::to_string(p) + " for topic=" + topic + " on Cluster=" + cluster);
  // An empty partition has nothing to wait for.
  if (empty_partition) return out;

  // The accumulator's topic, cluster, partition and start offset are used only in its warning
  // lines.
  Accumulator acc;
  acc.topic = topic;
  acc.cluster = cluster;
  acc.partition = p;
  acc.start_offset = S;
  auto fail = [&](const std::string& error) {
    core::Err(Fmt("consume kafka: error while consuming %s/%d: %s", topic.c_str(), p, error.c_str()));
    core::Err(Fmt("Startconsumer kafka: error while consuming %s/%d: %s", topic.c_str(), p, error.c_str()) +
              "  Cluster=" + cluster);
  };
  std::optional<ConsumedMessage> first;
  // Skips any messages below S. Each Next waits at most kIdleLimit, and a read error ends the pump
  // after two error lines.
  while (true) {
    auto m = reader.Next(kIdleLimit);
    if (!m) {
      fail(m.error().message);
      out.text = acc.text();
      return out;
    }
    // An empty optional means nothing arrived within kIdleLimit, so this partition gives no text.
    if (!*m) return out;  // silent partition: no text
    if ((*m)->offset >= S) {
      first = std::move(**m);
      break;
    }
  }
  out.lastoffset = first->offset;
  // An explicit offset asks for that message, not for a newer one that may
  // already be buffered behind it.
  if (acc.OnMessage(first->value) || r.offset >= 0) {
    out.text = acc.text();
    return out;
  }
  // The end of the read: a newer message that is already here, else the same one.
  auto newer = reader.Next(std::chrono::milliseconds(0));
  // A zero wait takes only what is already buffered. For example, with S=41 and newest=43, message
  // 41 is read first, and message 42, if already here, is fed with "---" and replaces it, so
  // lastoffset becomes 42. Otherwise message 41 is fed again with ">>>", which leaves the text of
  // its first feed.
  if (newer && *newer) {
    out.lastoffset = (*newer)->offset;
    acc.OnMessage((*newer)->value + "---");
  } else {
    core::Warn("consume Length of Messages is 0 for Topic=" + topic + " in partition=" + std::to_string(p) + " , " +
               Fmt("MSG offset=%lld, LastOffset=%lld", static_cast<long long>(first->offset),
                   static_cast<long long>(E)) +
               " - Aborting");
    acc.OnMessage(first->value + ">>>");
  }
  out.text = acc.text();
  return out;
}

// Start and end offsets of a read, then the pump.
ReadOutcome consumelinux(Consumelinuxmess& rec, KafkaPartitionReader& reader, const ConsumeRequest& r, int p,
                         int64_t mainoffset, Offsets o, bool empty_partition) {
  core::DebugInfo("consumelinux Topic=" + r.topic + " Filter=" + r.filter + " mainoffset= " +
                  std::to_string(mainoffset) + " Partition=" + std::to_string(p));
  // With no explicit offset, both ends are the last message. For example, N=43 gives S=E=42, and
  // an empty topic (N=0) gives 0.
  const int64_t N = o.newest;
  int64_t S, E;
  if (mainoffset < 0) {
    S = E = std::max<int64_t>(N - 1, 0);
  } else {
    // An explicit offset reads the first message at or after it.
    S = mainoffset;
    E = std::max<int64_t>(N - 1, 0);
  }
  // The start is never below the oldest kept offset. For example, an offset of 5 with oldest=10
  // starts at 10.
  S = std::max(S, o.oldest);
  const std::string topic = Trim(r.topic);
  ReadOutcome out;
  // For example, with N=43, an explicit offset of 43 or more has nothing to read, so the pump
  // stops after the reader starts.
  if (mainoffset >= 0 && S >= N) {
    empty_partition = true;  // nothing at or after the requested offset
  }
  out = Startconsumer(reader, topic, p, S, E, r, empty_partition);
  core::Console(core::Level::Debug, "consumelinux Getting JSON for Topic=" + topic);
  core::ConsoleRaw(out.text + "\n");
  core::Console(core::Level::Debug, "consumelinux  Getting Offset for Topic=" + topic);
  core::ConsoleRaw("Offset= " + std::to_string(out.lastoffset) + "\n");
  rec.Topic = topic;
  rec.Mainjson = out.text;
  rec.Lastoffset = out.lastoffset;
  return out;
}

struct PartitionText {
  std::string text;
  int64_t bytes = 0;
};

// Each partition builds its configuration from its own copy of the settings, because
// getbrokerconfig rewrites the copy it is given and also sets the process-wide compression type.
// Returns nullopt on any failure or when there is no text.
std::optional<PartitionText> ReadPartition(const ConsumeRequest& r, int p) {
  core::DebugInfo("getconsumelinuxchanneldata Topic=" + r.topic);
  BrokerSettings settings = r.settings;
  BrokerConfig config = getbrokerconfig(settings, r.enabletls);
  core::DebugInfo("getClient");
  auto reader = KafkaPartitionReader::Open(config, r.kafkacluster);
  if (!reader) {
    core::Err("getClient Cannot create client on " + r.kafkacluster + " - " + reader.error().message);
    return std::nullopt;
  }
  core::Info("getMaster");

  // The newest and oldest offsets; the client connects (and authenticates) here.
  auto marks = (*reader)->QueryWatermarks(Trim(r.topic), p);
  Offsets o;
  if (marks) {
    o.newest = marks->high;
    o.oldest = marks->low;
    core::DebugInfo("getlastoffsetchannel lastoffset for " + r.topic + " is " + std::to_string(o.newest) +
                    " from partition " + std::to_string(p));
  } else if ((*reader)->BrokerFailed()) {
    core::Err("getClient Cannot create client on " + r.kafkacluster + " - " + marks.error().message);
    return std::nullopt;
  } else {
    core::DebugInfo("getlastoffsetchannel " + r.topic + " partition " + std::to_string(p) + " - " +
                    marks.error().message);
    core::Warn("Startconsumer consuming topic=" + r.topic + " on cluster=" + r.kafkacluster + ", " +
               Fmt("Partition=%d, Offset=%lld", p, static_cast<long long>(std::max<int64_t>(r.offset, 0))) +
               ".   Either topic does not exist or your offset does not exist");
    return std::nullopt;
  }
  // A high watermark at or below the low one means the partition holds no messages.
  const bool empty = o.newest <= o.oldest;
  // Offset -1 means the newest message. Any other negative offset (for example -2) gives no text
  // here, although consumelinux would treat it as the newest.
  const int64_t start = r.offset == -1 ? std::max<int64_t>(o.newest - 1, 0) : r.offset;
  if (start < 0) return std::nullopt;
  core::DebugInfo(Fmt("getconsumelinuxchanneldata Topic=%s,Partition=%d, Lastoffset=%lld, Rollingback=%d %s from "
                      "last offset, Rolledbackoffset=%lld",
                      r.topic.c_str(), p, static_cast<long long>(std::max<int64_t>(o.newest - 1, 0)), 0, "offsets",
                      static_cast<long long>(start)));
  core::DebugInfo("getconsumelinuxchanneldata Starting consumer data retrieval for Topic=" + r.topic +
                  ", Consumerid=" + r.consumerid);
  Consumelinuxmess rec;
  ReadOutcome out = consumelinux(rec, **reader, r, p, r.offset, o, empty);
  // A partition that yields no text adds nothing to the result.
  if (out.text.empty()) return std::nullopt;
  core::DebugInfo("getconsumelinuxchanneldata Success reading message(s) from topic=" + r.topic + " partition: " +
                  std::to_string(p) + " - " + std::to_string(out.text.size()) + " bytes read");
  return PartitionText{out.text, static_cast<int64_t>(out.text.size())};
}

}  // namespace

// Returns true once the read is finished. count_ counts every call, valid or not, and the ">>>"
// case depends on it.
bool Accumulator::OnMessage(std::string value) {
  ++count_;
  // An empty value ends the read without changing the stored text.
  if (value.empty()) {
    core::Warn("Startconsumer No data found in topic: " + topic + " on Cluster=" + cluster + ", " +
               Fmt("Partition=%d, Offset=%lld", partition, static_cast<long long>(start_offset)) +
               ".  Your data may be too old, or you are consuming too much data, or you have no data in the topic "
               "- produce more data asap");
    finished_ = true;
    return true;
  }
  std::string text = value;
  const bool ends_dash = value.size() >= 3 && EndsWith(value, "---");
  const bool ends_arrow = value.size() >= 3 && EndsWith(value, ">>>");
  // A "---" or ">>>" suffix marks the end of the read. The value without its three suffix
  // characters must be valid JSON, or the call returns false and changes nothing. After the read
  // has finished, no suffix changes the text. Otherwise "---" stores the text, and ">>>" stores it
  // only on the first call.
  if (ends_dash || ends_arrow) {
    const std::string base = value.substr(0, value.size() - 3);
    if (!nlohmann::json::accept(base)) {
      core::Warn("Startconsumer SKIPPING INVALID JSON in topic: " + topic + " on Cluster=" + cluster + ", " +
                 Fmt("Partition=%d, Offset=%lld", partition, static_cast<long long>(start_offset)) +
                 ".  INVALID JSON=" + value);
      return false;
    }
    if (ends_dash)
      text = finished_ ? std::string() : base;
    else
      text = finished_ || count_ != 1 ? std::string() : base;
    finished_ = true;
  }
  // The stored text is replaced, not appended, so only the last message taken is kept. It loses
  // its last character and gains a comma, so `{"a":1}` becomes `{"a":1,`.
  if (!text.empty()) {
    text.pop_back();
    text_ = text + ",";
  }
  return finished_;
}

// Opens a client from a private copy of the settings, for the same reason as ReadPartition, and
// asks for the trimmed topic's partition count.
core::Result<int> TopicPartitionCount(const ConsumeRequest& r) {
  BrokerSettings settings = r.settings;
  auto reader = KafkaPartitionReader::Open(getbrokerconfig(settings, r.enabletls), r.kafkacluster);
  if (!reader) return std::unexpected(reader.error());
  return (*reader)->PartitionCount(Trim(r.topic));
}

// The task is captured by reference and the index by value. If starting a thread throws, no more
// threads are started, but those already running are joined before returning, so the task and its
// captures are still alive while they run.
core::Result<void> RunEach(size_t count, const std::function<void(size_t)>& task, const ThreadStarter& start) {
  std::vector<std::thread> started;
  started.reserve(count);
  std::optional<std::string> failure;
  for (size_t i = 0; i < count; ++i) {
    try {
      started.push_back(start([&task, i] { task(i); }));
    } catch (const std::exception& e) {
      failure = "cannot start a reader for partition " + std::to_string(i) + ": " + e.what();
      break;
    }
  }
  for (auto& t : started)
    if (t.joinable()) t.join();
  if (failure) return core::Fail(*failure);
  return {};
}

ConsumeResult consumelinuxchannels(const ConsumeRequest& r, const ThreadStarter& start) {
  std::vector<int> parts;
  // An mpartition of -1 means every partition from 0 to numpartitions - 1.
  if (r.mpartition == -1) {
    for (int p = 0; p < r.numpartitions; ++p) parts.push_back(p);
  } else {
    parts.push_back(r.mpartition);
  }
  std::mutex mu;
  ConsumeResult out;
  // Indexed by position in parts, so out.parts follows partition order while out.text follows the
  // order in which partitions finish.
  std::vector<std::optional<PartitionText>> texts(parts.size());  // by partition
  auto started = RunEach(parts.size(), [&](size_t i) {
    const int p = parts[i];
    std::optional<PartitionText> t;
    // An exception in one partition is logged and ends only that partition's read.
    try {
      t = ReadPartition(r, p);
    } catch (const std::exception& e) {
      core::Err("getconsumelinuxchanneldata Topic=" + r.topic + " partition " + std::to_string(p) + " - " +
                e.what());
    }
    if (!t) return;
    std::lock_guard lock(mu);  // joined in the order the partitions finish
    out.text += t->text;
    out.bytes += t->bytes;
    texts[i] = std::move(t);
  }, start);
  for (auto& t : texts)
    if (t) out.parts.push_back(std::move(t->text));
  // A failure to start the threads is reported in error, and the texts of partitions already read
  // are kept.
  if (!started) {
    core::Err("getconsumelinuxchanneldata Topic=" + r.topic + " - " + started.error().message);
    out.error = started.error().message;
  }
  return out;
}

}  // namespace stream
