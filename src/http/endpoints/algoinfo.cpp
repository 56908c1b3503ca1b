// "/algoinfo": refreshes one algorithm's database entry from its info file in
// "models" and answers with that entry.
#include "core/console.hpp"
#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "store/avlodb.hpp"
#include "store/records.hpp"

namespace http::endpoints {

void algoinfo(const Request& req, Response& res) {
  std::string algokey;
  long long usedeploy = 0;
  if (!Preamble(req, res, "algoinfo", {TextField("algokey", algokey), IntField("usedeploy", usedeploy)})) return;
  // The info file is always taken from the local "models" folder.
  if (!store::readinfoalgo(algokey, usedeploy)) {
    core::Err("algoinfo Key not found");
    Reply(res, "{Error:Key not found}");
    return;
  }
  SetBusy();
  auto record = store::avlodb::GetRecord(store::avlodb::kDbFile, algokey);
  Reply(res, record ? std::move(*record) : std::string());
}

}  // namespace http::endpoints
