// The AVLO server process: start sequence, then serve until the listener fails.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/logfile.hpp"
#include "core/mail.hpp"
#include "core/settings.hpp"
#include "core/startup.hpp"
#include "http/help.hpp"
#include "http/server.hpp"
#include "stream/producer.hpp"

namespace {

std::string WorkingDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

void PrintHelp() {
  std::fputs(http::HelpTitle().c_str(), stdout);
  std::fputs(http::HelpText().c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  core::SetProgramArgs(args);
  auto& s = core::settings();

  if (::mkdir("avlologs", 0755) != 0) core::Warn(std::string("main - mkdir avlologs: ") + std::strerror(errno));
  core::Writeavlologs("Starting AVLO");
  core::Writeavlologs("AVLO successfully started");

  core::CommandLine cl = core::ParseCommandLine(args);
  if (cl.help) {
    PrintHelp();
    return 255;
  }

  // Routes are fixed in the route table; the server registers them before listening.
  s.MAINOS = core::BuildOs();

  // Whether avlo.env can be read at all decides how a failed start is explained.
  auto env_probe = core::ReadFile("avlo.env");
  s.KUBERNETES = core::EnvVariable("KUBERNETES", "avlo.env");
  s.TORVADEBUG = core::EnvVariable("TORVADEBUG", "avlo.env");
  s.COMPRESSIONTYPE = core::EnvVariable("COMPRESSIONTYPE", "avlo.env");
  s.LOGSENDTOEMAILS = core::EnvVariable("LOGSENDTOEMAILS", "avlo.env");
  s.LOGSENDTOEMAILSSUBJECT = core::EnvVariable("LOGSENDTOEMAILSSUBJECT", "avlo.env");
  s.LOGSENDTOEMAILFOOTER = core::EnvVariable("LOGSENDTOEMAILFOOTER", "avlo.env");
  s.COMPANYNAME = core::EnvVariable("COMPANYNAME", "avlo.env");

  core::HostPort hp = core::DecideHostPort(s.KUBERNETES, cl, args, core::SystemProbes());
  s.MAINHOST = hp.host;
  s.MAINPORT = hp.port;
  core::writeoutport(hp.host, hp.port);

  for (const auto& line : core::BannerLines(hp.host, hp.port)) core::StdLog(line);

  std::string started = core::Info("main AVLO Started");
  std::string message = core::JsonLogMessage(started, s.MAINHOST, s.MAINPORT, s.KAFKA_CONNECT_BOOTSTRAP_SERVERS);
  if (!s.LOGSENDTOEMAILS.empty()) {
    // Start-up does not wait for the mail server.
    std::thread([message] { core::sendlogemail(message); }).detach();
  }

  // JSON log messages of the model search go to the stream log topic.
  torva::InstallStreamLogWriter();

  http::ServeOptions options;
  options.secure = cl.secure;
  options.port = hp.port;
  if (cl.secure) {
    options.host = "";
    s.AVLOHOST = ":" + std::to_string(hp.port);
  } else {
    options.host = hp.host;
    s.AVLOHOST = hp.host;
  }
  s.AVLOPORT = hp.port;

  auto served = http::Serve(options);
  std::string fatal = served ? std::string("the listener stopped") : served.error().message;
  if (!env_probe) {
    fatal += "; avlo.env could not be read (looked for " + WorkingDirectory() + "/avlo.env: " +
             env_probe.error().message + "), so no host and port settings were available";
  }
  core::StdLog(fatal);
  return 1;
}
