// "/avlooptimize": searches the inputs that minimise or maximise a stored model's
// prediction and stores the answer as the algorithm's "Optimal" entry.
#include "core/console.hpp"
#include "core/logfile.hpp"
#include "http/access.hpp"
#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "optimize/avlooptimize.hpp"
#include "store/model_folder.hpp"
#include "stream/producer.hpp"

namespace http::endpoints {

void avlooptimizer(const Request& req, Response& res) {
  optimize::avlooptimize::Request r;
  r.host = req.host;
  std::string fullpath = r.fullpathtomodels;
  if (!Preamble(req, res, "avlooptimizer",
                {TextField("algokey", r.algokey), TextField("constraints", r.constraints), IntField("ismin", r.ismin),
                 IntField("stretchbounds", r.stretchbounds), Int32Field("a1constype", r.a1constype),
                 IntField("timeout", r.timeout), IntField("usedeploy", r.usedeploy), IntField("epsilon", r.epsilon),
                 IntField("topicid", r.topicid), TextField("fullpathtomodels", fullpath),
                 TextField("identifier", r.identifier)})) {
    if (ParseForm(req)) {  // the form parsed: binding failed
      core::Writeavlologs("AVLO optimize error");
      core::Err("avlooptimizer - Form parse error");
    }
    return;
  }
  if (!AdmitPath("fullpathtomodels", fullpath, res)) return;
  core::Writeavlologs("AVLO optimize started");
  if (r.constraints.find("%2C") != std::string::npos) {
    auto decoded = QueryUnescape(r.constraints);
    r.constraints = decoded ? *decoded : std::string();
  }
  if (r.algokey.empty() || r.constraints.empty()) {
    core::Err("avlooptimizer - Data entry");
    Reply(res, R"({"ERROR":"Must enter algokey and inputdata"})");
    return;
  }
  SetBusy();
  r.fullpathtomodels = fullpath.empty() ? std::string(store::kLocalModelsFolder) : fullpath;
  auto outcome = optimize::avlooptimize::Dooptimize(r);
  // When a streaming request configured a log topic, the optimizer's log message goes there.
  if (!outcome.logmessage.empty()) stream::SendLastStreamLogMessage(outcome.logmessage);
  // Failures answer with an empty body; their ERROR line was printed.
  Reply(res, std::move(outcome.answer));
}

}  // namespace http::endpoints
