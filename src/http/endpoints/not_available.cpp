#include "http/endpoints.hpp"
#include "http/form.hpp"

namespace http::endpoints {

// Endpoints whose subsystem is not built yet: no preamble, no busy flag.
void NotAvailable(const Request&, Response& res) { Reply(res, "{Error: not available yet}"); }

}  // namespace http::endpoints
