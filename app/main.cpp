// The AVLO server process: start sequence, then serve until the listener fails.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/background.hpp"
#include "core/console.hpp"
#include "core/data_root.hpp"
#include "core/limits.hpp"
#include "core/logfile.hpp"
#include "core/mail.hpp"
#include "core/settings.hpp"
#include "core/startup.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "http/access.hpp"
#include "http/help.hpp"
#include "http/server.hpp"
#include "engines/registry.hpp"
#include "search/training.hpp"
#include "stream/producer.hpp"

namespace {

std::string WorkingDirectory() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// A connection bound or time from a setting (core::WholeSetting), 0 to 10^9.
int LimitSetting(const std::string& key, int fallback) {
  return static_cast<int>(core::WholeSetting(key, static_cast<std::uint64_t>(std::max(fallback, 0)), 0, 1000000000));
}

// SIGTERM stops the server in order. The signal is blocked in every thread (threads
// inherit the mask of the thread that starts them, so this runs before any is started)
// and taken by one thread of its own, which asks the server to stop.
sigset_t BlockTerm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  return term;
}

void StopOnTerm(const sigset_t& term) {
  std::thread([term] {
    int sig = 0;
    while (sigwait(&term, &sig) != 0) {
    }
    http::RequestStop();
  }).detach();
}

// After a stop: the state writes still under way get a short time to finish, the
// temporary files of those that do not are removed, and the process ends at once with
// status 0 (the trainings still running end with it; their previous complete files stay).
[[noreturn]] void EndAfterStop() {
  constexpr auto kLastWrites = std::chrono::seconds(2);
  for (const auto& path : core::EndStateWrites(std::chrono::steady_clock::now() + kLastWrites)) {
    core::Info("main - removed the unfinished temporary file " + path);
  }
  core::Info("main AVLO stopped");
  std::fflush(nullptr);
  std::_Exit(0);
}

void PrintHelp() {
  std::fputs(http::HelpTitle().c_str(), stdout);
  std::fputs(http::HelpText().c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The boosted-tree kind trains on OpenMP threads while the other kinds train
// on theirs. OpenMP's default wait policy spins idle threads at full speed, which
// on a small machine starves the other kinds (a training several times slower);
// the policy is read once when the library loads, so the process starts again
// with it set to sleep unless the caller chose one.
static void SleepingOpenMpThreads(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr) return;
  if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Still here: carry on with the default policy.
}

int main(int argc, char** argv) {
  core::FixAllocatorThresholds();
  SleepingOpenMpThreads(argv);
  const sigset_t term = BlockTerm();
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

  // A process killed between writing a state file's temporary copy and renaming it
  // leaves the copy behind; the complete file is still the old one.
  for (const std::string& folder : store::StateFolders()) {
    for (const auto& path : core::RemoveStaleTemporaries(folder)) {
      core::Info("main - removed the unfinished temporary file " + path);
    }
  }

  // Routes are fixed in the route table; the server registers them before listening.
  s.MAINOS = core::BuildOs();

  // Whether avlo.env can be read at all decides how a failed start is explained.
  auto env_probe = core::ReadFile("avlo.env");
  core::WarnRepeatedSettings("avlo.env");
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
  search::SetStreamLogWriter(&stream::WriteSearchLog);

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
  // avlo.env was loaded into the environment by the reads above.
  options.limits.request_timeout_s = LimitSetting("AVLO_REQUEST_TIMEOUT", options.limits.request_timeout_s);
  options.limits.idle_timeout_s = LimitSetting("AVLO_IDLE_TIMEOUT", options.limits.idle_timeout_s);
  options.limits.write_timeout_s = LimitSetting("AVLO_WRITE_TIMEOUT", options.limits.write_timeout_s);
  options.limits.max_per_address = LimitSetting("AVLO_MAX_CONNECTIONS_PER_ADDRESS", options.limits.max_per_address);
  options.limits.max_connections = LimitSetting("AVLO_MAX_CONNECTIONS", options.limits.max_connections);
  core::SetLimits(core::LimitsFromEnvironment());
  engines::CheckKindsSetting();
  http::SetAccessToken(core::GetEnv("AVLO_TOKEN"));
  if (auto root = core::SetDataRoot(core::GetEnv("AVLO_DATAROOT")); !root) {
    // Serving without the confinement the settings ask for would be worse than not serving.
    core::Err("main - " + root.error().message);
    core::StdLog("AVLO_DATAROOT cannot be used: " + root.error().message);
    return 1;
  }
  if (store::ShippedPassphraseInUse()) {
    core::Warn("main - models are sealed with the passphrase shipped in avlo.env: set MODELPASSPHRASE to a "
               "secret of your own (before the first training; models sealed under one passphrase open only "
               "with it)");
  }

  options.stop_seconds = LimitSetting("AVLO_STOP_SECONDS", options.stop_seconds);

  StopOnTerm(term);
  auto served = http::Serve(options);
  if (served) EndAfterStop();
  std::string fatal = served.error().message;
  if (!env_probe) {
    fatal += "; avlo.env could not be read (looked for " + WorkingDirectory() + "/avlo.env: " +
             env_probe.error().message + "), so no host and port settings were available";
  }
  core::StdLog(fatal);
  return 1;
}
