/*
 * Parses the command line, probes and picks the listening host and port, writes the chosen address
 * to a file and formats log output. DecideHostPort weighs the command line, AVLO_IP/AVLO_PORT and
 * the probes in PortProbes; SystemProbes binds those probes to real sockets through CanListen and
 * FreePortFromOs, whose sockets are closed before they return, so a port found free is only
 * reported, not held.
 */
#include "core/startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/numparse.hpp"
#include "core/settings.hpp"

namespace core {
namespace {

std::vector<std::string>& ArgsStore() {
  // Function-local static, so it exists before SetProgramArgs is first called.
  static std::vector<std::string> args;
  return args;
}

// Closes a socket descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a TCP listener on all interfaces at port and closes it again. IPv6 dual stack
// first, plain IPv4 where the machine has no IPv6.
bool CanListen(int port) {
  // Port 0 only asks the system for some other port: it is never itself free.
  if (port <= 0 || port > 65535) return false;
  {
    Fd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd >= 0) {
      // SO_REUSEADDR lets a port whose connections are still closing count as free, and
      // IPV6_V6ONLY off makes one bind cover IPv4 too.
      int one = 1, zero = 0;
      ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      // Once the IPv6 socket exists its bind decides; the IPv4 path runs only when no IPv6 socket
      // could be made.
      if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      return ::listen(s.fd, 1) == 0;
    }
  }
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  return ::listen(s.fd, 1) == 0;
}

// A port the operating system considers free right now.
int FreePortFromOs(std::string& error) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) {
    error = std::strerror(errno);
    // Each failure returns 0 with the system error text.
    return 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 makes bind pick a port; getsockname then reads which one.
  a.sin_port = 0;
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd, 1) != 0) {
    error = std::strerror(errno);
    return 0;
  }
  socklen_t len = sizeof a;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error = std::strerror(errno);
    return 0;
  }
  return ntohs(a.sin_port);
}

}  // namespace

void SetProgramArgs(std::vector<std::string> args) { ArgsStore() = std::move(args); }
const std::vector<std::string>& ProgramArgs() { return ArgsStore(); }

int Atoi(std::string_view s) {
  const auto v = ParseWholeInteger(s);
  // Non-numbers and values outside int both read as 0, e.g. "3000000000" gives 0.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*v);
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  if (args.size() == 2 && args[1] == "help") {
    cl.help = true;
  } else if (args.size() == 3 || args.size() == 4) {
    cl.host = args[1];
    cl.port = Atoi(args[2]);
    // secure only when the fourth argument reads as exactly 1.
    if (args.size() == 4) cl.secure = Atoi(args[3]) == 1;
  }
  return cl;
}

std::string BuildOs() {
#if defined(__APPLE__)
  return "Darwin";
#elif defined(__linux__)
  return "Linux";
#elif defined(__FreeBSD__)
  return "Freebsd";
#elif defined(_WIN32)
  return "Windows";
#else
  return "Unknown";
#endif
}

std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::optional<std::vector<std::string>> checkenvipport() {
  std::string ip = GetEnv("AVLO_IP");
  std::string port = GetEnv("AVLO_PORT");
  // avlo.env is consulted only when both variables are empty or unset in the environment.
  if (ip.empty() && port.empty()) {
    ip = EnvVariable("AVLO_IP", "avlo.env");
    port = EnvVariable("AVLO_PORT", "avlo.env");
  }
  if (ip.empty() && port.empty()) return std::nullopt;
  // "prog" fills argv[0]'s place so host and port sit at indexes 1 and 2, as on the command line.
  return std::vector<std::string>{"prog", ip.empty() ? "*" : ip, port.empty() ? "*" : port};
}

int isportfree(std::string_view ports) {
  auto colon = ports.find(':');
  if (colon == std::string_view::npos) {
    int p = Atoi(ports);
    return CanListen(p) ? p : -1;
  }
  std::string_view a = ports.substr(0, colon), b = ports.substr(colon + 1);
  // A second colon, as in "1:2:3", is rejected.
  if (b.find(':') != std::string_view::npos) return -1;
  int from = Atoi(a), to = Atoi(b);
  // The range is clamped to 0-65535 and scanned upward; a reversed range such as "9000:8000" finds
  // nothing and gives -1.
  if (from < 0) from = 0;
  if (to > 65535) to = 65535;
  for (int p = from; p <= to; ++p) {
    if (CanListen(p)) return p;
  }
  return -1;
}

std::string LastIpv4OfHostName() {
  char name[256] = {};
  // One byte short of the buffer so the zeroed last byte always terminates the name.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return "";
  std::string last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
    // Each address overwrites the previous one, so the last IPv4 entry wins.
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) last = buf;
  }
  ::freeaddrinfo(res);
  return last;
}

HostPort ChooseOpenPort() {
  HostPort hp;
  std::string error;
  hp.port = FreePortFromOs(error);
  // On failure the port stays 0 and the host is still looked up.
  if (hp.port == 0) Err("ChooseOpenPort Cannot get free port");
  hp.host = LastIpv4OfHostName();
  return hp;
}

void writeoutport(const std::string& host, int port) {
  // Readers polling for the file never see it half-written.
  if (!WriteFileAtomic("avlo.txt", host + "," + std::to_string(port), 0666)) {
    Err("writeoutport Cannot create torva.txt");
  }
}

PortProbes SystemProbes() {
  return PortProbes{[] { return ChooseOpenPort(); }, [](std::string_view s) { return isportfree(s); },
                    [] { return checkenvipport(); }};
}

HostPort DecideHostPort(std::string_view kubernetes, const CommandLine& cl, const std::vector<std::string>& args,
                        const PortProbes& probes) {
  HostPort hp{cl.host, cl.port};
  if (kubernetes == "1") {
    // When kubernetes is "1" a missing host takes an operating-system port and the machine's
    // address; otherwise it becomes "localhost".
    if (hp.host.empty()) hp = probes.choose_open_port();
  } else if (hp.host.empty()) {
    hp.host = "localhost";
  }

  auto env = probes.checkenvipport();
  if (!env) {
    // Without AVLO_IP/AVLO_PORT, "localhost" or empty discards the command-line port for an
    // operating-system one, so prog localhost 9000 ends on the OS port; "*" takes the OS choice
    // but keeps a free command-line port, and any other host gets the probe result, which can be
    // -1.
    if (hp.host.empty() || hp.host == "localhost") {
      hp = probes.choose_open_port();
    } else if (hp.host == "*") {
      hp = probes.choose_open_port();
      if (args.size() > 2) {
        int probe = probes.isportfree(args[2]);
        if (probe != -1) hp.port = probe;
      }
    } else if (args.size() > 2) {
      hp.port = probes.isportfree(args[2]);
    }
    return hp;
  }

  const auto& l = *env;
  // The environment host replaces the command-line one, then the same three cases apply to the
  // environment port.
  hp.host = l[1];
  if (hp.host.empty() || hp.host == "localhost") {
    hp = probes.choose_open_port();
  } else if (hp.host == "*") {
    hp = probes.choose_open_port();
    int probe = probes.isportfree(l[2]);
    if (probe != -1) hp.port = probe;
  } else {
    hp.port = probes.choose_open_port().port;
    // "*" keeps the OS port; any other port text is probed and may give -1.
    if (l[2] != "*") hp.port = probes.isportfree(l[2]);
  }
  return hp;
}

void StdLog(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += text;
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  // Loops over partial writes and gives up on an error or a zero-byte write.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::vector<std::string> BannerLines(const std::string& host, int port) {
  // A row of 100 asterisks, printed twice above and twice below the text.
  const std::string frame(100, '*');
  return {frame,
          frame,
          "AVLO is an Auto Machine Learning Technology For Data Streams INTEGRATED WITH TORVA AND KAFKA",
          "Product Version: 8.8.53",
          "Date Compiled: July 08, 2023",
          "-->AVLO is running on " + BuildOs() + " (" + BuildArch() + ") and Listening on " + host + " port " +
              std::to_string(port),
          frame,
          frame};
}

}  // namespace core
