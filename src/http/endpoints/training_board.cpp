// "/leaderboard" and "/trainingstatus": what a training of one key tried and
// how far it is. Neither marks the server busy: a page polls them.
#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "search/leaderboard.hpp"
#include "store/avlodb.hpp"
#include "store/catalog.hpp"
#include "store/model_folder.hpp"
#include "store/records.hpp"

namespace http::endpoints {

void leaderboard(const Request& req, Response& res) {
  std::string algokey;
  long long usedeploy = 0;
  if (!Preamble(req, res, "leaderboard", {TextField("algokey", algokey), IntField("usedeploy", usedeploy)})) return;
  if (!store::SafeAlgokey(algokey)) {
    core::Err("leaderboard Key not found");
    Reply(res, "{Error:Key not found}");
    return;
  }
  // The folder of the key's last training in this process (a stream training
  // names its own), otherwise the folder its record is listed in: "models" under
  // the working directory or the one the key database names.
  auto board = search::FindBoard(algokey);
  std::string folder = store::DefaultModelsFolder();
  if (board) {
    folder = board->folder();
  } else if (auto entry = store::FindCatalogEntry(folder, store::avlodb::kDbFile, algokey)) {
    folder = entry->found_in;
  }
  auto text = core::ReadFile(store::LeaderboardPath(folder, algokey));
  if (!text) {
    core::Err("leaderboard Key not found");
    Reply(res, "{Error:Key not found}");
    return;
  }
  Reply(res, std::move(*text), "application/json");
}

void trainingstatus(const Request& req, Response& res) {
  std::string algokey;
  if (!Preamble(req, res, "trainingstatus", {TextField("algokey", algokey)})) return;
  auto board = search::FindBoard(algokey);
  Reply(res, board ? board->StatusJson() : search::NoTrainingStatus(algokey), "application/json");
}

}  // namespace http::endpoints
