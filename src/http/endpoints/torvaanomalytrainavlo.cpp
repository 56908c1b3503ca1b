// "/torvaanomalytrainavlo": bind the request and learn peer groups from the newest event data.
#include "torva/anomaly_endpoints.hpp"
#include "http/access.hpp"
#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "stream/broker_config.hpp"

namespace http::endpoints {

// Binds the training request into t and admits the settings file and the main training file. It
// then moves t into the torva training and answers with its body, if any.
void torvaanomalytrainavlo(const Request& req, Response& res) {
  torva::TorvaTraining2 t;
  if (!Preamble(req, res, "torvaanomalytrainavlo",
                {TextField("brokerhost", t.brokerhost), IntField("brokerport", t.brokerport),
                 TextField("consumefrom", t.consumefrom), TextField("produceto", t.produceto),
                 TextField("consumerid", t.consumerid), TextField("producerid", t.producerid),
                 IntField("partition", t.partition), IntField("numpartition", t.numpartition),
                 IntField("offset", t.offset), TextField("flags", t.flags), TextField("companyname", t.companyname),
                 IntField("enabletls", t.enabletls), TextField("torvaconfigfile", t.torvaconfigfile),
                 IntField("topicid", t.topicid), TextField("maintrainingfile", t.maintrainingfile),
                 TextField("fullpathtotrainingdata", t.fullpathtotrainingdata), IntField("lag", t.lag),
                 TextField("zthresh", t.zthresh), TextField("influence", t.influence),
                 IntField("threshstring", t.threshstring), IntField("threshnumber", t.threshnumber),
                 IntField("delay", t.delay)}))
    return;
  // The settings file is opened with its HTML entities unescaped: checked in that form.
  if (!AdmitPaths({{"torvaconfigfile", stream::UnescapeHtml(t.torvaconfigfile)},
                   {"maintrainingfile", t.maintrainingfile}},
                  res))
    return;
  // SetBusy goes in as a callback, so marking the server busy is left to the torva code. A request
  // that fails binding or the path checks never marks it.
  torva::StreamReply r = torva::torvaanomalytrainavlo(std::move(t), [] { SetBusy(); });
  // A reply without a body skips Reply, so nothing further is written to res here.
  if (r.body) Reply(res, std::move(*r.body));
}

}  // namespace http::endpoints
