// "/torvaanomalypredictavlo": bind the request and test the newest events against the peer groups.
#include "torva/anomaly_endpoints.hpp"
#include "http/access.hpp"
#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "stream/broker_config.hpp"

namespace http::endpoints {

// Binds the query into t and admits the three paths. It then moves t into the torva code and
// answers with whatever body that code returns.
void torvaanomalypredictavlo(const Request& req, Response& res) {
  torva::AnomalyTest t;
  if (!Preamble(req, res, "torvaanomalypredictavlo",
                {TextField("brokerhost", t.brokerhost), IntField("brokerport", t.brokerport),
                 TextField("consumefrom", t.consumefrom), TextField("produceto", t.produceto),
                 TextField("consumerid", t.consumerid), TextField("producerid", t.producerid),
                 TextField("companyname", t.companyname), TextField("inputstream", t.inputstream),
                 TextField("consumeridinputstream", t.consumeridinputstream),
                 IntField("peergrouppartition", t.peergrouppartition),
                 IntField("inputstreampartition", t.inputstreampartition), IntField("numpartition", t.numpartition),
                 IntField("offset", t.offset), IntField("enabletls", t.enabletls), IntField("delay", t.delay),
                 TextField("torvaconfigfile", t.torvaconfigfile), TextField("flags", t.flags),
                 IntField("topicid", t.topicid), TextField("fullpathtopeergroupdata", t.fullpathtopeergroupdata),
                 TextField("fullpathtotestdata", t.fullpathtotestdata)}))
    return;
  // The settings file is opened with its HTML entities unescaped: checked in that form.
  if (!AdmitPaths({{"torvaconfigfile", stream::UnescapeHtml(t.torvaconfigfile)},
                   {"fullpathtopeergroupdata", t.fullpathtopeergroupdata},
                   {"fullpathtotestdata", t.fullpathtotestdata}},
                  res))
    return;
  // SetBusy is handed over as a callback instead of being called here, so the torva code decides
  // when, or whether, the server is marked busy. A request refused by the bind or the path checks
  // never reaches it.
  torva::StreamReply r = torva::torvaanomalypredictavlo(std::move(t), [] { SetBusy(); });
  // When the stream reply carries no body, Reply is not called here at all.
  if (r.body) Reply(res, std::move(*r.body));
}

}  // namespace http::endpoints
