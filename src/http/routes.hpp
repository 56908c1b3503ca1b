#pragma once
// The route table and the request dispatcher.
#include <span>
#include <string_view>

#include "http/types.hpp"

namespace http {

struct Route {
  const char* path;
  Handler handler;
  // False for the web page and its files: they hold no data and load without the
  // access token (the page then asks for it). "/areyoubusy" is let through by Admit.
  bool needs_token = true;
};

// The Parts' ten endpoints in registration order, then our own. Paths match exactly.
std::span<const Route> Routes();
// The route for an exact path, nullptr when there is none.
const Route* FindRoute(std::string_view path);

// Runs a handler. Anything it throws fails only this request: an ERROR line is
// printed and the reply becomes 500 with a short text.
void Dispatch(const Route& route, const Request& req, Response& res);

}  // namespace http
