/*
 * Reads the JSON of the anomaly endpoints into plain maps. parseanomalyjson turns event data into
 * a map of field names to text values plus the events' key, and checkanomalymap splits those
 * fields by whether every value reads as a finite number. parsejsonpeers reads a peer-group
 * message back for the topics named in the test flags. Every JSON text, including arrays embedded
 * as strings, has its nesting checked against core::kMaxMessageNesting before it is parsed.
 * Parsing never throws: a malformed text becomes a discarded value and is treated as absent.
 */
#include "anomaly/event_data.hpp"

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/json_depth.hpp"
#include "core/limits.hpp"
#include "core/numparse.hpp"

namespace anomaly {
namespace {

using Json = nlohmann::json;

constexpr const char* kTooDeep = "event data nests deeper than a message may";

bool TooDeep(std::string_view text) { return core::JsonNesting(text) > core::kMaxMessageNesting; }

// A member that holds an array, or the JSON text of one (refused, before it is
// parsed, when it nests too deep).
core::Result<const Json*> ArrayOf(const Json& v, Json& scratch) {
  // Anything but an array or a string gives a null pointer, which callers treat as no array rather
  // than as an error.
  if (v.is_array()) return &v;
  if (!v.is_string()) return nullptr;
  const auto& text = v.get_ref<const std::string&>();
  // The text must at least hold its two brackets.
  if (text.size() < 2) return nullptr;
  if (TooDeep(text)) return core::Fail(kTooDeep);
  // Parsed into the caller's scratch, so the returned pointer is valid only while that scratch
  // lives; a parse failure yields a non-array and so a null pointer.
  scratch = Json::parse(text, nullptr, false);
  return scratch.is_array() ? &scratch : nullptr;
}

std::string AsText(const Json& v) {
  // Strings as they are, null as empty, anything else as its JSON text: 12 gives "12", true gives
  // "true".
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

core::Result<EventData> parseanomalyjson(std::string_view jsonBytes, std::string_view /*consumerid*/) {
  core::DebugInfo("parseanomalyjson");
  EventData out;
  if (TooDeep(jsonBytes)) return core::Fail(kTooDeep);
  const Json doc = Json::parse(jsonBytes, nullptr, false);
  // A text that is not a JSON object yields empty event data, not an error.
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
    // No keys dump as "[]", too short to trim, and a single non-string key such as 5 stays "[5]".
    out.key = keys.dump();
    if (out.key.size() >= 4 && out.key.starts_with("[\"")) out.key = out.key.substr(2, out.key.size() - 4);
  }

  for (const auto& row : *rows) {
    if (!row.is_object() || !row.contains("TrainingData")) continue;
    Json scratch;
    auto fields_or = ArrayOf(row["TrainingData"], scratch);
    if (!fields_or) return std::unexpected(fields_or.error());
    const Json* fields = *fields_or;
    if (!fields) continue;
    std::map<std::string, bool> seen_here;  // the first object of a name within one "TrainingData"
    for (const auto& f : *fields) {
      if (!f.is_object()) continue;
      auto name_it = f.find("Independentvariable");
      if (name_it == f.end()) continue;
      const std::string name = AsText(*name_it);
      // Counted before the repeat check, so repeats are included.
      ++out.names;
      // A repeat within the same "TrainingData" is skipped, but the same name in a later row
      // replaces the earlier values at the assignment below.
      if (seen_here[name]) continue;
      seen_here[name] = true;
      std::vector<std::string> values;
      if (auto v = f.find("Values"); v != f.end()) {
        Json vscratch;
        auto arr_or = ArrayOf(*v, vscratch);
        if (!arr_or) return std::unexpected(arr_or.error());
        if (const Json* arr = *arr_or) {
          for (const auto& x : *arr) values.push_back(AsText(x));
        } else if (!v->is_null()) {
          // A value that is neither an array nor array text, such as the number 5 or the text
          // "ab", becomes one value; null gives no values.
          values.push_back(AsText(*v));
        }
      }
      out.fields[name] = std::move(values);
    }
  }
  return out;
}

core::Result<PeerGroups> checkanomalymap(const TextFields& training) {
  PeerGroups out;
  for (const auto& [name, values] : training) {
    std::vector<double> numbers;
    numbers.reserve(values.size());
    bool text = false;
    const std::string* not_finite = nullptr;  // the first value that reads as a number beyond a double
    for (const auto& v : values) {
      if (auto x = core::ParseFiniteDecimal(v)) {
        numbers.push_back(*x);
        continue;
      }
      const auto cell = core::ParseDataCell(v);
      // A value that ParseDataCell refuses as NotFinite keeps the field numeric for now but is
      // remembered. Any other unreadable value makes the whole field text, which wins over an
      // earlier non-finite value.
      if (!cell && cell.error() == core::CellRefusal::NotFinite) {
        if (!not_finite) not_finite = &v;
        continue;
      }
      text = true;  // a text field: its values are compared as texts
      break;
    }
    if (text) {
      // A text field keeps all its original value strings, the numeric-looking ones included.
      out.text[name] = values;
      continue;
    }
    if (not_finite)
      return core::Fail("field " + name + " holds a value that is not a finite number: " + *not_finite);
    // A field with no values ends up numeric with an empty group.
    out.numeric[name] = std::move(numbers);
  }
  return out;
}

PeerGroups parsejsonpeers(std::string_view jsonBytes, const FlagsMap& flags) {
  core::DebugInfo("parsejsonpeers");
  PeerGroups out;
  // A text nesting too deep becomes a null document, so every member lookup below fails and every
  // topic's group stays empty.
  const Json doc = TooDeep(jsonBytes) ? Json() : Json::parse(jsonBytes, nullptr, false);
  auto member = [&](const char* streams, const std::string& topic) -> const Json* {
    if (!doc.is_object()) return nullptr;
    auto s = doc.find(streams);
    if (s == doc.end() || !s->is_object()) return nullptr;
    auto m = s->find(topic);
    return m != s->end() && m->is_array() ? &*m : nullptr;
  };
  for (const auto& [topic, list] : flags) {
    // The type word is compared without regard to case; topics of any other type are skipped.
    if (list.empty() || !peergroupanalysis::EqualFold(list[0], "numeric")) continue;
    // Using operator[] creates the group, so the topic is present even without a member.
    auto& group = out.numeric[topic];
    if (const Json* arr = member("numericstreams", topic))
      for (const auto& x : *arr) {
        // JSON numbers are taken directly; other elements are read as decimal text and skipped
        // when they do not parse.
        if (x.is_number()) group.push_back(x.get<double>());
        else if (auto v = core::ParseFiniteDecimal(AsText(x))) group.push_back(*v);
      }
  }
  for (const auto& [topic, list] : flags) {
    if (list.empty() || !peergroupanalysis::EqualFold(list[0], "string")) continue;
    auto& group = out.text[topic];
    // Every element is kept, as text through AsText.
    if (const Json* arr = member("stringstreams", topic))
      for (const auto& x : *arr) group.push_back(AsText(x));
  }
  return out;
}

core::Result<std::string> ReadQuotedFile(const std::string& path) {
  auto content = core::ReadRegularFile(path, core::limits().max_csv_bytes, "AVLO_MAXCSVBYTES");
  if (!content) return std::unexpected(content.error());
  // A string literal nests no level; anything deeper is no literal and is not parsed.
  if (TooDeep(*content)) return std::string();
  const Json literal = Json::parse(*content, nullptr, false);
  return literal.is_string() ? literal.get<std::string>() : std::string();
}

}  // namespace anomaly
