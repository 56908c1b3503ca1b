#include "store/catalog.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/json_depth.hpp"
#include "core/numparse.hpp"
#include "core/text.hpp"
#include "store/avlodb.hpp"
#include "store/model_folder.hpp"
#include "store/records.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInfoSuffix = "_.info";
constexpr std::string_view kFallbackSuffix = "_.infow";

// How long a listing waits for a training that is storing its record.
constexpr std::chrono::milliseconds kDbWait{500};

// The folders other than `folder` where the key database's records say their
// trainings wrote (the folder of each predictions file), by key.
std::map<std::string, std::string> OtherFolders(const std::string& folder, const std::string& dbname) {
  std::map<std::string, std::string> out;
  auto files = avlodb::RecordFiles(dbname, kDbWait);
  if (!files) return out;
  for (const auto& [key, file] : *files) {
    if (!SafeAlgokey(key)) continue;
    const fs::path path(file);
    if (path.filename() != key + "_predictions.csv") continue;
    const fs::path other = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    if (fs::equivalent(other, folder, ec) || ec) continue;  // the same folder, or a folder that is gone
    out.emplace(key, other.string());
  }
  return out;
}

std::string Text(const nlohmann::json& doc, const char* name) {
  auto it = doc.find(name);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<CatalogInput> CatalogInputs(std::string_view fieldnames, std::string_view minmax) {
  std::vector<CatalogInput> inputs;
  auto names = core::Split(fieldnames, ',');
  auto ranges = core::Split(minmax, ',');
  // The first field name is the row label (a date, say): not an input.
  for (size_t i = 1; i < names.size(); ++i) {
    CatalogInput in{std::string(names[i]), std::nullopt, std::nullopt};
    // Ranges are given only when there is exactly one per input.
    if (ranges.size() + 1 == names.size()) {
      auto parts = core::Split(ranges[i - 1], ':');
      if (parts.size() == 2) {
        in.min = core::ParseFiniteDecimal(parts[0]);
        in.max = core::ParseFiniteDecimal(parts[1]);
      }
    }
    inputs.push_back(std::move(in));
  }
  return inputs;
}

core::Result<CatalogEntry> ParseCatalogEntry(std::string_view json) {
  if (core::JsonNesting(json) > core::kMaxStoredNesting) return core::Fail("record nested too deeply");
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Fail("record is not a JSON object");
  CatalogEntry e;
  e.algokey = Text(doc, "Algokey");
  e.algo = Text(doc, "Algo");
  if (e.algokey.empty() || e.algo.empty()) return core::Fail("record has no Algokey or Algo");
  e.kind = Text(doc, "MachineLearningAlgorithm");
  e.dependent = Text(doc, "DependentVariable");
  e.filename = Text(doc, "Filename");
  e.created = Text(doc, "Created");
  e.folder = Text(doc, "Fullpathtomodels");
  e.minmax = Text(doc, "Minmax");
  auto acc = doc.find("Forecastaccuracy");
  if (acc != doc.end() && acc->is_number()) e.accuracy = acc->get<double>();
  // The classifier's record is the one without the y statistics.
  e.classifier = !doc.contains("YMean");
  e.inputs = CatalogInputs(Text(doc, "Fieldnames"), e.minmax);
  return e;
}

core::Result<CatalogEntry> ReadCatalogEntry(const std::string& folder, const std::string& algokey) {
  if (!SafeAlgokey(algokey)) return core::Fail("Key not found");
  // A fallback record is the newer one when both exist (readers promote it).
  std::error_code ec;
  std::string path = InfoFallbackPath(folder, algokey);
  if (!fs::is_regular_file(path, ec)) path = InfoPath(folder, algokey);
  auto text = core::ReadFile(path);
  if (!text) return core::Fail("Key not found");
  auto e = ParseCatalogEntry(*text);
  // The file's name is the key every reader looks it up by.
  if (e) {
    e->algokey = algokey;
    e->found_in = folder;
  }
  return e;
}

std::vector<CatalogEntry> ListCatalog(const std::string& folder) {
  std::set<std::string> keys;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    for (std::string_view suffix : {kInfoSuffix, kFallbackSuffix}) {
      if (name.size() > suffix.size() && name.ends_with(suffix)) keys.insert(name.substr(0, name.size() - suffix.size()));
    }
  }
  std::vector<CatalogEntry> out;
  for (const std::string& key : keys) {
    auto e = ReadCatalogEntry(folder, key);
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

std::vector<CatalogEntry> ListCatalog(const std::string& folder, const std::string& dbname) {
  std::vector<CatalogEntry> out = ListCatalog(folder);
  std::set<std::string> listed;
  for (const auto& e : out) listed.insert(e.algokey);
  for (const auto& [key, other] : OtherFolders(folder, dbname)) {
    if (listed.contains(key)) continue;
    if (auto e = ReadCatalogEntry(other, key)) out.push_back(std::move(*e));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.algokey < b.algokey; });
  return out;
}

core::Result<CatalogEntry> FindCatalogEntry(const std::string& folder, const std::string& dbname,
                                            const std::string& algokey) {
  auto e = ReadCatalogEntry(folder, algokey);
  if (e || !SafeAlgokey(algokey)) return e;
  const auto others = OtherFolders(folder, dbname);
  const auto it = others.find(algokey);
  return it == others.end() ? e : ReadCatalogEntry(it->second, algokey);
}

}  // namespace store
