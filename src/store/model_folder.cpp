/*
 * Builds every file and folder path of a models folder by joining strings with "/", so nothing is
 * normalized or checked against the file system; only DefaultModelsFolder asks the file system,
 * for the working directory.
 */
#include "store/model_folder.hpp"

#include <filesystem>

namespace store {

namespace {

// Reserves the exact final length: folder, one slash, name and tail. Join("m", "k", "_.param")
// gives "m/k_.param".
std::string Join(std::string_view folder, std::string_view name, std::string_view tail = {}) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size() + tail.size());
  out.append(folder).append("/").append(name).append(tail);
  return out;
}

}  // namespace

std::string ModelKey(std::string_view filename, std::string_view suffix) {
  // Only "/" separates path elements, and the extension starts at the last dot of the last
  // element: "a/b.tar.gz" gives "b.tar", and "a/.env" gives an empty base, so the result is the
  // suffix alone.
  auto slash = filename.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = base.find_last_of('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base) + std::string(suffix);
}

std::string ModelPath(std::string_view modelkey, long long usedeploy, std::string_view folder) {
  return usedeploy != 0 ? Join(DeployFolder(folder), modelkey) : Join(folder, modelkey);
}

std::string ParamPath(std::string_view folder, std::string_view modelkey) { return Join(folder, modelkey, "_.param"); }
std::string YMeanPath(std::string_view folder, std::string_view algokey) { return Join(folder, algokey, "_.ymean"); }
std::string YStdPath(std::string_view folder, std::string_view algokey) { return Join(folder, algokey, "_.ystd"); }
std::string PredictionsPath(std::string_view folder, std::string_view algokey) {
  return Join(folder, algokey, "_predictions.csv");
}
std::string LeaderboardPath(std::string_view folder, std::string_view algokey) {
  return Join(folder, algokey, "_leaderboard.json");
}
std::string DeployFolder(std::string_view folder) { return std::string(folder) + "/deploy"; }
std::string InfoPath(std::string_view folder, std::string_view algokey) { return Join(folder, algokey, "_.info"); }
std::string InfoFallbackPath(std::string_view folder, std::string_view algokey) {
  return Join(folder, algokey, "_.infow");
}

std::string StreamDataPath(std::string_view folder, std::string_view consumerid, long long topicid) {
  // -999 is the no-topic value: ("F", "c", -999) gives "F/c.csv", and topicid 7 gives
  // "F/c_topicid7.csv"; any other value, a negative one included, is written in decimal.
  return Join(folder, consumerid, topicid == -999 ? std::string(".csv") : "_topicid" + std::to_string(topicid) + ".csv");
}

std::string ModelsFolderUnder(std::string_view root) { return Join(root, "models"); }

std::vector<std::string> StateFolders() { return {".", "models", DeployFolder("models"), "deploy"}; }

std::string DefaultModelsFolder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // When the working directory cannot be read, the relative "models" is returned instead of
  // failing.
  return ec ? std::string("models") : (cwd / "models").string();
}

}  // namespace store
