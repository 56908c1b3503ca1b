#include "http/endpoints.hpp"

namespace http::endpoints {

void hyperpredict(const Request& req, Response& res) { NotAvailable(req, res); }

}  // namespace http::endpoints
