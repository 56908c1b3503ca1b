#include "http/endpoints.hpp"

namespace http::endpoints {

void movetodeploy(const Request& req, Response& res) { NotAvailable(req, res); }

}  // namespace http::endpoints
