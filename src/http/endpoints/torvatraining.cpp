#include "http/endpoints.hpp"

namespace http::endpoints {

void torvatraining(const Request& req, Response& res) { NotAvailable(req, res); }

}  // namespace http::endpoints
