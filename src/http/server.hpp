#pragma once
// Serving HTTP or HTTPS with the route table.
#include <string>

#include "core/error.hpp"

namespace http {

struct ServeOptions {
  std::string host;  // "" listens on all interfaces
  int port = 0;
  bool secure = false;
  std::string certfile = "client.cer.pem";
  std::string keyfile = "client.key.pem";
};

// Serves until the listener fails; returns the failure. Never returns otherwise.
core::Result<void> Serve(const ServeOptions& options);

}  // namespace http
