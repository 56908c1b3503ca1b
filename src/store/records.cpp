/*
 * Turns algorithm records into JSON text and moves info files between disk, per-file caches and
 * the key database. Writers go through WriteInfoFile, which leaves either "_.info" or, on failure,
 * "_.infow"; each reader here first calls PromoteInfoFallback, so a leftover "_.infow" replaces
 * "_.info" before anything is read. Readinfoalgohyper serves predictions from two caches keyed by
 * path, while readinfoalgo reads the default models folder directly and stores the raw text in the
 * key database under the record's Algokey. Each public entry checks SafeAlgokey before a path is
 * used.
 */
#include "store/records.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/file_cache.hpp"
#include "core/json_writer.hpp"
#include "store/avlodb.hpp"
#include "store/model_folder.hpp"

namespace store {

std::string ToJson(const Traininggb& r) {
  // Member order depends on the shape: a classifier writes Forecastaccuracy before
  // DependentVariable, and the database shape stops after Created, giving ten members.
  const bool classifier = r.Shape == RecordShape::Classifier;
  core::JsonWriter w(" ");
  w.BeginObject().Member("Algokey", r.Algokey).Member("Algo", r.Algo);
  if (classifier)
    w.MemberNumber("Forecastaccuracy", r.Forecastaccuracy).Member("DependentVariable", r.DependentVariable);
  else
    w.Member("DependentVariable", r.DependentVariable).MemberNumber("Forecastaccuracy", r.Forecastaccuracy);
  w.Member("Filename", r.Filename)
      .Member("Fieldnames", r.Fieldnames)
      .Member("TestResultsFile", r.TestResultsFile)
      .MemberInt("Deployed", r.Deployed)
      .Member("DeployedTo", r.DeployedTo)
      .Member("Created", r.Created);
  // Only regression and classifier records carry the model-folder members; YMean and YStd belong
  // to regression alone.
  if (r.Shape != RecordShape::Database) {
    w.Member("Fullpathtomodels", r.Fullpathtomodels);
    if (!classifier) w.MemberNumber("YMean", r.YMean).MemberNumber("YStd", r.YStd);
    w.Member("Identifier", r.Identifier)
        .MemberNumber("AccuracyThreshold", r.AccuracyThreshold)
        .Member("Minmax", r.Minmax)
        .Member("MachineLearningAlgorithm", r.MachineLearningAlgorithm)
        .Member("ParameterEstimates", r.ParameterEstimates)
        .MemberInt("HasConstantTerm", r.HasConstantTerm);
  }
  w.EndObject();
  return w.take();
}

namespace {

namespace fs = std::filesystem;
using core::TimeForm;

constexpr const char* kKeyOutsideFolder = "algorithm key is not a file name inside the models folder";

// A member of the parsed info file as text; an error names what was wrong.
core::Result<std::string> TextMember(const nlohmann::json& doc, const char* name) {
  // A document that is not an object gets the same message as a missing member, so callers see one
  // text for both.
  if (!doc.is_object()) return core::Fail("Key path not found");
  auto it = doc.find(name);
  if (it == doc.end()) return core::Fail("Key path not found");
  if (!it->is_string()) return core::Fail("Value is not a string");
  return it->get<std::string>();
}

std::string TextOrEmpty(const nlohmann::json& doc, const char* name) {
  auto v = TextMember(doc, name);
  return v ? *v : std::string();
}

}  // namespace

bool SafeAlgokey(std::string_view algokey) {
  if (algokey.empty() || algokey == "." || algokey == "..") return false;
  // The explicit length of three keeps the NUL byte in the set, so keys holding "/", "\" or NUL
  // are refused; a key such as "a.b" or "..." passes.
  return algokey.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

core::Result<std::string> WriteInfoFile(const std::string& folder, const std::string& algokey,
                                        std::string_view json) {
  if (!SafeAlgokey(algokey)) return core::Fail(std::string(kKeyOutsideFolder) + ": " + algokey);
  const std::string info = InfoPath(folder, algokey);
  const std::string fallback = InfoFallbackPath(folder, algokey);
  // When the main write fails its error is dropped; only the fallback's error can reach the
  // caller.
  if (core::WriteFileAtomic(info, json, 0644)) {
    // A fallback left by an earlier failed write would be promoted over this
    // fresh record by the next reader: drop it.
    std::error_code ec;
    fs::remove(fallback, ec);
    return info;
  }
  if (auto w = core::WriteFileAtomic(fallback, json, 0644); !w) return std::unexpected(w.error());
  return fallback;
}

void PromoteInfoFallback(const std::string& folder, const std::string& algokey) {
  if (!SafeAlgokey(algokey)) return;
  const std::string fallback = InfoFallbackPath(folder, algokey);
  const std::string info = InfoPath(folder, algokey);
  // Asked on every prediction: a plain stat, no path object.
  struct stat st {};
  // A failing stat is taken as no fallback to promote, whatever the reason.
  if (::stat(fallback.c_str(), &st) != 0) return;
  std::error_code ec;
  // rename replaces the old "_.info" in one step, so a reader never finds
  // neither file.
  fs::rename(fallback, info, ec);
  // Another reader may have promoted it first.
  if (ec && ec != std::errc::no_such_file_or_directory)
    core::Err("Cannot rename " + fallback + " to " + info + " - " + ec.message());
}

namespace {

// What a prediction needs of an info file, parsed once per file version.
struct InfoRecord {
  // Kept as a result instead of failing the whole parse, so a record without a text Algo is still
  // cached and its error is answered on every lookup.
  core::Result<std::string> algo;
  std::string dependent_variable;
  std::string filename;
  std::string fieldnames;
  std::string minmax;
};

InfoRecord ParseInfoRecord(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  // Invalid JSON still yields a record: its algo carries the error and the other members are
  // empty.
  if (doc.is_discarded()) return InfoRecord{core::Fail("info file is not valid JSON"), {}, {}, {}, {}};
  return InfoRecord{TextMember(doc, "Algo"), TextOrEmpty(doc, "DependentVariable"), TextOrEmpty(doc, "Filename"),
                    TextOrEmpty(doc, "Fieldnames"), TextOrEmpty(doc, "Minmax")};
}

// Predictions read the same few files again and again: they are read again
// only when a file changed (see core::FileCache).
core::FileCache<InfoRecord>& InfoRecords() {
  static core::FileCache<InfoRecord> cache;
  return cache;
}

core::FileCache<std::string>& SmallFiles() {
  static core::FileCache<std::string> cache(1024);
  return cache;
}

}  // namespace

core::Result<InfoAlgoHyper> Readinfoalgohyper(const std::string& algokey, long long /*deploy*/, long long topicid,
                                              const std::string& fullpathtomodels, const std::string& islogistic) {
  if (fullpathtomodels.empty()) {
    core::Err("readinfoalgohyper Root path is empty for Topicid=" + std::to_string(topicid) + " PKEY=" + algokey,
              TimeForm::Short);
    return core::Fail("Path to models is empty");
  }
  core::Info("readinfoalgohyper Root path=" + fullpathtomodels, TimeForm::Short);
  if (!SafeAlgokey(algokey)) {
    const std::string e = std::string(kKeyOutsideFolder) + ": " + algokey;
    core::Err("readinfoalgohyper - " + e, TimeForm::Short);
    return core::Fail(e);
  }
  // Promotion runs before any read so the lookups below see the newest record.
  PromoteInfoFallback(fullpathtomodels, algokey);

  InfoAlgoHyper out;
  // Only the exact text "0" reads the statistics; "" or "false" leave ymean and ystd empty.
  if (islogistic == "0") {
    auto ymean = SmallFiles().Get(store::YMeanPath(fullpathtomodels, algokey), core::ReadFile);
    if (!ymean) {
      core::Err("readinfoalgohyper - Cannot open y mean file:" + ymean.error().message, TimeForm::Short);
      return std::unexpected(ymean.error());
    }
    auto ystd = SmallFiles().Get(store::YStdPath(fullpathtomodels, algokey), core::ReadFile);
    if (!ystd) {
      core::Err("readinfoalgohyper - Cannot open y std file:" + ystd.error().message, TimeForm::Short);
      return std::unexpected(ystd.error());
    }
    // Each Get answers a result holding a handle to the cached text, hence the double dereference.
    out.ymean = **ymean;
    out.ystd = **ystd;
  }
  // The loader fails only when the file cannot be read; a parse failure is kept inside the cached
  // record and checked at rec.algo.
  auto info = InfoRecords().Get(InfoPath(fullpathtomodels, algokey), [](const std::string& path) {
    auto text = core::ReadFile(path);
    if (!text) return core::Result<InfoRecord>(std::unexpected(text.error()));
    return core::Result<InfoRecord>(ParseInfoRecord(*text));
  });
  if (!info) {
    core::Err("readinfoalgohyper - " + info.error().message, TimeForm::Short);
    return std::unexpected(info.error());
  }
  const InfoRecord& rec = **info;
  // The other members default to empty text when absent or not strings, so only Algo can fail
  // here.
  if (!rec.algo) {
    core::Err("readinfoalgohyper Algo not found- " + rec.algo.error().message, TimeForm::Short);
    return std::unexpected(rec.algo.error());
  }
  out.algo = *rec.algo;
  out.dependent_variable = rec.dependent_variable;
  out.filename = rec.filename;
  out.fieldnames = rec.fieldnames;
  out.minmax = rec.minmax;
  return out;
}

core::Result<void> readinfoalgo(const std::string& algokey, long long /*usedeploy*/) {
  core::DebugInfo("readinfoalgo");
  // Unlike Readinfoalgohyper, the folder is always the default models folder under the working
  // directory.
  const std::string models = store::DefaultModelsFolder();
  const std::string path = InfoPath(models, algokey);
  // path is built before the key check only to name it in the message; nothing is read for an
  // unsafe key.
  if (!SafeAlgokey(algokey)) {
    const std::string e = std::string(kKeyOutsideFolder) + ": " + algokey;
    core::Err("readinfoalgo Cannot read file - " + path + " - " + e);
    return core::Fail(e);
  }
  PromoteInfoFallback(models, algokey);
  auto text = core::ReadFile(path);
  if (!text) {
    core::Err("readinfoalgo Cannot read file - " + path + " - " + text.error().message);
    return std::unexpected(text.error());
  }

  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  struct Required {
    const char* member;
    const char* line;
  };
  // Checked in this order; the first member missing or not a string prints its line and the
  // function returns success, leaving the database untouched.
  static constexpr Required kRequired[] = {
      {"Algokey", "movetodeploy Key not found - "},
      {"Algo", "movetodeploy Algo`Key not found - "},
      {"DependentVariable", "movetodeploy Dependent variable not found - "},
      {"Filename", "movetodeploy Filename variable not found - "},
  };
  std::string bucket;
  for (const auto& r : kRequired) {
    auto v = doc.is_discarded() ? core::Result<std::string>(core::Fail("info file is not valid JSON"))
                                : TextMember(doc, r.member);
    if (!v) {
      core::Err(std::string(r.line) + v.error().message);
      return {};
    }
    // The Algokey value names the database bucket; an empty Algokey leaves bucket empty and the
    // record is not stored.
    if (bucket.empty() && std::string_view(r.member) == "Algokey") bucket = *v;
  }
  // The record must carry its accuracy; anything else that cannot be stored
  // leaves the database as it was.
  auto acc = doc.find("Forecastaccuracy");
  // The raw file text, not a re-serialized document, is stored; a failed PutRecord is only
  // reported, and the function still returns success.
  if (acc == doc.end() || !acc->is_number() || bucket.empty() ||
      !store::avlodb::PutRecord(store::avlodb::kDbFile, bucket, *text)) {
    core::Err("readinfoalgo There was an error reading the algorithm");
  }
  return {};
}

}  // namespace store
