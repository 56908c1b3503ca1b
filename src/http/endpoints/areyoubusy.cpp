#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "core/startup.hpp"
#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"

namespace http::endpoints {
namespace {

// Last element of a path: trailing slashes dropped, "." for an empty path.
std::string BaseName(std::string p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos || p.size() == 1) return p;
  return p.substr(slash + 1);
}

std::optional<std::string> AskWorkingDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The server never changes its working directory: asked once, not on every probe
// (load balancers probe often). Asked again each time if the first answer failed.
std::string WorkingDirectory() {
  static const std::optional<std::string> kAtStart = AskWorkingDirectory();
  if (kAtStart) return *kAtStart;
  auto now = AskWorkingDirectory();
  return now ? *now : std::string(std::strerror(errno));
}

}  // namespace

// No form parsing and no CORS headers: a bare status line for load balancers and
// the streaming platform.
void areyoubusy(const Request&, Response& res) {
  const auto& s = core::settings();
  const auto& args = core::ProgramArgs();
  std::string name = args.size() > 1 ? args[1] : (args.empty() ? std::string() : args[0]);
  std::string body = "avlo,";
  body.append(BUSY.load(std::memory_order_relaxed) == 1 ? "yes" : "no")
      .append(",")
      .append(s.MAINHOST)
      .append(",")
      .append(std::to_string(s.MAINPORT))
      .append(",")
      .append(s.MAINOS)
      .append(",")
      .append(WorkingDirectory())
      .append("/")
      .append(BaseName(name));
  Reply(res, std::move(body));
}

}  // namespace http::endpoints
