#pragma once
// Our own request and response types: endpoint code never sees the HTTP library.
#include <string>
#include <utility>
#include <vector>

namespace http {

struct Request {
  std::string method;
  std::string path;
  std::string query;         // raw query text after '?', still percent-encoded
  std::string body;          // raw body
  std::string content_type;  // request Content-Type header
  std::string host;          // request Host header
  std::string authorization;  // request Authorization header (a secret: never print it)
  std::string if_none_match;  // request If-None-Match header (the page's cached copies)
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  bool cors = false;     // carries the cross-origin headers (setCors)
  bool handled = false;  // set when a handler wrote a reply; otherwise the body is sent empty
};

using Handler = void (*)(const Request&, Response&);

}  // namespace http
