// "/getalgokeys": every algorithm key held in the key database.
#include "core/console.hpp"
#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "store/avlodb.hpp"

namespace http::endpoints {

void getalgokeys(const Request& req, Response& res) {
  // The key is bound for the record's sake; the listing does not depend on it.
  std::string algokey;
  if (!Preamble(req, res, "getalgokeys", {TextField("algokey", algokey)})) return;
  SetBusy();
  auto keys = store::avlodb::Keys(store::avlodb::kDbFile);
  std::string body = keys ? std::move(*keys) : std::string();
  core::DebugInfo(body);
  Reply(res, std::move(body));
}

}  // namespace http::endpoints
