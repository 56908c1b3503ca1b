// "/torvatraining": bind the request and run the stream training.
#include "http/access.hpp"
#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "stream/broker_config.hpp"
#include "torva/torvatraining.hpp"

namespace http::endpoints {

// Binds the stream training request into t and admits three paths, the settings file among them.
// It then moves t, with the request's host, into torva::torvatraining.
void torvatraining(const Request& req, Response& res) {
  torva::TorvaTraining t;
  if (!Preamble(req, res, "torvatraining",
                {TextField("brokerhost", t.brokerhost), IntField("brokerport", t.brokerport),
                 TextField("consumefrom", t.consumefrom), TextField("transformtype", t.transformtype),
                 TextField("sendcoefto", t.sendcoefto), TextField("coeftoprocess", t.coeftoprocess),
                 TextField("coefsubtopicnames", t.coefsubtopicnames), TextField("produceto", t.produceto),
                 TextField("consumerid", t.consumerid), TextField("producerid", t.producerid),
                 TextField("companyname", t.companyname), IntField("islogistic", t.islogistic),
                 IntField("modelruns", t.modelruns), IntField("enabletls", t.enabletls), IntField("deploy", t.deploy),
                 IntField("partition", t.partition), IntField("numpartition", t.numpartition),
                 IntField("delay", t.delay), TextField("torvaconfigfile", t.torvaconfigfile),
                 IntField("offset", t.offset), IntField("modelsearchtuner", t.modelsearchtuner),
                 IntField("topicid", t.topicid), TextField("trainingdatafilepath", t.trainingdatafilepath),
                 TextField("trainingdatafilepathonly", t.trainingdatafilepathonly),
                 TextField("identifier", t.identifier), TextField("minforecast", t.minforecast)}))
    return;
  // The settings file is opened with its HTML entities unescaped: checked in that form.
  if (!AdmitPaths({{"torvaconfigfile", stream::UnescapeHtml(t.torvaconfigfile)},
                   {"trainingdatafilepath", t.trainingdatafilepath},
                   {"trainingdatafilepathonly", t.trainingdatafilepathonly}},
                  res))
    return;
  // The request's host travels with t. SetBusy is passed as a callback rather than called, so the
  // busy flag is set from inside the torva code and never for a request refused above.
  torva::StreamReply r = torva::torvatraining(std::move(t), req.host, [] { SetBusy(); });
  // Without a body in the stream reply, Reply is not called here.
  if (r.body) Reply(res, std::move(*r.body));
}

}  // namespace http::endpoints
