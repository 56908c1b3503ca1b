#pragma once
// Serving HTTP or HTTPS with the route table.
#include <string>

#include "core/error.hpp"

namespace http {

// Bounds on what one client can hold. Zero turns a bound off.
struct ConnectionLimits {
  int request_timeout_s = 30;     // a request's header and body must arrive within this
  int idle_timeout_s = 5;         // a kept-alive connection with no new request is closed after this
  int write_timeout_s = 600;      // a reply that the client does not read for this long is dropped
  int max_per_address = 2048;     // connections one client address may hold at once
  int max_connections = 8192;     // connections served at once in all
};

struct ServeOptions {
  std::string host;  // "" listens on all interfaces
  int port = 0;
  bool secure = false;
  std::string certfile = "client.cer.pem";
  std::string keyfile = "client.key.pem";
  ConnectionLimits limits;
  // After RequestStop: how long the requests under way may still take to be answered.
  int stop_seconds = 10;
};

// Serves until the listener fails or a stop is asked. On a stop the listener closes at
// once, kept-alive connections waiting for a request are closed, and the requests under
// way get up to stop_seconds to be answered; then it returns success, leaving whatever
// still runs to the end of the process. On a listener failure it returns the failure.
core::Result<void> Serve(const ServeOptions& options);

// Asks Serve to stop; from any thread, once is enough, also before Serve has started
// listening.
void RequestStop();

}  // namespace http
