#pragma once
// Process start: command line, host and port choice, port file, banner.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// Timeout of outgoing HTTP clients, in seconds.
inline constexpr int kDefaultClientTimeoutSeconds = 120;

// The command line as given (argv[0] first); set once at start, read by /areyoubusy.
void SetProgramArgs(std::vector<std::string> args);
const std::vector<std::string>& ProgramArgs();

// Decimal integer as the command line reads it (ParseWholeInteger): text that is
// not one, or a value beyond int, reads as 0.
int Atoi(std::string_view s);

struct CommandLine {
  bool help = false;
  std::string host;  // "" when not given
  int port = 8000;
  bool secure = false;
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// Name of the operating system and processor architecture of this build.
std::string BuildOs();    // "Linux", "Darwin", ...
std::string BuildArch();  // "amd64", "arm64", ...

// AVLO_IP and AVLO_PORT from the environment, or else from avlo.env; nothing when both
// are empty, else {"prog", ip or "*", port or "*"}.
std::optional<std::vector<std::string>> checkenvipport();

// "p" or "a:b": the first port from which a TCP listener on all interfaces can be
// opened (and closed again at once), else -1. Port 0 is never free.
int isportfree(std::string_view ports);

struct HostPort {
  std::string host;
  int port = 0;
};
// A free port from the operating system and the last IPv4 address of this machine's
// host name ("" when there is none).
HostPort ChooseOpenPort();
// The last IPv4 address the host name resolves to, "" when none.
std::string LastIpv4OfHostName();

// Writes "avlo.txt": exactly "<host>,<port>", permission bits 0666 before the umask.
void writeoutport(const std::string& host, int port);

// The host and port decision. The probes are parameters so the table can be tested
// without touching the network.
struct PortProbes {
  std::function<HostPort()> choose_open_port;
  std::function<int(std::string_view)> isportfree;
  std::function<std::optional<std::vector<std::string>>()> checkenvipport;
};
PortProbes SystemProbes();
HostPort DecideHostPort(std::string_view kubernetes, const CommandLine& cl, const std::vector<std::string>& args,
                        const PortProbes& probes);

// The standard logger: "YYYY/MM/DD hh:mm:ss " + text on standard error, one write per line.
void StdLog(std::string_view text);
// The start banner lines, without the logger prefix.
std::vector<std::string> BannerLines(const std::string& host, int port);

}  // namespace core
