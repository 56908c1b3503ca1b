#pragma once
// Names of the files a training run leaves in a models folder F, and of the
// deploy folder under it. Every path into a models folder is built here.
//   F/<modelkey>                  sealed model of one kind
//   F/<modelkey>_.param           that kind's remembered settings and score
//   F/<algokey>_.ymean, _.ystd    training-target statistics, three decimals
//   F/<algokey>_predictions.csv   the test rows with actual and predicted values
//   F/<algokey>_leaderboard.json every candidate of the last training, by kind
//   F/<algokey>_.info, _.infow    the algorithm record (the second when the first cannot be written)
//   F/deploy/<modelkey>           the deployed copy
//   F/<consumerid>[_topicid<N>].csv  the training data of a stream training
#include <string>
#include <string_view>
#include <vector>

namespace store {

// Last path element of filename without its extension (from the last "." of that
// element) + suffix: ("/data/sales.csv", "_jsonrdg") -> "sales_jsonrdg".
std::string ModelKey(std::string_view filename, std::string_view suffix);

// folder + "/deploy/" + modelkey when usedeploy is not 0, else folder + "/" + modelkey.
std::string ModelPath(std::string_view modelkey, long long usedeploy, std::string_view folder);
std::string ParamPath(std::string_view folder, std::string_view modelkey);
std::string YMeanPath(std::string_view folder, std::string_view algokey);
std::string YStdPath(std::string_view folder, std::string_view algokey);
std::string PredictionsPath(std::string_view folder, std::string_view algokey);
std::string LeaderboardPath(std::string_view folder, std::string_view algokey);
std::string DeployFolder(std::string_view folder);
// F/<algokey>_.info and its fallback F/<algokey>_.infow.
std::string InfoPath(std::string_view folder, std::string_view algokey);
std::string InfoFallbackPath(std::string_view folder, std::string_view algokey);

// F/<consumerid>.csv, or F/<consumerid>_topicid<N>.csv for a numbered topic (a
// topicid other than -999).
std::string StreamDataPath(std::string_view folder, std::string_view consumerid, long long topicid);

// The models folder under a root folder: root + "/models" (a deploy target keeps
// the same layout under its root).
std::string ModelsFolderUnder(std::string_view root);

// The folders, relative to the working directory, that hold state files: the
// working directory, the models folder, its deploy folder and the deploy folder.
std::vector<std::string> StateFolders();

// "models" under the working directory (absolute when the directory is known):
// the models folder of requests that name none.
std::string DefaultModelsFolder();
// The same folder named relative to the working directory, as request defaults
// and the local deploy copy name it.
inline constexpr std::string_view kLocalModelsFolder = "./models";

}  // namespace store
