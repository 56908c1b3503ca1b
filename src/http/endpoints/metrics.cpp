// "/metrics": the process's metrics for a monitoring system. A bare endpoint
// like "/areyoubusy" (no form, no console line per scrape), but behind the
// access token like every other; it does not mark the server busy.
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "http/metrics.hpp"

namespace http::endpoints {

void metrics(const Request&, Response& res) {
  Reply(res, metrics::Scrape(), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace http::endpoints
