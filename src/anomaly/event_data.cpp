#include "anomaly/event_data.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "core/numparse.hpp"

namespace anomaly {
namespace {

using Json = nlohmann::json;

// A member that holds an array, or the JSON text of one.
const Json* ArrayOf(const Json& v, Json& scratch) {
  if (v.is_array()) return &v;
  if (!v.is_string()) return nullptr;
  const auto& text = v.get_ref<const std::string&>();
  // The text must at least hold its two brackets.
  if (text.size() < 2) return nullptr;
  scratch = Json::parse(text, nullptr, false);
  return scratch.is_array() ? &scratch : nullptr;
}

std::string AsText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

}  // namespace

std::string SlashPath(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string CloseObject(std::string text) {
  if (!text.empty()) text.back() = '}';
  return text;
}

EventData parseanomalyjson(std::string_view jsonBytes, std::string_view /*consumerid*/) {
  core::DebugInfo("parseanomalyjson");
  EventData out;
  const Json doc = Json::parse(jsonBytes, nullptr, false);
  if (!doc.is_object()) return out;
  auto rows = doc.find("RowsAlignedData");
  if (rows == doc.end() || !rows->is_array()) return out;

  Json keys = Json::array();
  for (const auto& row : *rows)
    if (row.is_object() && row.contains("Kafkakey")) keys.push_back(row["Kafkakey"]);
  // A single key comes out bare and unescaped: ["k"] -> k. Several keep the inside
  // of their array text: ["k1","k2"] -> k1","k2.
  if (keys.size() == 1 && keys[0].is_string()) {
    out.key = keys[0].get<std::string>();
  } else {
    out.key = keys.dump();
    if (out.key.size() >= 4 && out.key.starts_with("[\"")) out.key = out.key.substr(2, out.key.size() - 4);
  }

  for (const auto& row : *rows) {
    if (!row.is_object() || !row.contains("TrainingData")) continue;
    Json scratch;
    const Json* fields = ArrayOf(row["TrainingData"], scratch);
    if (!fields) continue;
    std::map<std::string, bool> seen_here;  // the first object of a name within one "TrainingData"
    for (const auto& f : *fields) {
      if (!f.is_object()) continue;
      auto name_it = f.find("Independentvariable");
      if (name_it == f.end()) continue;
      const std::string name = AsText(*name_it);
      ++out.names;
      if (seen_here[name]) continue;
      seen_here[name] = true;
      std::vector<std::string> values;
      if (auto v = f.find("Values"); v != f.end()) {
        Json vscratch;
        if (const Json* arr = ArrayOf(*v, vscratch)) {
          for (const auto& x : *arr) values.push_back(AsText(x));
        } else if (!v->is_null()) {
          values.push_back(AsText(*v));
        }
      }
      out.fields[name] = std::move(values);
    }
  }
  return out;
}

PeerGroups checkanomalymap(const TextFields& training) {
  PeerGroups out;
  for (const auto& [name, values] : training) {
    std::vector<double> numbers;
    numbers.reserve(values.size());
    bool numeric = true;
    for (const auto& v : values) {
      auto x = core::ParseFiniteDecimal(v);
      if (!x) {
        numeric = false;
        break;
      }
      numbers.push_back(*x);
    }
    if (numeric) out.numeric[name] = std::move(numbers);
    else out.text[name] = values;
  }
  return out;
}

PeerGroups parsejsonpeers(std::string_view jsonBytes, const FlagsMap& flags) {
  core::DebugInfo("parsejsonpeers");
  PeerGroups out;
  const Json doc = Json::parse(jsonBytes, nullptr, false);
  auto member = [&](const char* streams, const std::string& topic) -> const Json* {
    if (!doc.is_object()) return nullptr;
    auto s = doc.find(streams);
    if (s == doc.end() || !s->is_object()) return nullptr;
    auto m = s->find(topic);
    return m != s->end() && m->is_array() ? &*m : nullptr;
  };
  for (const auto& [topic, list] : flags) {
    if (list.empty() || !peergroupanalysis::EqualFold(list[0], "numeric")) continue;
    auto& group = out.numeric[topic];
    if (const Json* arr = member("numericstreams", topic))
      for (const auto& x : *arr) {
        if (x.is_number()) group.push_back(x.get<double>());
        else if (auto v = core::ParseFiniteDecimal(AsText(x))) group.push_back(*v);
      }
  }
  for (const auto& [topic, list] : flags) {
    if (list.empty() || !peergroupanalysis::EqualFold(list[0], "string")) continue;
    auto& group = out.text[topic];
    if (const Json* arr = member("stringstreams", topic))
      for (const auto& x : *arr) group.push_back(AsText(x));
  }
  return out;
}

core::Result<std::string> ReadQuotedFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return core::Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const Json literal = Json::parse(content, nullptr, false);
  return literal.is_string() ? literal.get<std::string>() : std::string();
}

}  // namespace anomaly
