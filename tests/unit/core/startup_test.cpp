/*
 * Checks how the server picks where to listen: Atoi and ParseCommandLine read the arguments, and
 * DecideHostPort combines them with the Kubernetes text and three injected probes (a port chooser,
 * a port tester and the environment lookup). Fake supplies those probes so the decision table runs
 * without the network, while Holder and the InTempDir fixture keep the real port, file and
 * environment helpers isolated when they are exercised directly.
 */
#include "core/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

#include "core/atomic_file.hpp"

namespace core {
namespace {

// The whole-integer rule (tested with the number rules), 0 for anything it
// refuses and for values beyond int.
TEST(Atoi, WholeIntegersWithinIntOr0) {
  // A range text reads as 0, as does anything one past either int bound; the lowest int is written
  // as -2147483647 - 1 because the literal 2147483648 does not fit an int.
  const std::pair<const char*, int> cases[] = {
      {"8000", 8000},         {"+12", 12},   {"-1", -1},
      {"9000:9010", 0},       {"abc", 0},    {"2147483647", 2147483647},
      {"2147483648", 0},      {"-2147483649", 0},
      {"-2147483648", -2147483647 - 1},
      {"99999999999", 0},
  };
  for (auto [in, out] : cases) EXPECT_EQ(Atoi(in), out) << in;
}

TEST(ParseCommandLine, TheFourForms) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    std::string host;
    int port;
    bool secure;
  };
  // No arguments keep host empty and port 8000, a lone "help" sets the flag, the port goes through
  // Atoi so a range gives 0, and only the fourth argument "1" turns secure on; any other count
  // falls back to the defaults, and "help" followed by a port is taken as a host.
  const Case cases[] = {
      {{"avlo"}, false, "", 8000, false},
      {{"avlo", "help"}, true, "", 8000, false},
      {{"avlo", "10.0.0.5", "9000"}, false, "10.0.0.5", 9000, false},
      {{"avlo", "h", "9000:9010"}, false, "h", 0, false},
      {{"avlo", "h", "x", "1"}, false, "h", 0, true},
      {{"avlo", "h", "1", "2"}, false, "h", 1, false},
      {{"avlo", "h", "1", "yes"}, false, "h", 1, false},
      {{"avlo", "h"}, false, "", 8000, false},                    // one argument other than help
      {{"avlo", "h", "1", "1", "extra"}, false, "", 8000, false},  // too many
      {{"avlo", "help", "1"}, false, "help", 1, false},
  };
  for (const auto& c : cases) {
    auto cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.help, c.help) << c.args.size();
    EXPECT_EQ(cl.host, c.host);
    EXPECT_EQ(cl.port, c.port);
    EXPECT_EQ(cl.secure, c.secure);
  }
}

// Fake probes: the operating system hands out 5555 on host "10.1.1.1"; ports in
// `free` are free, everything else is busy.
struct Fake {
  // Holds the environment answer and a map from exact port text to the port the tester should
  // report.
  Fake(std::optional<std::vector<std::string>> e, std::map<std::string, int> f) : env(std::move(e)), free(std::move(f)) {}
  std::optional<std::vector<std::string>> env;
  std::map<std::string, int> free;
  int choose_calls = 0;
  std::vector<std::string> probed;
  // Builds the three probes in the order the braces hand them to PortProbes; every lambda captures
  // this, so the Fake must outlive what it returns.
  PortProbes probes() {
    return PortProbes{[this] {
                        ++choose_calls;
                        return HostPort{"10.1.1.1", 5555};
                      },
                      [this](std::string_view ports) {
                        // Recording before the lookup lets tests see every text tried, busy or
                        // not.
                        probed.emplace_back(ports);
                        auto it = free.find(std::string(ports));
                        // -1 marks a busy port, the same answer isportfree gives below.
                        return it == free.end() ? -1 : it->second;
                      },
                      [this] { return env; }};
  }
};

TEST(DecideHostPort, DecisionTable) {
  using Args = std::vector<std::string>;
  using Env = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    const char* kubernetes;
    Args args;
    Env env;
    std::map<std::string, int> free;
    std::string host;
    int port;
  };
  // Rules the rows expect: no host or localhost takes the chooser's pair, "*" with a range takes
  // the tester's port or the chooser's when all are busy, an explicit address keeps its host and
  // reports -1 for a busy port, an environment answer overrides the arguments, and "ERROR" comes
  // through as host with port -1.
  const Case cases[] = {
      {"no arguments", "", {"avlo"}, {}, {}, "10.1.1.1", 5555},
      {"localhost ignores the port", "", {"avlo", "localhost", "9000"}, {}, {{"9000", 9000}}, "10.1.1.1", 5555},
      {"star with a free port in range", "", {"avlo", "*", "9000:9010"}, {}, {{"9000:9010", 9001}}, "10.1.1.1",
       9001},
      {"star with the whole range busy", "", {"avlo", "*", "9000:9010"}, {}, {}, "10.1.1.1", 5555},
      {"address with a busy port", "", {"avlo", "10.0.0.5", "9000"}, {}, {}, "10.0.0.5", -1},
      {"address with a free port", "", {"avlo", "10.0.0.5", "9000"}, {}, {{"9000", 9000}}, "10.0.0.5", 9000},
      {"address with a port range", "", {"avlo", "10.0.0.5", "9000:9002"}, {}, {{"9000:9002", 9002}}, "10.0.0.5",
       9002},
      {"kubernetes without host", "1", {"avlo"}, {}, {}, "10.1.1.1", 5555},
      {"kubernetes with host and port", "1", {"avlo", "10.0.0.5", "9000"}, {}, {{"9000", 9000}}, "10.0.0.5", 9000},
      {"env port only, free", "", {"avlo", "10.0.0.5", "9000"}, Args{"prog", "*", "9100"}, {{"9100", 9100}},
       "10.1.1.1", 9100},
      {"env port only, busy", "", {"avlo"}, Args{"prog", "*", "9100"}, {}, "10.1.1.1", 5555},
      {"env address only", "", {"avlo", "127.0.0.1", "9000"}, Args{"prog", "10.0.0.5", "*"}, {{"9000", 9000}},
       "10.0.0.5", 5555},
      {"env address and busy port", "", {"avlo"}, Args{"prog", "10.0.0.5", "9100"}, {}, "10.0.0.5", -1},
      {"env address and free port", "", {"avlo"}, Args{"prog", "10.0.0.5", "9100"}, {{"9100", 9100}}, "10.0.0.5",
       9100},
      {"env localhost", "", {"avlo", "10.0.0.5", "9000"}, Args{"prog", "localhost", "9100"}, {{"9100", 9100}},
       "10.1.1.1", 5555},
      {"unreadable settings file", "ERROR", {"avlo"}, Args{"prog", "ERROR", "ERROR"}, {}, "ERROR", -1},
  };
  // A fresh Fake per row keeps probe records and chooser counts from leaking into the next case.
  for (const auto& c : cases) {
    Fake fake(c.env, c.free);
    auto cl = ParseCommandLine(c.args);
    auto hp = DecideHostPort(c.kubernetes, cl, c.args, fake.probes());
    EXPECT_EQ(hp.host, c.host) << c.name;
    EXPECT_EQ(hp.port, c.port) << c.name;
  }
}

TEST(DecideHostPort, EnvironmentStarPortNeverProbesAndLocalhostNeverProbes) {
  Fake star(std::vector<std::string>{"prog", "*", "*"}, {});
  // With "*" for both address and port in the environment, the result is the chooser's 5555 and
  // "*" is the only text handed to the tester.
  auto hp = DecideHostPort("", ParseCommandLine({"avlo"}), {"avlo"}, star.probes());
  EXPECT_EQ(hp.port, 5555);
  EXPECT_EQ(star.probed, (std::vector<std::string>{"*"}));

  Fake local(std::nullopt, {{"9000", 9000}});
  DecideHostPort("", ParseCommandLine({"avlo", "localhost", "9000"}), {"avlo", "localhost", "9000"},
                 local.probes());
  // localhost goes straight to the chooser: no port text is tested and the chooser runs once.
  EXPECT_TRUE(local.probed.empty());
  EXPECT_EQ(local.choose_calls, 1);
}

// A listener on all interfaces that holds a port until the test ends.
struct Holder {
  int fd = -1;
  int port = 0;
  Holder() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The value-initialised sin_port is 0, so bind lets the system pick a free port and
    // getsockname reads back which one; the destructor's close releases it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Holder() { ::close(fd); }
};

TEST(isportfree, ProbesSinglePortsAndRanges) {
  Holder busy;
  std::string p = std::to_string(busy.port);
  EXPECT_EQ(isportfree(p), -1);
  EXPECT_EQ(isportfree(p + ":" + p), -1);
  // The range starts at the held port, so any answer must lie strictly above it and no more than
  // 20 past it.
  int next = isportfree(p + ":" + std::to_string(busy.port + 20));
  EXPECT_GT(next, busy.port);
  EXPECT_LE(next, busy.port + 20);
  EXPECT_EQ(isportfree(std::to_string(next)), next);  // the probe closed it again
  // Three parts, a port above 65535 and a negative port are all refused with -1.
  EXPECT_EQ(isportfree("1:2:3"), -1);
  EXPECT_EQ(isportfree("70000"), -1);
  EXPECT_EQ(isportfree("-5"), -1);
  EXPECT_EQ(isportfree("ERROR"), -1);  // non-numeric reads as 0, never a free port
  EXPECT_EQ(isportfree("0"), -1);
  EXPECT_EQ(isportfree("9:1"), -1);  // empty range
}

TEST(ChooseOpenPort, GivesAPortThatCanBeOpened) {
  auto hp = ChooseOpenPort();
  EXPECT_GT(hp.port, 0);
  // The chosen port must test free again, so ChooseOpenPort has released it before returning; the
  // host matches LastIpv4OfHostName and, when not empty, must parse as dotted IPv4.
  EXPECT_EQ(isportfree(std::to_string(hp.port)), hp.port);
  EXPECT_EQ(hp.host, LastIpv4OfHostName());
  if (!hp.host.empty()) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, hp.host.c_str(), &a), 1) << hp.host;
  }
}

class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("avlo_startup_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_, dir_;
};

TEST_F(InTempDir, WriteoutportWritesHostCommaPortWithoutLineEnd) {
  // Fixing the umask makes the expected 0644 mode independent of the caller's mask.
  mode_t old_mask = ::umask(022);
  writeoutport("10.0.0.5", 9000);
  writeoutport("", -1);  // truncates what was there
  ::umask(old_mask);
  EXPECT_EQ(*ReadFile("avlo.txt"), ",-1");
  struct stat st{};
  ASSERT_EQ(::stat("avlo.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(InTempDir, CheckenvipportPrefersTheEnvironmentThenTheFile) {
  ::unsetenv("AVLO_IP");
  ::unsetenv("AVLO_PORT");
  auto missing = checkenvipport();  // no file, no environment: "ERROR" for both
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::string>{"prog", "ERROR", "ERROR"}));

  // Quotes around the file's value are stripped, and the unset port comes back as "*".
  std::ofstream("avlo.env") << "AVLO_IP=\"10.0.0.7\"\n";
  auto l = checkenvipport();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::vector<std::string>{"prog", "10.0.0.7", "*"}));

  ::unsetenv("AVLO_IP");
  ::setenv("AVLO_PORT", "9100", 1);  // the environment wins; the file is not read
  l = checkenvipport();
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, (std::vector<std::string>{"prog", "*", "9100"}));
  ::unsetenv("AVLO_PORT");

  std::ofstream("avlo.env", std::ios::trunc) << "# nothing set\nOTHER=1\n";
  // A file that sets neither key yields no value at all, unlike the missing file's pair of
  // "ERROR".
  EXPECT_FALSE(checkenvipport());
}

TEST(BannerLines, NameTheHostPortAndBuild) {
  auto lines = BannerLines("10.0.0.5", 8000);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // The version, OS and architecture texts are matched as whole lines, and the first and last
  // lines must be nothing but asterisks.
  EXPECT_NE(all.find("Product Version: 8.8.53\n"), std::string::npos);
  EXPECT_NE(all.find("-->AVLO is running on " + BuildOs() + " (" + BuildArch() + ") and Listening on 10.0.0.5 port 8000\n"),
            std::string::npos);
  EXPECT_EQ(lines.front().find_first_not_of('*'), std::string::npos);
  EXPECT_EQ(lines.back().find_first_not_of('*'), std::string::npos);
  EXPECT_EQ(all.find("http"), std::string::npos);
}

}  // namespace
}  // namespace core
