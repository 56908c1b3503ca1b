// The query form of every endpoint: parsing (URL query and form-encoded body) and
// binding into text and integer fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/access.hpp"
#include "http/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first line is the query, the rest a form-encoded body.
  auto nl = in.find('\n');
  http::Request req;
  req.method = "POST";
  req.query = in.substr(0, nl);
  if (nl != std::string::npos) req.body = in.substr(nl + 1);
  req.content_type = "application/x-www-form-urlencoded";
  auto form = http::ParseForm(req);
  (void)http::HideToken(req.query);
  if (!form) return 0;
  std::string csvfile, depvar;
  long long modelruns = 25, deploy = 0;
  (void)http::BindForm(*form, {http::TextField("csvfile", csvfile), http::IntField("modelruns", modelruns),
                               http::TextField("depvar", depvar), http::IntField("deploy", deploy)});
  return 0;
}
