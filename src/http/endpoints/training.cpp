// "/training": echo the request, run the model search (or the classifier), and
// answer with the algorithm record or "{Error: ...}".
//
// Two keys of our own, neither echoed: "kinds" (comma-separated candidate
// names; default AVLO_KINDS) trains only those kinds, and "maxseconds" (whole
// seconds, 0 for none; default AVLO_MAXSECONDS) is the wall-clock budget of the
// whole training, counted from the request's arrival.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "core/limits.hpp"
#include "engines/registry.hpp"
#include "http/access.hpp"
#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "search/training.hpp"

namespace http::endpoints {

namespace {

// Defaults apply to keys absent from the query: 25 model runs, regression, and a search tuner of
// 80, read as a percentage.
struct Training {
  std::string Filename;
  std::string Depvar;
  long long Modelruns = 25;
  long long Classify = 0;
  long long Deploy = 0;
  std::string Avloremotepath;
  std::string Credsfile;
  long long modelsearchtuner = 80;
  std::string kinds;         // empty: AVLO_KINDS
  // The bind below limits maxseconds to 0 through core::kMaxBudgetSeconds, so -1 can only mean the
  // key was absent.
  long long maxseconds = -1;  // -1 (absent): AVLO_MAXSECONDS
};

// The request is rebuilt as text for the console. It always says HTTP/1.1, and Content-Type is the
// only header shown.
std::string DumpRequest(const Request& req) {
  std::string s = req.method + " " + req.path;
  // The access token is a secret and stays out of the console.
  if (!req.query.empty()) s += "?" + HideToken(req.query);
  s += " HTTP/1.1\r\n";
  if (!req.content_type.empty()) s += "Content-Type: " + req.content_type + "\r\n";
  s += "\r\n" + HideToken(req.body);
  return s;
}

// The echo leaves out modelsearchtuner, kinds and maxseconds.
std::string EchoJson(const Training& t) {
  core::JsonWriter w;
  w.BeginObject()
      .Member("Filename", t.Filename)
      .Member("Depvar", t.Depvar)
      .MemberInt("Modelruns", t.Modelruns)
      .MemberInt("Classify", t.Classify)
      .MemberInt("Deploy", t.Deploy)
      .Member("Avloremotepath", t.Avloremotepath)
      .Member("Credsfile", t.Credsfile)
      .EndObject();
  return w.take();
}

// Clamps to the int range, so 5000000000 becomes 2147483647. The lower bound is -2147483647, not
// INT_MIN.
int ToInt(long long v) {
  if (v > 2147483647LL) return 2147483647;
  if (v < -2147483647LL) return -2147483647;
  return static_cast<int>(v);
}

}  // namespace

void training(const Request& req, Response& res) {
  // The arrival time is taken first, so parsing and binding count against the time budget.
  const auto arrived = core::StopToken::Clock::now();
  if (core::DebugEnabled()) {
    core::Info("training");
    core::ConsoleRaw("HTTP Request: " + DumpRequest(req) + "\n");
  }
  // A form that fails to parse is refused before the CORS headers are set. Every later refusal
  // comes after them.
  auto form = ParseForm(req);
  if (!form) return BadRequest(res, form.error().message);
  setCors(res);
  Training t;
  auto bound = BindForm(*form, {TextField("csvfile", t.Filename), TextField("depvar", t.Depvar),
                                IntField("modelruns", t.Modelruns), IntField("classify", t.Classify),
                                IntField("deploy", t.Deploy), TextField("avloremoterootpath", t.Avloremotepath),
                                TextField("credsfile", t.Credsfile), IntField("modelsearchtuner", t.modelsearchtuner),
                                TextField("kinds", t.kinds),
                                Bind{"maxseconds", nullptr, &t.maxseconds, 0,
                                     static_cast<long long>(core::kMaxBudgetSeconds)}});
  if (!bound) return BadRequest(res, bound.error().message);
  std::optional<engines::KindChoice> kinds;
  if (!t.kinds.empty()) {
    // Kind names are checked against the task, so the same list can be valid for one value of
    // classify and refused for the other.
    auto parsed = engines::ParseKinds(t.kinds, t.Classify != 0);
    if (!parsed) return BadRequest(res, parsed.error().message);
    kinds = std::move(*parsed);
  }
  if (!AdmitPaths({{"csvfile", t.Filename}, {"credsfile", t.Credsfile}}, res)) return;

  std::string body = EchoJson(t) + "\n";
  // An out-of-range tuner such as 150 falls back to 80, which becomes a search tuner of 0.8.
  if (t.modelsearchtuner < 0 || t.modelsearchtuner > 100) t.modelsearchtuner = 80;
  SetBusy();

  auto r = search::Train({.task = t.Classify != 0 ? search::Task::Classification : search::Task::Regression,
                          .filename = t.Filename,
                          .depvar = t.Depvar,
                          .modelruns = ToInt(t.Modelruns),
                          .deploy = ToInt(t.Deploy),
                          .avloremotepath = t.Avloremotepath,
                          .credsfile = t.Credsfile,
                          .searchtuner = static_cast<double>(t.modelsearchtuner) / 100,
                          .kinds = std::move(kinds),
                          .stop = search::BudgetToken(t.maxseconds >= 0 ? static_cast<std::uint64_t>(t.maxseconds)
                                                                        : core::limits().max_seconds,
                                                      arrived)});
  // The body is always the echo line followed by either the record or "{Error: ...}".
  if (r)
    body += r->json;
  else
    body += "{Error: " + r.error().message + "}";
  Reply(res, std::move(body));
}

}  // namespace http::endpoints
