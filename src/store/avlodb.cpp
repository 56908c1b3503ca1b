/*
 * Keeps training records and single named values in a key-value database file, with one bucket per
 * algorithm key or value name. Opendb is the shared path for most operations. It parses its
 * optional JSON argument, creates the file if it is missing, opens it read-write, and dispatches
 * on the mode. The modes store a record, list the buckets, read or write a single value, store the
 * Optimal answer, or read a record; the file is closed afterwards. GetRecord, PutRecord, Keys,
 * Get, Put and PutOptimal are named wrappers over those modes. ReadNamedValues and RecordFiles
 * open the file read-only for batch reads.
 */
#include "store/avlodb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "core/numparse.hpp"
#include "store/kv/db.hpp"
#include "store/records.hpp"

namespace store::avlodb {
namespace {

using core::TimeForm;

void DbError(const std::string& text) { core::Err("opendb avlodb - " + text, TimeForm::Short); }
void NoBucket() { core::Err("opendb no bucket", TimeForm::Short); }

// Use it only on a failed result: it rewraps the error so it can be returned as any other result
// type, and callers write DbError(...), Forward(r) so the comma operator logs first.
template <class T>
std::unexpected<core::Error> Forward(const core::Result<T>& r) {
  return std::unexpected(r.error());
}

}  // namespace

std::string AccuracyText(double v) { return core::FormatSingleE(v); }

namespace {

// A missing member, or one that is not a string, reads as empty, so a stored record always gets
// all ten keys.
std::string Text(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A new database file gets permission bits 0600: create it empty first, the
// store fills in the pages.
void CreateEmptyIfMissing(const std::string& dbname) {
  // O_EXCL makes this a no-op for an existing file; a failure here is ignored, and the open that
  // follows reports its own error.
  int fd = ::open(dbname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

core::Result<std::string> StoreRecord(kv::Db& db, const std::string& bkname, const nlohmann::json& doc) {
  double accuracy = 0;
  long long deployed = 0;
  // A missing or non-numeric accuracy stores 0, and Deployed must be an integer JSON number, so
  // 1.0 or "1" stores 0.
  if (auto it = doc.find("Forecastaccuracy"); it != doc.end() && it->is_number()) accuracy = it->get<double>();
  if (auto it = doc.find("Deployed"); it != doc.end() && it->is_number_integer()) deployed = it->get<long long>();
  const std::pair<const char*, std::string> fields[] = {
      {"Algokey", Text(doc, "Algokey")},
      {"Algo", Text(doc, "Algo")},
      {"DependentVariable", Text(doc, "DependentVariable")},
      {"Filename", Text(doc, "Filename")},
      {"TestResultsFile", Text(doc, "TestResultsFile")},
      {"Fieldnames", Text(doc, "Fieldnames")},
      {"Forecastaccuracy", AccuracyText(accuracy)},
      {"Deployed", std::to_string(deployed)},
      {"DeployedTo", Text(doc, "DeployedTo")},
      {"Created", Text(doc, "Created")},
  };
  // All ten keys in one transaction: a reader sees the old record or the new
  // one, never a mix.
  auto tx = db.Begin(true);
  // Any failed step logs and returns before Commit is reached.
  if (!tx) return DbError(tx.error().message), Forward(tx);
  auto bucket = (*tx)->Root().CreateBucketIfNotExists(bkname);
  if (!bucket) return DbError(bucket.error().message), Forward(bucket);
  for (const auto& [key, value] : fields) {
    if (auto put = (*bucket)->Put(key, value); !put) return DbError(put.error().message), Forward(put);
  }
  if (auto c = (*tx)->Commit(); !c) return DbError(c.error().message), Forward(c);
  return std::string();
}

core::Result<std::string> ListBuckets(kv::Db& db) {
  auto tx = db.Begin(false);
  if (!tx) return DbError(tx.error().message), Forward(tx);
  // For example, root buckets a and b give {"AVLOALGOKEYS":[{"key1":"a"},{"key2":"b"}]}; plain
  // root keys are skipped without taking a number.
  std::string out = "{\"AVLOALGOKEYS\":[";
  kv::Cursor cursor = (*tx)->Root().NewCursor();
  long long n = 0;
  // Each cursor step answers either a failure, an empty optional at the end, or the next item.
  for (auto item = cursor.First();; item = cursor.Next()) {
    if (!item) return DbError(item.error().message), Forward(item);
    if (!*item) break;
    if (!(*item)->is_bucket) continue;
    if (n > 0) out += ',';
    ++n;
    out += "{\"key" + std::to_string(n) + "\":";
    core::JsonQuote(out, (*item)->key);
    out += '}';
  }
  out += "]}";
  core::Info(out, TimeForm::Short);
  return out;
}

// A value of twenty asterisks, or any value containing eight asterisks in a row, counts as masked.
bool Masked(const std::string& value) {
  return value == std::string(20, '*') || value.find(std::string(8, '*')) != std::string::npos;
}

// A missing bucket answers an empty optional, while a bucket lacking the key named like itself
// answers empty text, so callers can tell the two cases apart.
core::Result<std::optional<std::string>> ReadSingle(kv::Db& db, const std::string& bkname) {
  auto tx = db.Begin(false);
  if (!tx) return DbError(tx.error().message), Forward(tx);
  auto bucket = (*tx)->Root().GetBucket(bkname);
  if (!bucket) return DbError(bucket.error().message), Forward(bucket);
  if (*bucket == nullptr) return std::optional<std::string>();
  auto value = (*bucket)->Get(bkname);
  if (!value) return DbError(value.error().message), Forward(value);
  return std::optional<std::string>(value->has_value() ? std::string(**value) : std::string());
}

core::Result<void> PutOne(kv::Db& db, const std::string& bkname, std::string_view key, std::string_view value) {
  auto tx = db.Begin(true);
  if (!tx) return DbError(tx.error().message), Forward(tx);
  auto bucket = (*tx)->Root().CreateBucketIfNotExists(bkname);
  if (!bucket) return DbError(bucket.error().message), Forward(bucket);
  if (auto put = (*bucket)->Put(key, value); !put) return DbError(put.error().message), Forward(put);
  if (auto c = (*tx)->Commit(); !c) return DbError(c.error().message), Forward(c);
  return {};
}

// Without a JSON object this is a read: it answers the stored value, or empty text and a no-bucket
// line when no bucket exists. With an object it writes doc's Value under the name, except when a
// value exists and the new one is masked; then the stored value is answered unchanged.
core::Result<std::string> SingleValue(kv::Db& db, const std::string& bkname, const nlohmann::json& doc) {
  auto stored = ReadSingle(db, bkname);
  if (!stored) return Forward(stored);
  if (!doc.is_object()) {
    if (!stored->has_value()) {
      NoBucket();
      return std::string();
    }
    return **stored;
  }
  const std::string value = Text(doc, "Value");
  // For example, with "abc" stored and Value "********", the call answers "abc" without writing;
  // with nothing stored, the asterisks are written.
  if (stored->has_value() && Masked(value)) return **stored;
  if (auto put = PutOne(db, bkname, bkname, value); !put) return Forward(put);
  return value;
}

// An existing but empty bucket answers empty text like a missing one, though only the missing one
// prints the no-bucket line.
core::Result<std::string> ReadRecord(kv::Db& db, const std::string& bkname) {
  auto tx = db.Begin(false);
  if (!tx) return DbError(tx.error().message), Forward(tx);
  auto bucket = (*tx)->Root().GetBucket(bkname);
  if (!bucket) return DbError(bucket.error().message), Forward(bucket);
  if (*bucket == nullptr) {
    NoBucket();
    return std::string();
  }
  store::Traininggb r;
  r.Shape = store::RecordShape::Database;
  bool any = false;
  kv::Cursor cursor = (*bucket)->NewCursor();
  for (auto item = cursor.First();; item = cursor.Next()) {
    if (!item) return DbError(item.error().message), Forward(item);
    if (!*item) break;
    any = true;
    // Nested buckets make any true but fill no field; keys other than the ten known ones are
    // ignored.
    const auto& [key, value, is_bucket] = **item;
    if (is_bucket) continue;
    if (key == "Algokey") r.Algokey = value;
    else if (key == "Algo") r.Algo = value;
    else if (key == "DependentVariable") r.DependentVariable = value;
    else if (key == "Filename") r.Filename = value;
    else if (key == "Fieldnames") r.Fieldnames = value;
    else if (key == "TestResultsFile") r.TestResultsFile = value;
    else if (key == "DeployedTo") r.DeployedTo = value;
    else if (key == "Created") r.Created = value;
    else if (key == "Forecastaccuracy") r.Forecastaccuracy = core::ParseLeadingOr0(value);
    else if (key == "Deployed") r.Deployed = core::ParseWholeInteger(value).value_or(0);
  }
  return any ? store::ToJson(r) : std::string();
}

}  // namespace

core::Result<std::map<std::string, std::string>> ReadNamedValues(const std::string& dbname,
                                                                 const std::vector<std::string>& names,
                                                                 std::chrono::milliseconds lock_wait) {
  auto db = kv::Db::Open(dbname, kv::OpenMode::kReadOnly, lock_wait);
  core::Info("opendb avlodb", TimeForm::Short);
  if (!db) return DbError(db.error().message), Forward(db);
  std::map<std::string, std::string> out;
  // A missing bucket or key maps to empty text, and the first read failure ends the whole call
  // without answering a partial map.
  for (const std::string& name : names) {
    auto stored = ReadSingle(**db, name);
    if (!stored) return Forward(stored);
    out[name] = stored->value_or(std::string());
  }
  return out;
}

core::Result<std::vector<std::pair<std::string, std::string>>> RecordFiles(const std::string& dbname,
                                                                          std::chrono::milliseconds lock_wait) {
  std::vector<std::pair<std::string, std::string>> out;
  struct stat st {};
  // A file that does not exist answers an empty list, without being created or opened.
  if (::stat(dbname.c_str(), &st) != 0) return out;
  auto db = kv::Db::Open(dbname, kv::OpenMode::kReadOnly, lock_wait);
  if (!db) return Forward(db);
  auto tx = (*db)->Begin(false);
  if (!tx) return Forward(tx);
  // Bucket names are gathered in a first pass, then each bucket's TestResultsFile is read within
  // the same read transaction; buckets without that key are left out.
  std::vector<std::string> names;
  kv::Cursor cursor = (*tx)->Root().NewCursor();
  for (auto item = cursor.First();; item = cursor.Next()) {
    if (!item) return Forward(item);
    if (!*item) break;
    if ((*item)->is_bucket) names.emplace_back((*item)->key);
  }
  for (std::string& name : names) {
    auto bucket = (*tx)->Root().GetBucket(name);
    if (!bucket) return Forward(bucket);
    if (*bucket == nullptr) continue;
    auto file = (*bucket)->Get("TestResultsFile");
    if (!file) return Forward(file);
    if (file->has_value()) out.emplace_back(std::move(name), std::string(**file));
  }
  return out;
}

core::Result<std::string> Opendb(const std::string& dbname, const std::string& bkname, int mode,
                                 std::string_view alginfo) {
  // The parse runs with exceptions off, so empty, malformed or non-object text all become null,
  // which SingleValue treats as a read and StoreRecord as an empty record.
  nlohmann::json doc = nlohmann::json::parse(alginfo, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) doc = nullptr;

  // The file is created before the read-write open in every mode, reads and listings included.
  CreateEmptyIfMissing(dbname);
  auto db = kv::Db::Open(dbname, kv::OpenMode::kReadWrite);
  core::Info("opendb avlodb", TimeForm::Short);
  if (!db) return DbError(db.error().message), Forward(db);

  core::Result<std::string> out;
  switch (mode) {
    case 1:
      out = StoreRecord(**db, bkname, doc.is_object() ? doc : nlohmann::json::object());
      break;
    case 4:
      out = ListBuckets(**db);
      break;
    case 30:
      out = SingleValue(**db, bkname, doc);
      break;
    case 41:
      // Stores alginfo exactly as given, not the parsed doc, under the key Optimal in the
      // algorithm key's bucket.
      if (auto put = PutOne(**db, bkname, "Optimal", alginfo); !put) {
        out = Forward(put);
      } else {
        out = std::string();
      }
      break;
    // Any mode not listed above, 0 included, reads the record.
    default:
      out = ReadRecord(**db, bkname);
      break;
  }
  (*db)->Close();
  return out;
}

namespace {

// These are the values Opendb's switch dispatches on; kRead stands for the default branch.
enum Mode : int { kRead = 0, kStoreRecord = 1, kListBuckets = 4, kSingleValue = 30, kOptimal = 41 };

// Drops the text of a success and keeps only the error.
core::Result<void> Done(const core::Result<std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

core::Result<std::string> GetRecord(const std::string& dbname, const std::string& algokey) {
  return Opendb(dbname, algokey, kRead, "");
}

core::Result<void> PutRecord(const std::string& dbname, const std::string& algokey, std::string_view record_json) {
  return Done(Opendb(dbname, algokey, kStoreRecord, record_json));
}

core::Result<std::string> Keys(const std::string& dbname) { return Opendb(dbname, "", kListBuckets, ""); }

// Empty text parses to null, so mode 30 reads instead of writing.
core::Result<std::string> Get(const std::string& dbname, const std::string& name) {
  return Opendb(dbname, name, kSingleValue, "");
}

// Only Value is read from the document; the bucket and its key both come from name.
core::Result<std::string> Put(const std::string& dbname, const std::string& name, const std::string& value) {
  const nlohmann::json doc = {{"Key", name}, {"Value", value}};
  return Opendb(dbname, name, kSingleValue, doc.dump());
}

core::Result<void> PutOptimal(const std::string& dbname, const std::string& algokey, std::string_view answer) {
  return Done(Opendb(dbname, algokey, kOptimal, answer));
}

}  // namespace store::avlodb
