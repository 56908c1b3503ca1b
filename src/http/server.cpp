// The adapter between cpp-httplib and our request and response types. This is the
// only file that sees the HTTP library.
#include "http/server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <httplib.h>
#include <memory>
#include <regex>
#include <thread>

#include "core/console.hpp"
#include "http/routes.hpp"

namespace http {
namespace {

// Gives access to the listening socket so the backlog can be raised after binding.
template <class Base>
class TunedServer : public Base {
 public:
  using Base::Base;
  int listen_fd() const { return static_cast<int>(this->svr_sock_); }
};

Request ToOurs(const httplib::Request& r) {
  Request q;
  q.method = r.method;
  q.path = r.path;
  // The library parses the query with its own rules; ours must see the raw text.
  auto mark = r.target.find('?');
  if (mark != std::string::npos) q.query = r.target.substr(mark + 1);
  q.body = r.body;
  q.content_type = r.get_header_value("Content-Type");
  q.host = r.get_header_value("Host");
  q.host = r.get_header_value("Host");
  return q;
}

void ToLibrary(Response& ours, httplib::Response& r) {
  r.status = ours.status;
  for (const auto& [k, v] : ours.headers) r.set_header(k, v);
  r.set_header("Content-Type", ours.content_type);
  r.body = std::move(ours.body);
}

void Handle(const Route& route, const httplib::Request& req, httplib::Response& res) {
  Request ours = ToOurs(req);
  Response out;
  Dispatch(route, ours, out);
  ToLibrary(out, res);
}

bool IsRoutedMethod(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "OPTIONS";
}

std::string EscapeRegex(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

std::string OpenSslError() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

template <class S>
void RegisterAndTune(S& svr) {
  for (const Route& route : Routes()) {
    const Route* r = &route;
    auto handler = [r](const httplib::Request& req, httplib::Response& res) { Handle(*r, req, res); };
    std::string pattern = EscapeRegex(route.path);
    svr.Get(pattern, handler);
    svr.Post(pattern, handler);
    svr.Put(pattern, handler);
    svr.Patch(pattern, handler);
    svr.Delete(pattern, handler);
    svr.Options(pattern, handler);
  }
  // Methods the library has no handler table for (TRACE, CONNECT, ...) still reach the
  // endpoints; everything else is left to the tables above.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (IsRoutedMethod(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    const Route* r = FindRoute(req.path);
    if (r == nullptr) return httplib::Server::HandlerResponse::Unhandled;
    Handle(*r, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Without TCP_NODELAY small replies wait for delayed ACKs and throughput collapses.
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1000000);
  // One pool thread serves one connection for as long as it is kept alive, so the pool
  // is sized for many concurrent clients rather than for the cores.
  size_t threads = std::max<size_t>(128, 32 * std::max(1u, std::thread::hardware_concurrency()));
  svr.new_task_queue = [threads] {
    // The library takes ownership of the queue and deletes it when serving ends.
    return std::make_unique<httplib::ThreadPool>(threads).release();
  };
}

template <class S>
core::Result<void> BindAndListen(S& svr, const std::string& host, int port) {
  std::string shown = host + ":" + std::to_string(port);
  if (port <= 0 || port > 65535) return core::Fail("listen tcp " + shown + ": invalid port");
  std::string bind_host = host.empty() ? "0.0.0.0" : host;
  errno = 0;
  if (!svr.bind_to_port(bind_host, port)) {
    int e = errno;
    return core::Fail("listen tcp " + shown + ": " + (e != 0 ? std::strerror(e) : "cannot bind"));
  }
  ::listen(svr.listen_fd(), 1024);
  if (!svr.listen_after_bind()) return core::Fail("serve " + shown + ": the listener stopped");
  return core::Fail("serve " + shown + ": the listener stopped");
}

}  // namespace

core::Result<void> Serve(const ServeOptions& options) {
  if (!options.secure) {
    TunedServer<httplib::Server> svr;
    RegisterAndTune(svr);
    // Plain HTTP has no read or write deadline; a day stands for none.
    svr.set_read_timeout(24 * 3600, 0);
    svr.set_write_timeout(24 * 3600, 0);
    return BindAndListen(svr, options.host, options.port);
  }

  core::Info("HTTPS secure connection will be used.  Use HTTPS to connect to AVLO.");
  std::string tls_error;
  TunedServer<httplib::SSLServer> svr([&](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, options.certfile.c_str()) != 1) {
      tls_error = "certificate file " + options.certfile + ": " + OpenSslError();
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(&ctx, options.keyfile.c_str(), SSL_FILETYPE_PEM) != 1) {
      tls_error = "key file " + options.keyfile + ": " + OpenSslError();
      return false;
    }
    if (SSL_CTX_check_private_key(&ctx) != 1) {
      tls_error = "key file " + options.keyfile + " does not match " + options.certfile + ": " + OpenSslError();
      return false;
    }
    return true;
  });
  if (!svr.is_valid()) return core::Fail(tls_error.empty() ? "cannot set up TLS" : tls_error);
  RegisterAndTune(svr);
  svr.set_read_timeout(600, 0);
  svr.set_write_timeout(600, 0);
  return BindAndListen(svr, options.host, options.port);
}

}  // namespace http
