// The adapter between cpp-httplib and our request and response types. This is the
// only file that sees the HTTP library.
//
// The library reads requests and writes replies; this file owns the connections.
// Every accepted connection gets a thread of its own (a slow client never queues a
// fast one behind it), and the connection loop below bounds what one client can hold:
// a request must arrive whole within a deadline, an idle kept-alive connection is
// closed, and one address may hold only so many connections at once.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "core/console.hpp"
#include "http/access.hpp"
#include "store/crypto.hpp"
#include "http/metrics.hpp"
#include "http/reply_headers.hpp"
#include "http/request_line.hpp"
#include "http/routes.hpp"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until a deadline, at least 0; -1 (wait for ever) when there is none.
int MillisUntil(Clock::time_point deadline, bool armed) {
  if (!armed) return -1;
  // Rounded up: a wait must not end before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int SecondsToMillis(int s) { return s <= 0 ? -1 : s * 1000; }

// Waits until fd has the event or the time is up; true when it has it.
bool WaitFor(int fd, short event, int timeout_ms) {
  pollfd p{fd, event, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string PeerAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

// False (ip and port untouched) when the end cannot be told.
bool Endpoint(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return false;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return false;
  }
  ip = host;
  port = std::atoi(serv);
  return true;
}

// A point in time that reads must not wait beyond; unarmed, they wait for ever.
struct Deadline {
  Clock::time_point at{};
  bool armed = false;
  int Millis() const { return MillisUntil(at, armed); }
};

// Plain TCP.
class PlainIo {
 public:
  explicit PlainIo(int fd) : fd_(fd) {}
  bool Start(const Deadline&) { return true; }
  bool Pending() const { return false; }
  // Bytes read, 0 at the end of the stream, -1 on a timeout or an error. Reads and
  // writes are tried first and wait only when the socket is not ready: on a busy
  // keep-alive connection the next request is usually there already.
  ssize_t Recv(char* ptr, size_t size, const Deadline& deadline) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitFor(fd_, POLLIN, deadline.Millis())) return -1;
    }
  }
  ssize_t Send(const char* ptr, size_t size, int timeout_ms) {
    for (;;) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!WaitFor(fd_, POLLOUT, timeout_ms)) return -1;
    }
  }
  // Like Recv, waiting up to timeout_ms (-1: for ever) for the first bytes. An idle
  // keep-alive connection waits in one blocking receive bounded by the socket's receive
  // time-out (set again only when it changes) instead of a receive, a poll and a receive.
  ssize_t RecvWithin(char* ptr, size_t size, int timeout_ms) {
    const Deadline deadline{Clock::now() + std::chrono::milliseconds(timeout_ms), timeout_ms >= 0};
    if (timeout_ms == 0) return Recv(ptr, size, deadline);
    if (timeout_ms != receive_timeout_ms_) {
      timeval tv{};
      if (timeout_ms > 0) {
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
      }
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Recv(ptr, size, deadline);
      receive_timeout_ms_ = timeout_ms;
    }
    ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Interrupted, timed out, or a socket that does not block: the deadline decides.
    return Recv(ptr, size, deadline);
  }
  void Finish() {}
  int fd() const { return fd_; }

 private:
  int fd_;
  int receive_timeout_ms_ = -2;  // none set yet
};

// TLS over a non-blocking socket, so that every wait has the same bounds as plain TCP.
class TlsIo {
 public:
  TlsIo(int fd, SSL_CTX* ctx) : fd_(fd), tls_(fd, ctx) {}

  // The handshake, within the deadline.
  bool Start(const Deadline& deadline) {
    if (!tls_.ok()) return false;
    int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    while (!tls_.Accept())
      if (!Wait(deadline.Millis())) return false;
    return true;
  }
  bool Pending() const { return tls_.Pending(); }
  ssize_t Recv(char* ptr, size_t size, const Deadline& deadline) {
    int want = static_cast<int>(std::min<size_t>(size, 1 << 30));
    for (;;) {
      int r = tls_.Read(ptr, want);
      if (r > 0) return r;
      if (tls_.need() == store::crypto::TlsNeed::kClosed) return 0;
      if (!Wait(deadline.Millis())) return -1;
    }
  }
  ssize_t Send(const char* ptr, size_t size, int timeout_ms) {
    int want = static_cast<int>(std::min<size_t>(size, 1 << 30));
    for (;;) {
      int r = tls_.Write(ptr, want);
      if (r > 0) return r;
      if (!Wait(timeout_ms)) return -1;
    }
  }
  ssize_t RecvWithin(char* ptr, size_t size, int timeout_ms) {
    return Recv(ptr, size, Deadline{Clock::now() + std::chrono::milliseconds(timeout_ms), timeout_ms >= 0});
  }
  // A close alert, if the socket takes it at once.
  void Finish() { tls_.Finish(); }
  int fd() const { return fd_; }

 private:
  // Waits for what the TLS layer needs; false on a failure or when the time is up.
  bool Wait(int timeout_ms) {
    if (tls_.need() == store::crypto::TlsNeed::kRead) return WaitFor(fd_, POLLIN, timeout_ms);
    if (tls_.need() == store::crypto::TlsNeed::kWrite) return WaitFor(fd_, POLLOUT, timeout_ms);
    return false;
  }

  int fd_;
  store::crypto::TlsSession tls_;
};

// A connection's byte stream as the library reads and writes it. Reads are buffered
// (the library reads header lines a byte at a time) and, while a request is being
// read, bounded by that request's deadline.
template <class Io>
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Io& io, int write_timeout_ms) : io_(io), write_timeout_ms_(write_timeout_ms) {}

  // Waits up to timeout_ms (-1: for ever) for the first bytes of the next request and
  // reads what has come; false when none came in time or the client closed.
  bool WaitForRequest(int timeout_ms) {
    if (pos_ < len_) return true;
    if (!Flush()) return false;
    ssize_t n = io_.RecvWithin(buf_, sizeof buf_, timeout_ms);
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
  // Takes a plain query out of the next request's line when the whole line has come
  // (see MovableQuery); RestoreQuery puts it back into the parsed target.
  void TakeQuery() {
    moved_ = false;
    auto place = MovableQuery(std::string_view(buf_ + pos_, len_ - pos_));
    if (!place) return;
    query_.assign(buf_ + pos_ + place->at, place->size);
    std::memmove(buf_ + pos_ + place->size, buf_ + pos_, place->at);
    pos_ += place->size;
    moved_ = true;
  }
  void RestoreQuery(std::string& target) const {
    if (moved_) target += query_;
  }
  void Arm(Clock::time_point at) { deadline_ = Deadline{at, true}; }
  void Disarm() { deadline_.armed = false; }
  // True when a read failed or timed out: the connection is not reused.
  bool Broken() const { return broken_; }

  bool is_readable() const override {
    return pos_ < len_ || io_.Pending() || WaitFor(io_.fd(), POLLIN, deadline_.Millis());
  }
  bool is_writable() const override { return WaitFor(io_.fd(), POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!Flush()) return -1;
    if (pos_ == len_) {
      // Large reads (bodies) go straight to the caller.
      if (size >= sizeof buf_) return Note(io_.Recv(ptr, size, deadline_));
      ssize_t n = Note(io_.Recv(buf_, sizeof buf_, deadline_));
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Writes are gathered and sent when the request is done (Flush), before the next read
  // (a "100 Continue" must reach the client before it sends the body) or when the buffer
  // would overflow: a reply's head and body leave in one send.
  ssize_t write(const char* ptr, size_t size) override {
    if (out_.size() + size > kOutLimit) {
      if (!Flush()) return -1;
      if (size > kOutLimit) return SendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  bool Flush() {
    if (out_.empty()) return true;
    bool ok = SendAll(out_.data(), out_.size());
    out_.clear();
    if (!ok) broken_ = true;
    return ok;
  }

  // Asked for every request; a connection's two ends do not change, so they are looked
  // up once.
  void get_remote_ip_and_port(std::string& ip, int& port) const override { remote_.Get(io_.fd(), true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { local_.Get(io_.fd(), false, ip, port); }
  socket_t socket() const override { return io_.fd(); }

 private:
  ssize_t Note(ssize_t n) {
    if (n < 0) broken_ = true;
    return n;
  }
  bool SendAll(const char* ptr, size_t size) {
    while (size > 0) {
      ssize_t n = io_.Send(ptr, size, write_timeout_ms_);
      if (n <= 0) return false;
      ptr += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  struct CachedEndpoint {
    mutable bool asked = false;
    mutable bool known = false;
    mutable std::string ip;
    mutable int port = 0;
    void Get(int fd, bool peer, std::string& out_ip, int& out_port) const {
      if (!asked) {
        known = Endpoint(fd, peer, ip, port);
        asked = true;
      }
      if (!known) return;
      out_ip = ip;
      out_port = port;
    }
  };

  static constexpr size_t kOutLimit = 64 * 1024;

  Io& io_;
  bool broken_ = false;
  int write_timeout_ms_;
  Deadline deadline_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool moved_ = false;
  std::string query_;  // "?query" taken out of the current request's line
  std::string out_;
  CachedEndpoint remote_;
  CachedEndpoint local_;
};

// Counts the connections open in all and per client address.
class ConnectionTable {
 public:
  explicit ConnectionTable(const ConnectionLimits& limits) : limits_(limits) {}

  // Takes a place for a connection from address; false when a bound is reached.
  bool Enter(const std::string& address) {
    std::lock_guard lock(mutex_);
    if (limits_.max_connections > 0 && total_ >= limits_.max_connections) return false;
    int& mine = per_address_[address];
    if (limits_.max_per_address > 0 && mine >= limits_.max_per_address) {
      if (mine == 0) per_address_.erase(address);
      return false;
    }
    ++mine;
    ++total_;
    return true;
  }

  void Leave(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = per_address_.find(address);
    if (it != per_address_.end() && --it->second <= 0) per_address_.erase(it);
    --total_;
  }

 private:
  const ConnectionLimits& limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, int> per_address_;
  int total_ = 0;
};

// The connections being served, shared by the server, its queue and the connection
// threads: a thread may outlive the queue when a stop stops waiting for it.
struct Running {
  std::mutex mutex;
  std::condition_variable idle;
  int count = 0;
  std::unordered_set<int> waiting;  // connections waiting for their next request
  bool stopping = false;
  Clock::time_point deadline{};  // once stopping: when the queue stops waiting

  // Marks fd as waiting for a request; false once stopping (the connection ends).
  bool Waits(int fd) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    waiting.insert(fd);
    return true;
  }
  void Works(int fd) {
    std::lock_guard lock(mutex);
    waiting.erase(fd);
  }
};

// One thread per accepted connection; shutting down waits for the running ones (after a
// stop, only until its deadline).
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<Running> running) : running_(std::move(running)) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(running_->mutex);
      ++running_->count;
    }
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([running = running_, task] {
        (*task)();
        Done(*running);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve this connection on the accepting thread rather than
      // leak its socket.
      (*task)();
      Done(*running_);
    }
  }

  void shutdown() override {
    Running& r = *running_;
    std::unique_lock lock(r.mutex);
    while (r.count > 0) {
      if (!r.stopping) {
        r.idle.wait(lock);
      } else if (r.idle.wait_until(lock, r.deadline) == std::cv_status::timeout) {
        return;
      }
    }
  }

 private:
  static void Done(Running& r) {
    std::lock_guard lock(r.mutex);
    if (--r.count == 0) r.idle.notify_all();
  }

  std::shared_ptr<Running> running_;
};

constexpr std::string_view kTooMany =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 26\r\n"
    "Connection: close\r\n"
    "\r\n"
    "too many open connections\n";

// The library's server (plain or TLS) with the connection loop of this file in place
// of its own.
template <class Base>
class GuardedServer final : public Base {
 public:
  template <class... Args>
  explicit GuardedServer(const ConnectionLimits& limits, Args&&... args)
      : Base(std::forward<Args>(args)...), limits_(limits), table_(limits_) {}
  int listen_fd() const { return static_cast<int>(this->svr_sock_); }
  const std::shared_ptr<Running>& running() const { return running_; }

  // Closes the listener and the connections waiting for a request; the requests under
  // way go on, and the queue waits for them until deadline.
  void BeginStop(Clock::time_point deadline) {
    {
      std::lock_guard lock(running_->mutex);
      running_->stopping = true;
      running_->deadline = deadline;
      for (int fd : running_->waiting) ::shutdown(fd, SHUT_RDWR);
    }
    running_->idle.notify_all();
    socket_t fd = this->svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ret = false;
    std::string address = PeerAddress(sock);
    if (table_.Enter(address)) {
      ret = Serve(sock);
      table_.Leave(address);
    } else {
      Refuse(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
  }

  // The 503 reply to a connection over a bound, in the connection's own protocol. The
  // refusal waits on the client for a short, fixed time only (refused connections are
  // not counted): the TLS handshake, the write and the wait for the client to close
  // each within kRefusalMillis.
  static constexpr int kRefusalMillis = 1000;
  void Refuse(int sock) {
    if constexpr (std::is_same_v<Base, httplib::Server>) {
      PlainIo io(sock);
      if (io.Send(kTooMany.data(), kTooMany.size(), kRefusalMillis) != static_cast<ssize_t>(kTooMany.size())) return;
    } else {
      TlsIo io(sock, this->ssl_context());
      if (!io.Start(Deadline{Clock::now() + std::chrono::milliseconds(kRefusalMillis), true})) return;
      if (io.Send(kTooMany.data(), kTooMany.size(), kRefusalMillis) <= 0) return;
      io.Finish();
    }
    // Closing with the client's request unread would reset the connection, and a reset
    // can discard the reply before the client reads it: end our side, then read until
    // the client closes or the time is up.
    ::shutdown(sock, SHUT_WR);
    const auto until = Clock::now() + std::chrono::milliseconds(kRefusalMillis);
    char sink[1024];
    while (WaitFor(sock, POLLIN, MillisUntil(until, true))) {
      ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }

  bool Serve(int sock) {
    if constexpr (std::is_same_v<Base, httplib::Server>) {
      PlainIo io(sock);
      return Loop(io);
    } else {
      TlsIo io(sock, this->ssl_context());
      Deadline handshake{Clock::now() + std::chrono::seconds(limits_.request_timeout_s), limits_.request_timeout_s > 0};
      bool ret = io.Start(handshake) && Loop(io);
      io.Finish();
      return ret;
    }
  }

  template <class Io>
  bool Loop(Io& io) {
    ConnectionStream<Io> strm(io, SecondsToMillis(limits_.write_timeout_s));
    const int idle_ms = SecondsToMillis(limits_.idle_timeout_s);
    // Called by the library once the request line and headers are parsed, before
    // any handler runs.
    const std::function<void(httplib::Request&)> restore = [&strm](httplib::Request& req) {
      strm.RestoreQuery(req.target);
    };
    bool ret = false;
    for (size_t left = this->keep_alive_max_count_; left > 0 && this->svr_sock_ != INVALID_SOCKET; --left) {
      if (!running_->Waits(io.fd())) break;
      const bool got = strm.WaitForRequest(idle_ms);
      running_->Works(io.fd());
      if (!got) break;
      strm.TakeQuery();
      if (limits_.request_timeout_s > 0) strm.Arm(Clock::now() + std::chrono::seconds(limits_.request_timeout_s));
      bool closed = false;
      ret = this->process_request(strm, left == 1, closed, restore);
      strm.Disarm();
      if (!strm.Flush()) ret = false;
      if (!ret || closed || strm.Broken()) break;
    }
    return ret;
  }

  ConnectionLimits limits_;
  ConnectionTable table_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

// The stop of the server that listens (at most one per process).
struct StopRequest {
  std::mutex mutex;
  bool asked = false;
  std::function<void()> stop;  // set while a server listens
};

StopRequest& TheStop() {
  static StopRequest s;
  return s;
}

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
  q.authorization = r.get_header_value("Authorization");
  q.if_none_match = r.get_header_value("If-None-Match");
  return q;
}

void ToLibrary(Response& ours, httplib::Response& r) {
  r.status = ours.status;
  if (ours.cors) r.headers.emplace(CorsEntry().first, CorsEntry().second);
  for (const auto& [name, value] : ours.headers) r.set_header(name, value);
  r.set_header("Content-Type", ours.content_type);
  r.body = std::move(ours.body);
}

void Handle(const Route& route, const httplib::Request& req, httplib::Response& res) {
  const auto since = std::chrono::steady_clock::now();
  Request ours = ToOurs(req);
  Response out;
  if (!route.needs_token || Admit(route.path, ours, out)) Dispatch(route, ours, out);
  metrics::CountRequest(route.path, out.status,
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
  ToLibrary(out, res);
}

// The methods with a handler table whose body the library reads after the pre-routing
// handler and before the table.
bool ReadsBody(const std::string& m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

std::string EscapeRegex(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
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
  // Requests whose body the library reads before its tables (POST, PUT, PATCH, DELETE)
  // go through the tables above. Every other method is dispatched here by an exact
  // path lookup, which spares GET the library's regular expressions (one per route,
  // tried in turn), and reaches methods the library has no table for (TRACE, ...).
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (ReadsBody(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    const Route* r = FindRoute(req.path);
    if (r == nullptr) return httplib::Server::HandlerResponse::Unhandled;
    Handle(*r, req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Without TCP_NODELAY small replies wait for delayed ACKs and throughput collapses.
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1000000);
  // The library takes ownership of the queue and deletes it when serving ends.
  svr.new_task_queue = [running = svr.running()] { return std::make_unique<ThreadPerConnection>(running).release(); };
}

// Listens until the listener fails (its failure) or a stop is asked (success).
template <class S>
core::Result<void> BindAndListen(S& svr, const std::string& host, int port, int stop_seconds) {
  std::string shown = host + ":" + std::to_string(port);
  if (port <= 0 || port > 65535) return core::Fail("listen tcp " + shown + ": invalid port");
  std::string bind_host = host.empty() ? "0.0.0.0" : host;
  errno = 0;
  if (!svr.bind_to_port(bind_host, port)) {
    int e = errno;
    return core::Fail("listen tcp " + shown + ": " + (e != 0 ? std::strerror(e) : "cannot bind"));
  }
  ::listen(svr.listen_fd(), 1024);
  StopRequest& stop = TheStop();
  {
    std::lock_guard lock(stop.mutex);
    stop.stop = [&svr, stop_seconds] { svr.BeginStop(Clock::now() + std::chrono::seconds(std::max(0, stop_seconds))); };
    if (stop.asked) stop.stop();
  }
  svr.listen_after_bind();
  std::lock_guard lock(stop.mutex);
  stop.stop = nullptr;
  if (stop.asked) return {};
  return core::Fail("serve " + shown + ": the listener stopped");
}

// After a stop the connections still running keep using their server: it is left to the
// end of the process.
template <class S>
core::Result<void> ListenAndKeep(std::unique_ptr<S> svr, const ServeOptions& options) {
  auto served = BindAndListen(*svr, options.host, options.port, options.stop_seconds);
  if (served) svr.release();
  return served;
}

}  // namespace

void RequestStop() {
  StopRequest& stop = TheStop();
  std::lock_guard lock(stop.mutex);
  if (stop.asked) return;
  stop.asked = true;
  if (stop.stop) stop.stop();
}

core::Result<void> Serve(const ServeOptions& options) {
  if (!options.secure) {
    auto svr = std::make_unique<GuardedServer<httplib::Server>>(options.limits);
    RegisterAndTune(*svr);
    // The idle time is also announced to clients in the Keep-Alive reply header.
    svr->set_keep_alive_timeout(std::max(0, options.limits.idle_timeout_s));
    return ListenAndKeep(std::move(svr), options);
  }

  core::Info("HTTPS secure connection will be used.  Use HTTPS to connect to AVLO.");
  std::string tls_error;
  auto svr = std::make_unique<GuardedServer<httplib::SSLServer>>(options.limits, [&](SSL_CTX& ctx) {
    auto configured = store::crypto::ConfigureServer(ctx, options.certfile, options.keyfile);
    if (!configured) tls_error = configured.error().message;
    return configured.has_value();
  });
  if (!svr->is_valid()) return core::Fail(tls_error.empty() ? "cannot set up TLS" : tls_error);
  RegisterAndTune(*svr);
  svr->set_keep_alive_timeout(std::max(0, options.limits.idle_timeout_s));
  return ListenAndKeep(std::move(svr), options);
}

}  // namespace http
