/*
 * Turns the newest training-data message of a broker topic, or for a numbered topic a quoted data
 * file, into a CSV file, runs the model search on it, and publishes the results back to the
 * broker. torvatraining first checks the request. ReadTrainingText then fetches the text,
 * WriteTrainingData hands it to parsejson (ReadVariables, then ColumnValues, then TrainingCsv),
 * torvastarttraining trains on the file, and PublishTraining sends the algorithm details and the
 * selected coefficients. The request record is shared along this path: ReadTrainingText rewrites
 * its consumefrom in file mode, and later log lines and replies use that value. Each step can end
 * the request with its own reply.
 */
#include "torva/torvatraining.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <tuple>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/json_depth.hpp"
#include "core/json_writer.hpp"
#include "core/limits.hpp"
#include "core/logfile.hpp"
#include "core/numparse.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "data/csv.hpp"
#include "search/training.hpp"
#include "stream/consumer.hpp"
#include "store/model_folder.hpp"
#include "stream/producer.hpp"

namespace torva {

namespace {

using nlohmann::json;

// Escapes text for use between JSON quotes. Every string field of the hand-built messages below
// goes through it.
std::string Esc(std::string_view s) { return core::JsonEscapedPlain(s); }

// Formats the current local time with strftime; the 64-byte buffer holds the short date and
// timestamp formats used in this file.
std::string LocalTime(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form fills a local tm, so concurrent requests do not share one static result.
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The text of a value inside the training data: numbers as JSON writes them,
// strings without their quotes.
std::string ValueText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Any other value takes its JSON text: 3.5 gives "3.5", true gives "true", null gives "null".
  return v.dump();
}

long long RowsOf(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) {
    // Out of range counts saturate, as the text form's do.
    const double d = v.get<double>();
    if (std::isnan(d)) return 0;
    // The bound rounds to 2^63 as a double, so every value too large for long long is caught here
    // before the cast, whose behaviour would otherwise be undefined; 1e30 gives the maximum.
    if (d >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  if (v.is_string()) return core::ParseCIntegerOr0(v.get_ref<const std::string&>());
  return 0;
}

// A double-quoted literal with backslash escapes (or a back-quoted raw one).
std::optional<std::string> Unquote(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  // Fewer than two characters cannot hold both delimiters.
  if (s.size() < 2) return std::nullopt;
  // The raw back-quoted form takes its body verbatim with no escapes, and an inner back-quote
  // refuses it.
  if (s.front() == '`' && s.back() == '`') {
    std::string_view body = s.substr(1, s.size() - 2);
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    return std::string(body);
  }
  // Anything else must be double-quoted. A refusal here makes ReadTrainingText use empty text,
  // which WriteTrainingData answers as data not retrieved.
  if (s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string_view body = s.substr(1, s.size() - 2);
  std::string out;
  auto put_utf8 = [&](unsigned long cp) { core::AppendUtf8(out, cp); };
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // An unescaped quote or a raw newline inside the body makes the literal malformed.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash at the very end has nothing to escape.
    if (++i >= body.size()) return std::nullopt;
    char e = body[i];
    // Reads exactly n hex digits after the escape letter and moves i onto the last one. Example:
    // body "\x41" with i=1 gives digits "41", i becomes 3, and the value is 0x41.
    auto hex = [&](size_t n) -> std::optional<unsigned long> {
      if (i + n >= body.size()) return std::nullopt;
      std::string digits(body.substr(i + 1, n));
      for (char d : digits)
        if (!std::isxdigit(static_cast<unsigned char>(d))) return std::nullopt;
      i += n;
      return std::strtoul(digits.c_str(), nullptr, 16);
    };
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        auto v = hex(2);
        if (!v) return std::nullopt;
        // A \x escape yields one raw byte, which need not be valid UTF-8 on its own.
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hex(e == 'u' ? 4 : 8);
        if (!v || *v > 0x10FFFF) return std::nullopt;
        put_utf8(*v);
        break;
      }
      default:
        // Octal takes exactly three digits starting at the escape character itself: "\101" gives
        // 65. Fewer than three remaining digits, or a value above 255 such as "\777" (511),
        // refuses the literal.
        if (e >= '0' && e <= '7' && i + 2 < body.size()) {
          std::string digits(body.substr(i, 3));
          for (char d : digits)
            if (d < '0' || d > '7') return std::nullopt;
          unsigned long v = std::strtoul(digits.c_str(), nullptr, 8);
          if (v > 255) return std::nullopt;
          out += static_cast<char>(v);
          // i already sits on the first digit, so two more are skipped here.
          i += 2;
          break;
        }
        // Any other escape letter refuses the whole literal.
        return std::nullopt;
    }
  }
  return out;
}

std::string MachineName() {
  char buf[256] = {};
  // One byte is held back so that the zeroed last byte still ends the string if the name is
  // truncated; a failed call gives an empty name.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The model search on the CSV file a message became.
core::Result<search::TrainingOutcome> torvastarttraining(const search::TrainingRequest& req) {
  core::Writeavlologs("TORVA initiated training");
  core::DebugInfo("torvastarttraining");
  // With deploy set, the deploy folder is made first. A folder that already exists is fine, and
  // any other failure is only logged, so training still runs.
  if (req.deploy == 1) {
    const std::string folder = store::DeployFolder(req.modelsfolder);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
      core::DebugInfo("torvastarttraining mkdir " + folder + ": " + std::strerror(errno));
  }
  return search::Train(req);
}

}  // namespace

// parsejson and ReadVariables fail with exactly this text on a nesting refusal, so comparing the
// message tells that case apart from a short-column refusal.
bool IsNestingRefusal(const core::Error& e) { return e.message == kNestingRefusal; }

namespace {

// The variables of a training message: the columns ("Date", then each variable's
// name in order), the variable objects and the row count the last one gave.
struct Variables {
  // Column 0 is always the date, so ColumnValues starts at 1 and its result k belongs to
  // columns[k+1].
  std::vector<std::string> columns{"Date"};
  // Points into the parsed document or into parsed, so these pointers are valid only while both
  // live.
  std::vector<const json*> vars;
  // Each variable that carries "rows" overwrites this, so the last one wins.
  long long rows = 0;
  std::string depvar;
  // A deque keeps earlier elements in place when new ones are pushed, which keeps the pointers in
  // vars valid; a vector could move them.
  std::deque<json> parsed;  // TrainingData given as the text of an array
};

// Input that is not an object with a RowsAlignedData array succeeds with nothing read. An object
// naming both variables adds the dependent name first, and a name given twice adds two columns.
core::Result<void> ReadVariables(const json& doc, Variables& out) {
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("RowsAlignedData") || !doc["RowsAlignedData"].is_array())
    return {};
  for (const json& el : doc["RowsAlignedData"]) {
    if (!el.is_object() || !el.contains("TrainingData")) continue;
    const json& td = el["TrainingData"];
    const json* arr = &td;
    if (td.is_string()) {
      const std::string& s = td.get_ref<const std::string&>();
      // A string shorter than two characters cannot hold an array, so it is skipped.
      if (s.size() < 2) continue;
      // The nesting is checked before the embedded text is parsed, so a deep text is refused
      // without being parsed.
      if (core::JsonNesting(s) > core::kMaxMessageNesting) {
        core::Err("parsejson - " + std::string(kNestingRefusal));
        return core::Fail(std::string(kNestingRefusal));
      }
      // Parsing without exceptions turns bad text into a discarded value, which the array check
      // below skips.
      out.parsed.push_back(json::parse(s, nullptr, false));
      arr = &out.parsed.back();
    }
    if (!arr->is_array()) continue;
    for (const json& v : *arr) {
      if (!v.is_object()) continue;
      if (v.contains("Dependentvariable")) {
        out.columns.push_back(ValueText(v["Dependentvariable"]));
        out.depvar = out.columns.back();
      }
      if (v.contains("Independentvariable")) out.columns.push_back(ValueText(v["Independentvariable"]));
      if (v.contains("rows")) out.rows = RowsOf(v["rows"]);
      out.vars.push_back(&v);
    }
  }
  return {};
}

// Each column's values: those of the first variable object that names it.
// Fails when a column has fewer values than the rows.
core::Result<std::vector<const json*>> ColumnValues(const Variables& v) {
  std::vector<const json*> values;
  for (size_t c = 1; c < v.columns.size(); ++c) {
    const json* found = nullptr;
    for (const json* var : v.vars) {
      auto named = [&](const char* k) { return var->contains(k) && ValueText((*var)[k]) == v.columns[c]; };
      if (named("Dependentvariable") || named("Independentvariable")) {
        found = var;
        break;
      }
    }
    // A column with no matching object or no Values array gets a null pointer and counts zero
    // values. That passes only when rows is at most zero, and TrainingCsv then reads no values.
    const json* vals = found && found->contains("Values") && (*found)["Values"].is_array() ? &(*found)["Values"] : nullptr;
    const long long have = vals ? static_cast<long long>(vals->size()) : 0;
    // Example: rows 5 and column x with 3 values fails with "column x has 3 values for 5 rows".
    if (have < v.rows) {
      std::string refusal = "AVLO training data: column " + v.columns[c] + " has " + std::to_string(have) +
                            " values for " + std::to_string(v.rows) + " rows";
      core::Err("parsejson - " + refusal);
      return core::Fail(std::move(refusal));
    }
    values.push_back(vals);
  }
  return values;
}

// The training file: the header, then each row dated today.
std::string TrainingCsv(const std::vector<std::string>& columns, const std::vector<const json*>& values,
                        long long rows) {
  std::string csv;
  // Each column name goes through CsvField. For example, Date, y and x give the header "Date,y,x".
  for (size_t c = 0; c < columns.size(); ++c) csv += (c ? "," : "") + data::base::CsvField(columns[c]);
  csv += "\n";
  // The date is taken once, so every row carries the same day.
  const std::string date = LocalTime("%m/%d/%Y");
  for (long long i = 0; i < rows; ++i) {
    csv += date;
    // Row i reads value i of each column; ColumnValues has checked that each column holds at least
    // rows values.
    for (const json* vals : values) csv += "," + data::base::CsvField(ValueText((*vals)[static_cast<size_t>(i)]));
    csv += "\n";
  }
  return csv;
}

}  // namespace

core::Result<ParsedTraining> parsejson(const std::string& jsonBytes, const std::string& consumerid,
                                       int topicid, const std::string& dirpath) {
  ParsedTraining out;
  // A folder that cannot be made shows when the file is written.
  std::ignore = core::CreateFolders(dirpath);
  std::ignore = core::CreateFolders("avlodata");
  out.path = store::StreamDataPath(dirpath, consumerid, topicid);
  core::DebugInfo("parsejson");

  // The whole message is checked for nesting before it is parsed.
  if (core::JsonNesting(jsonBytes) > core::kMaxMessageNesting) {
    core::Err("parsejson - " + std::string(kNestingRefusal));
    return core::Fail(std::string(kNestingRefusal));
  }
  // Text that is not JSON parses to a discarded value, from which ReadVariables reads nothing, so
  // the file gets only the "Date" header.
  const json doc = json::parse(jsonBytes, nullptr, false);
  Variables vars;
  if (auto read = ReadVariables(doc, vars); !read) return std::unexpected(read.error());
  out.depvar = vars.depvar;
  auto values = ColumnValues(vars);
  if (!values) return std::unexpected(values.error());
  // A row count with no variable to fill would only repeat the date, as many times as
  // the message asks (up to the largest integer): such a file gets its header alone.
  const long long rows = values->empty() ? 0 : vars.rows;
  const std::string csv = TrainingCsv(vars.columns, *values, rows);
  // A failed write is only logged; the result still carries the path.
  if (auto w = core::WriteFileAtomic(out.path, csv, 0666); !w) core::Err("parsejson - " + w.error().message);
  return out;
}

std::string AlgorithmDetails(const std::string& record_json, const TorvaTraining& t, const std::string& brokers,
                             const std::string& host_header, const std::string& machine, const std::string& kkey,
                             long long records) {
  std::string m = record_json;
  // Everything from the last closing brace onward is dropped so that the fields below extend the
  // record object.
  if (auto brace = m.rfind('}'); brace != std::string::npos) m.erase(brace);
  auto str = [&](const char* name, const std::string& v) { m += ",\"" + std::string(name) + "\":\"" + Esc(v) + "\""; };
  auto num = [&](const char* name, long long v) { m += ",\"" + std::string(name) + "\":" + std::to_string(v); };
  num("Topicid", t.topicid);
  str("ConsumeridFrom", t.consumerid);
  str("Producerid", t.producerid);
  str("ConsumingFrom", t.consumefrom);
  str("ProduceTo", t.produceto);
  str("Companyname", t.companyname);
  str("BrokerhostPort", brokers);
  num("Islogistic", t.islogistic);
  str("AVLOHOST", host_header);
  str("AVLOMACHINENAME", machine);
  num("Modelruns", t.modelruns);
  num("ModelSearchTuner", t.modelsearchtuner);
  num("TrainingData_Partition", t.partition);
  str("Transformtype", t.transformtype);
  str("Sendcoefto", t.sendcoefto);
  str("Coeftoprocess", t.coeftoprocess);
  str("Coefsubtopicnames", t.coefsubtopicnames);
  // BytesWritten is the length before it and the last three fields are appended, so it is smaller
  // than the finished message.
  const size_t written = m.size();
  num("BytesWritten", static_cast<long long>(written));
  str("kafkakey", kkey);
  num("Numberofmessages", records);
  m += "}";
  return m;
}

std::string CoefficientMessage(const std::string& coefficient, const std::string& sendcoefto, int topicid,
                               const std::string& subtopic, const std::string& kkey, const std::string& identifier,
                               const std::string& numrecords) {
  std::string m = "{\"hyperprediction\":\"" + Esc(coefficient) + "\"";
  // Topic id -999 means a stream topic: Topic is sendcoefto itself and no Maintopic is written.
  // Otherwise topicid 7 with sub-topic "a" gives "topicid7_a_preprocessed_AlgorithmParameter", and
  // Maintopic is sendcoefto.
  if (topicid != -999) m += ",\"Maintopic\":\"" + Esc(sendcoefto) + "\"";
  const std::string topic = topicid == -999 ? sendcoefto
                                            : "topicid" + std::to_string(topicid) + "_" + subtopic +
                                                  "_preprocessed_AlgorithmParameter";
  m += ",\"Topic\":\"" + Esc(topic) + "\"";
  m += ",\"Type\":\"External\"";
  m += ",\"TimeStamp\":\"" + LocalTime("%Y-%m-%d %H:%M:%S") + "\"";
  m += ",\"Unixtime\":" + std::to_string(UnixNanos());
  m += ",\"kafkakey\":\"" + Esc(kkey) + "\"";
  m += ",\"Preprocesstype\":\"" + Esc(subtopic) + "\"";
  for (const char* w : {"WindowStartTime", "WindowEndTime", "WindowStartUnixTime", "WindowEndUnixTime"})
    m += ",\"" + std::string(w) + "\":\"na\"";
  m += ",\"Conditions\":\"AlgorithmEstimation\"";
  m += ",\"Identifier\":\"" + Esc(identifier) + "\"";
  m += ",\"PreprocessIdentifier\":\"Coefficient\"";
  // A record count that is not a number still leaves a valid message.
  m += ",\"Numberofmessages\":" + std::to_string(core::ParseCIntegerOr0(numrecords)) + "}";
  return m;
}

std::vector<std::pair<std::string, std::string>> SelectCoefficients(const std::string& mainparams,
                                                                    const std::string& coeftoprocess,
                                                                    const std::string& coefsubtopicnames) {
  std::vector<std::pair<std::string, std::string>> out;
  // Any empty input selects nothing.
  if (coeftoprocess.empty() || mainparams.empty() || coefsubtopicnames.empty()) return out;
  const auto params = stream::SplitComma(mainparams);
  const auto positions = stream::SplitComma(coeftoprocess);
  const auto names = stream::SplitComma(coefsubtopicnames);
  // Each position is a zero-based index into the parameters, paired with the name at the same
  // place. Example: params "1.5,2.0,3.1", positions "2,0" and names "a,b" give (3.1,a) then
  // (1.5,b).
  for (size_t i = 0; i < positions.size(); ++i) {
    const long long p = core::ParseCIntegerOr0(positions[i]);
    // Negative or too-large positions, and positions with no name at their place, are skipped.
    if (p < 0 || p >= static_cast<long long>(params.size()) || i >= names.size()) continue;
    out.emplace_back(params[static_cast<size_t>(p)], names[i]);
  }
  return out;
}

core::Result<std::string> torvaproducealgo(const std::string& topic, const std::string& algofile,
                                           const std::string& kafkahostport, stream::BrokerSettings settings,
                                           int enabletls, int /*delay*/, const std::string& kkey) {
  core::DebugInfo("torvaproducealgo Writing to Kafka - " + topic);
  if (enabletls == 1) core::DebugInfo("torvaproducealgo SSL/TLS enabled");
  // Any enabletls other than 1 counts as off.
  stream::BrokerConfig config = stream::getbrokerconfig(settings, enabletls == 1 ? 1 : 0);
  auto produced = stream::Startproducer(stream::SplitComma(kafkahostport), std::move(config), topic, algofile, kkey);
  if (!produced) {
    core::Err("torvaproducealgo: " + produced.error().message);
    return std::unexpected(produced.error());
  }
  const stream::Produced& r = *produced;
  core::DebugInfo("torvaproducealgo Results produced to Topic=" + topic + ", Partition=" + r.partition +
                  ", Offset=" + r.offset);
  // The reply is the details message with its last character, the closing brace, replaced by the
  // Partition and Offset fields and a new brace. An empty message gives just the fields and the
  // brace.
  return algofile.substr(0, algofile.empty() ? 0 : algofile.size() - 1) + ",\"Partition\":" + r.partition +
         ",\"Offset\":" + r.offset + "}";
}

void torvaproducecoef(const std::string& mainparams, const std::string& sendcoefto, const std::string& coeftoprocess,
                      const std::string& coefsubtopicnames, int topicid, stream::BrokerSettings settings,
                      int enabletls, const std::string& mainidentifier, const std::string& /*maintopic*/,
                      const std::string& numrecordsbuf, const std::string& kafkahostport) {
  // With no target topic nothing is sent.
  if (sendcoefto.empty()) return;
  for (const auto& [coef, subtopic] : SelectCoefficients(mainparams, coeftoprocess, coefsubtopicnames)) {
    // Each coefficient gets its own random 30-character key and broker configuration.
    const std::string key = stream::GenerateRandomStringConsumer(30);
    const std::string msg =
        CoefficientMessage(coef, sendcoefto, topicid, subtopic, key, mainidentifier, numrecordsbuf);
    stream::BrokerConfig config = stream::getbrokerconfig(settings, enabletls);
    auto produced = stream::Startproducer(stream::SplitComma(kafkahostport), std::move(config), sendcoefto, msg, key);
    if (!produced) {
      core::Err("torvaproducecoef: " + produced.error().message);
      // The first failed send stops the remaining coefficients. The failure is only logged,
      // because the caller gets no result.
      return;
    }
    const stream::Produced& r = *produced;
    core::DebugInfo("torvaproducecoef Results produced to Topic=" + sendcoefto + ", Partition=" + r.partition +
                    ", Offset=" + r.offset);
    if (core::DebugEnabled()) core::ConsoleRaw(msg + "\n");
  }
}

namespace {

// The training data's text: the newest message of each partition of the topic,
// or the data file of a numbered topic (t.consumefrom then names the file).
// Otherwise the reply: a refusal, or none (the reason is on the console).
struct TrainingText {
  std::string text;
  std::vector<std::string> texts;  // the text of each partition that delivered one
  // The byte count the consumer reported; file reads leave it 0.
  long long bytes = 0;
};
using NoText = std::unexpected<std::optional<std::string>>;
std::expected<TrainingText, std::optional<std::string>> ReadTrainingText(TorvaTraining& t,
                                                                         const stream::BrokerSelection& sel,
                                                                         int enabletls, int topicid) {
  TrainingText out;
  // Topic id -999 reads the stream topic; any other id reads a file.
  if (topicid == -999) {
    if (auto refused = RefusePartitionCount(sel.log, "torvatraining", t.partition, t.numpartition))
      return NoText(std::move(refused));
    const std::vector<long long> parts = Partitions(t.partition, t.numpartition);
    if (parts.empty()) {
      stream::SendLogMessage(sel.log, core::Err("torvatraining AVLO Cannot not get partitions"));
      return NoText(std::nullopt);
    }
    if (core::DebugEnabled()) {
      core::Info("torvatraining AVLO will consume from partition(s):");
      std::string list = "[";
      for (size_t i = 0; i < parts.size(); ++i) list += (i ? " " : "") + std::to_string(parts[i]);
      core::ConsoleRaw(list + "]\n");
    }
    // numpartitions is the number of partitions resolved, not the requested numpartition.
    const TopicRead read{.topic = t.consumefrom,
                         .consumerid = t.consumerid,
                         .partition = t.partition,
                         .numpartitions = static_cast<int>(parts.size()),
                         .offset = t.offset};
    // The topic is checked before the read, and the read's result after it; either refusal becomes
    // the reply.
    if (auto refused = RefuseBeyondTopic(sel, "torvatraining", enabletls, read)) return NoText(std::move(refused));
    stream::ConsumeResult cres = ReadTopic(sel, "torvatraining", enabletls, topicid, read);
    if (auto refused = RefuseFailedRead(sel.log, "torvatraining", cres)) return NoText(std::move(refused));
    out.text = std::move(cres.text);
    out.texts = std::move(cres.parts);
    out.bytes = cres.bytes;
    return out;
  }
  // The file path must name this topic: topicid 12 needs "topicid12_" somewhere in the path.
  // Otherwise the request ends with no body.
  if (t.trainingdatafilepath.find("topicid" + std::to_string(topicid) + "_") == std::string::npos)
    return NoText(std::nullopt);
  auto content = TopicFile("torvatraining", sel.log, topicid, t.trainingdatafilepath,
                           core::ReadRegularFile(t.trainingdatafilepath, core::limits().max_csv_bytes,
                                                 "AVLO_MAXCSVBYTES"));
  if (!content) return NoText(std::nullopt);
  // The file must hold one quoted literal; text that Unquote refuses becomes empty and is answered
  // later as data not retrieved.
  out.text = Unquote(*content).value_or("");
  out.texts = {out.text};
  std::string path = t.trainingdatafilepath;
  // Backslashes become forward slashes, and consumefrom then names the file, so later log lines
  // and error replies show that path.
  for (char& c : path)
    if (c == '\\') c = '/';
  t.consumefrom = path;
  return out;
}

// The training data read, checked and written as the CSV file the search reads;
// or the reply that ends the request.
Step<ParsedTraining> WriteTrainingData(const TorvaTraining& t, const stream::BrokerSelection& sel,
                                       const TrainingText& read, int topicid) {
  const std::string& text = read.text;
  if (!text.empty())
    core::DebugInfo("torvatraining Success reading message(s) from: " + t.consumefrom + " - " +
                    std::to_string(read.bytes) + " bytes read from partition=" + std::to_string(t.partition));
  core::DebugInfo("torvatraining Here is the Training Dataset for Topicid=" + std::to_string(topicid) +
                  " Training Dataset=" + text);
  // Empty text gets the same broker-retrieval message in both modes.
  if (text.empty()) {
    const std::string e =
        "Could not retrieve data from Kafka - may want to increase your delay parameter or check if Kafka running";
    core::Err("torvatraining " + e);
    return EndWith(ErrorReply(e));
  }
  // The partition texts must yield one object text; otherwise the reply names consumefrom.
  auto object = LenientObject(read.texts);
  if (!object) {
    stream::SendLogMessage(sel.log, core::Err("torvatraining Cannot parse JSON"));
    return EndWith(ErrorReply("AVLO cannot parse the json in topic:" + t.consumefrom));
  }
  auto parsed = parsejson(*object, t.consumerid, topicid, t.trainingdatafilepathonly);
  // A nesting refusal gets the same reply as JSON that cannot be parsed, while other refusals,
  // such as a short column, reply with their own text.
  if (!parsed && IsNestingRefusal(parsed.error())) {
    stream::SendLogMessage(sel.log, core::Err("torvatraining Cannot parse JSON"));
    return EndWith(ErrorReply("AVLO cannot parse the json in topic:" + t.consumefrom));
  }
  if (!parsed) {
    stream::SendLogMessage(sel.log,
                           core::FormatConsoleLine(core::Level::Error, "torvatraining " + parsed.error().message));
    return EndWith(ErrorReply(parsed.error().message));
  }
  return std::move(*parsed);
}

// The model search's request for the CSV file the message became.
search::TrainingRequest RequestOf(const TorvaTraining& t, const ParsedTraining& parsed, int topicid,
                                  const stream::LogTarget& log) {
  const auto& cs = core::settings();
  // A non-zero islogistic selects classification. The tuner's percentage becomes a fraction: 80
  // gives 0.8, and torvatraining has already replaced values outside 0 to 100.
  return {.task = ToInt(t.islogistic) != 0 ? search::Task::Classification : search::Task::Regression,
          .filename = parsed.path,
          .depvar = parsed.depvar,
          .modelruns = ToInt(t.modelruns),
          .deploy = ToInt(t.deploy),
          .searchtuner = static_cast<double>(t.modelsearchtuner) / 100,
          .modelsfolder = t.trainingdatafilepathonly,
          .topicid = topicid,
          .identifier = t.identifier,
          .minaccuracy = t.minforecast,
          .formattype = t.transformtype,
          // The search's log lines go where the request's own do.
          .log = {.bootstrap = log.brokers,
                  .topic = log.topic,
                  .host = cs.AVLOHOST,
                  .port = cs.AVLOPORT,
                  .writer = [log](const std::string& line) { stream::SendLogMessage(log, line); }}};
}

// Sends the algorithm details (the reply) and the selected coefficients.
std::string PublishTraining(const TorvaTraining& t, const search::TrainingOutcome& r,
                            const stream::BrokerSelection& sel, const std::string& host_header, int enabletls,
                            int topicid) {
  const std::string& brokers = sel.brokers;
  // One random key is shared by the details message and its produce call.
  const std::string key = stream::GenerateRandomStringConsumer(30);
  const std::string algofile = AlgorithmDetails(r.json, t, brokers, host_header, MachineName(), key, r.rows);
  auto produced = torvaproducealgo(t.produceto, algofile, brokers, sel.settings, enabletls, ToInt(t.delay), key);
  // Coefficients are sent even when the details message failed, because that failure is checked
  // only afterwards.
  if (!t.sendcoefto.empty() && !t.coeftoprocess.empty())
    torvaproducecoef(r.params, t.sendcoefto, t.coeftoprocess, t.coefsubtopicnames, topicid, sel.settings,
                     enabletls, t.identifier, t.produceto, std::to_string(r.rows), brokers);
  // A failed details send replaces the reply with an error, whatever happened to the coefficients.
  if (!produced) {
    stream::SendLogMessage(sel.log, core::Err("torvatraining - " + produced.error().message));
    return ErrorReply("Cannot write to Kafka");
  }
  core::DebugInfo("torvatraining Algo file - " + *produced);
  stream::SendLogMessage(sel.log,
                         core::FormatConsoleLine(core::Level::Info, "torvatraining Algo file generated with name=" +
                                                                        r.algokey + " stored in AVLO models folder"));
  return *produced;
}

}  // namespace

// Keys and paths are checked before any broker work, then the training text is read, written as
// CSV, trained on and published. Each early return carries the reply of its step.
StreamReply torvatraining(TorvaTraining t, const std::string& host_header, const std::function<void()>& set_busy) {
  StreamReply reply;
  if (auto refused = RequireKeys("torvatraining", {{"produceto", t.produceto},
                                                  {"torvaconfigfile", t.torvaconfigfile},
                                                  {"companyname", t.companyname},
                                                  {"consumerid", t.consumerid},
                                                  {"producerid", t.producerid}})) {
    reply.body = std::move(refused);
    return reply;
  }
  // A tuner outside 0 to 100 falls back to 80; 150, for example, becomes 80.
  if (t.modelsearchtuner < 0 || t.modelsearchtuner > 100) t.modelsearchtuner = 80;
  if (t.trainingdatafilepathonly.empty()) t.trainingdatafilepathonly = store::kLocalModelsFolder;
  const int enabletls = ToInt(t.enabletls);
  const int topicid = ToInt(t.topicid);
  // consumerid names the training data file: it stays in its folder, inside the data root.
  if (auto refused = RefusePathName("torvatraining", "consumerid", t.consumerid)) {
    reply.body = std::move(refused);
    return reply;
  }
  // The check uses the same path parsejson will write, built from the folder and topic id.
  if (auto refused = RefuseOutsideDataRoot("torvatraining", "consumerid",
                                           store::StreamDataPath(t.trainingdatafilepathonly, t.consumerid, topicid))) {
    reply.body = std::move(refused);
    return reply;
  }

  stream::BrokerSelection sel = SelectRequestBroker("torvatraining", t);
  if (!sel.refusal.empty()) {
    // Any broker refusal answers with the invalid-certificates reply.
    reply.body = std::string(stream::kInvalidCertificatesReply);
    return reply;
  }
  // The server is marked busy only once validation and broker selection have passed.
  if (set_busy) set_busy();
  // An empty broker list is only logged, and the reply has no body.
  if (sel.brokers.empty()) {
    core::Err("torvatraining Invalid Kafka cluster: " + sel.brokers);
    return reply;
  }
  core::Info("torvatraining Reading from Kafka - " + t.consumefrom);

  auto read = ReadTrainingText(t, sel, enabletls, topicid);
  if (!read) {
    reply.body = std::move(read.error());
    return reply;
  }
  auto parsed = WriteTrainingData(t, sel, *read, topicid);
  // The training-data step's error is already a complete reply.
  if (!parsed) return std::move(parsed.error());
  const std::string started =
      topicid == -999 ? "torvatraining AVLO successfully initiated Model Training. Consuming from=" + t.consumefrom
                      : "torvatraining AVLO successfully initiated Model Training for Topicid=" + std::to_string(topicid);
  stream::SendLogMessage(sel.log, core::FormatConsoleLine(core::Level::Info, started));

  auto r = torvastarttraining(RequestOf(t, *parsed, topicid, sel.log));
  // A failed search is only logged, and the reply has no body.
  if (!r) {
    core::Err("torvatraining " + r.error().message);
    return reply;
  }
  reply.body = PublishTraining(t, *r, sel, host_header, enabletls, topicid);
  return reply;
}

}  // namespace torva
