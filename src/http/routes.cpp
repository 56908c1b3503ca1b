/*
 * Holds the fixed table of paths and handlers, finds a route by exact path, and runs its handler
 * so that any exception becomes a logged 500 reply.
 */
#include "http/routes.hpp"

#include <array>
#include <exception>

#include "core/console.hpp"
#include "http/endpoints.hpp"

namespace http {
namespace {

// Paths are matched whole, so "/ui/other" has no route. The four page routes pass false as the
// third member.
constexpr Route kRoutes[] = {
    {"/areyoubusy", endpoints::areyoubusy},
    {"/training", endpoints::training},
    {"/hyperpredict", endpoints::hyperpredict},
    {"/algoinfo", endpoints::algoinfo},
    {"/movetodeploy", endpoints::movetodeploy},
    {"/getalgokeys", endpoints::getalgokeys},
    {"/torvatraining", endpoints::torvatraining},
    {"/avlooptimize", endpoints::avlooptimizer},
    {"/torvaanomalytrainavlo", endpoints::torvaanomalytrainavlo},
    {"/torvaanomalypredictavlo", endpoints::torvaanomalypredictavlo},
    // Our own: leaderboard, training progress, metrics; the model listing and
    // predictions file of the web page, and the page.
    {"/leaderboard", endpoints::leaderboard},
    {"/trainingstatus", endpoints::trainingstatus},
    {"/metrics", endpoints::metrics},
    {"/models", endpoints::models},
    {"/predictions", endpoints::predictions},
    {"/", endpoints::home, false},
    {"/ui", endpoints::ui, false},
    {"/ui/app.js", endpoints::ui, false},
    {"/ui/app.css", endpoints::ui, false},
};

void Fail(const Route& route, Response& res, std::string_view what) {
  core::Err(std::string(route.path).substr(1) + " - request failed: " + std::string(what));
  // The reply is reset, so any headers or body the handler set before throwing are dropped. The
  // log line names the path without its leading '/'.
  res = Response{};
  res.status = 500;
  res.body = "internal error\n";
  res.handled = true;
}

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

const Route* FindRoute(std::string_view path) {
  // A linear scan over the table; the first equal path wins.
  for (const Route& r : kRoutes) {
    if (path == r.path) return &r;
  }
  return nullptr;
}

void Dispatch(const Route& route, const Request& req, Response& res) {
  try {
    route.handler(req, res);
  } catch (const std::exception& e) {
    Fail(route, res, e.what());
  } catch (...) {
    Fail(route, res, "unknown exception");
  }
}

}  // namespace http
