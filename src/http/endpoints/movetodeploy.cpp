// "/movetodeploy": copies a stored model (and its info file) to the local deploy
// folder (mode 1) or sends both to a remote server's deploy (2) or models (3)
// folder over SFTP.
#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "http/access.hpp"
#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "store/avlodb.hpp"
#include "store/deploy.hpp"
#include "store/model_folder.hpp"
#include "store/records.hpp"

namespace http::endpoints {
namespace {

// The model key ("Algo") of the stored record, or "" when there is none usable.
std::string StoredModelKey(const std::string& algokey) {
  if (!store::SafeAlgokey(algokey)) return "";
  auto rec = store::avlodb::GetRecord(store::avlodb::kDbFile, algokey);
  if (!rec || rec->empty()) return "";
  auto j = nlohmann::json::parse(*rec, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("Algo") || !j["Algo"].is_string()) return "";
  std::string k = j["Algo"].get<std::string>();
  // The model key names a file under models/ and deploy/: it must not leave them.
  return store::SafeAlgokey(k) ? k : "";
}

}  // namespace

void movetodeploy(const Request& req, Response& res) {
  const std::string models = store::DefaultModelsFolder();

  std::string algokey, credsfile, rootpath;
  long long mode = 0;
  if (!Preamble(req, res, "movetodeploy",
                {TextField("algokey", algokey), IntField("mode", mode), TextField("credsfile", credsfile),
                 TextField("avloremoterootfolder", rootpath)})) {
    return;
  }
  if (!AdmitPath("credsfile", credsfile, res)) return;
  store::PromoteInfoFallback(models, algokey);
  SetBusy();
  const std::string k = StoredModelKey(algokey);
  if (k.empty()) {
    core::Err("movetodeploy - Key not found");
    Reply(res, "{Error:Key not found}");
    return;
  }

  if (mode == 1) {
    // Relative to the working directory: models/ into the deploy folder beside it.
    const std::string_view local = store::kLocalModelsFolder;
    auto r = store::Deploycopy(store::ModelPath(k, 0, local), store::ModelPath(k, 1, "."));
    if (r) r = store::Deploycopy(store::InfoPath(local, algokey), store::InfoPath(store::DeployFolder("."), algokey));
    if (!r) {
      core::Err("movetodeploy - " + r.error().message);
      Reply(res, r.error().message);
      return;
    }
    core::DebugInfo("movetodeploy - File successfully copied");
    Reply(res, "{Deploy:1}");
    return;
  }
  if (mode == 2 || mode == 3) {
    int m = static_cast<int>(mode);
    // A model that did not arrive is a failed deployment, even if the info
    // file could still be sent: report it rather than "{Deploy:n}".
    auto sent = store::avloftp::Sftplogin(algokey, k, m, rootpath, credsfile, 0);
    if (sent) sent = store::avloftp::Sftplogin(algokey, k, m, rootpath, credsfile, 1);
    if (!sent) {
      core::Err("movetodeploy - " + sent.error().message);
      Reply(res, "{Error:" + sent.error().message + "}");
      return;
    }
    Reply(res, mode == 2 ? "{Deploy:2}" : "{Deploy:3}");
    return;
  }
  Reply(res, "");  // other modes: empty body
}

}  // namespace http::endpoints
