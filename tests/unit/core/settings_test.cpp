#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/atomic_file.hpp"
#include "core/limits.hpp"
#include "core/settings.hpp"

namespace {

namespace fs = std::filesystem;

fs::path TempDir() {
  auto p = fs::temp_directory_path() / ("avlo_settings_" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

TEST(EnvParser, FileFormat) {
  ::setenv("AVLO_T_HOME", "/home/x", 1);
  auto pairs = core::ParseEnvText(
      "# comment\n"
      "\n"
      "A=plain\n"
      "export B=exported\n"
      "C='single ${A} #kept'\n"
      "D=\"double ${A} \\\"q\\\"\"\n"
      "E=${A}-${AVLO_T_HOME}\n"
      "F=value # inline comment\n"
      "G=pass#word\n"
      "H=\n"
      "  I = spaced  \n"
      "J=\"multi\nline\"\n");
  ASSERT_TRUE(pairs) << pairs.error().message;
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "plain"},        {"B", "exported"},          {"C", "single ${A} #kept"},
      {"D", "double plain \"q\""}, {"E", "plain-/home/x"}, {"F", "value"},
      {"G", "pass#word"},    {"H", ""},                  {"I", "spaced"},
      {"J", "multi\nline"}};
  EXPECT_EQ(*pairs, want);
}

TEST(EnvParser, Errors) {
  EXPECT_FALSE(core::ParseEnvText("NOEQUALS\n"));
  EXPECT_FALSE(core::ParseEnvText("A='unterminated\n"));
  EXPECT_FALSE(core::ParseEnvText("BAD KEY=1\n"));
}

TEST(EnvVariable, LoadsWithoutOverridingAndReloads) {
  auto dir = TempDir();
  auto file = (dir / "avlo.env").string();
  ::setenv("AVLO_T_PRESET", "fromenv", 1);
  ::unsetenv("AVLO_T_NEW");
  ::unsetenv("AVLO_T_LATER");
  { std::ofstream(file) << "AVLO_T_PRESET=fromfile\nAVLO_T_NEW=new\n"; }
  EXPECT_EQ(core::EnvVariable("AVLO_T_PRESET", file), "fromenv");
  EXPECT_EQ(core::EnvVariable("AVLO_T_NEW", file), "new");
  EXPECT_EQ(core::EnvVariable("AVLO_T_ABSENT", file), "");
  // Keys added to the file later are picked up by the next call.
  { std::ofstream(file, std::ios::app) << "AVLO_T_LATER=later\n"; }
  EXPECT_EQ(core::EnvVariable("AVLO_T_LATER", file), "later");
  // A file that cannot be loaded gives "ERROR" (and an error value from EnvLookup).
  EXPECT_EQ(core::EnvVariable("AVLO_T_NEW", (dir / "missing.env").string()), "ERROR");
  EXPECT_FALSE(core::EnvLookup("AVLO_T_NEW", (dir / "missing.env").string()));
  fs::remove_all(dir);
}

// A request's settings file answers for that request only: two files naming
// different values each give their own, and nothing reaches the environment.
TEST(EnvVariableFileOnly, ReadsWithoutLoading) {
  auto dir = TempDir();
  auto a = (dir / "a.env").string(), b = (dir / "b.env").string();
  ::unsetenv("AVLO_T_BROKERS");
  ::setenv("AVLO_T_PINNED", "fromenv", 1);
  { std::ofstream(a) << "AVLO_T_BROKERS=a:1\nAVLO_T_BROKERS=a:2\nAVLO_T_PINNED=a\n"; }
  { std::ofstream(b) << "AVLO_T_BROKERS=b:1\n"; }
  EXPECT_EQ(core::EnvVariableFileOnly("AVLO_T_BROKERS", a), "a:2");
  EXPECT_EQ(core::EnvVariableFileOnly("AVLO_T_BROKERS", b), "b:1");
  EXPECT_EQ(std::getenv("AVLO_T_BROKERS"), nullptr);
  EXPECT_EQ(core::EnvVariableFileOnly("AVLO_T_PINNED", a), "fromenv");
  EXPECT_EQ(core::EnvVariableFileOnly("AVLO_T_ABSENT", b), "");
  EXPECT_EQ(core::EnvVariableFileOnly("AVLO_T_BROKERS", (dir / "missing.env").string()), "ERROR");
  fs::remove_all(dir);
}

// Regression: the first line of a repeated key used to win, so a token appended
// below the shipped empty line was silently not applied. The last line wins now,
// for the loader and the request-file reader alike, and the start warns once per key.
TEST(EnvVariable, ARepeatedKeyTakesItsLastLine) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;    // value of AVLO_T_REP read through the loader
    std::string warned;  // expected WARN text, "" for none
  } cases[] = {
      {"last empty", "AVLO_T_REP=secret\nAVLO_T_REP=\n", "", "sets AVLO_T_REP on lines 1 and 2; the value of line 2"},
      {"last set", "# c\nAVLO_T_REP=\nX=1\nAVLO_T_REP=secret\n", "secret",
       "sets AVLO_T_REP on lines 2 and 4; the value of line 4"},
      {"export", "export AVLO_T_REP=a\nAVLO_T_REP=b\nexport AVLO_T_REP='c d'\n", "c d",
       "sets AVLO_T_REP on lines 1, 2 and 3; the value of line 3"},
      {"quoted multi-line", "AVLO_T_REP=\"x\ny\"\nAVLO_T_REP=\"z\"\n", "z",
       "sets AVLO_T_REP on lines 1 and 3; the value of line 3"},
      {"reference sees the value so far", "AVLO_T_BASE=one\nAVLO_T_REP=${AVLO_T_BASE}\nAVLO_T_BASE=two\n", "one",
       "sets AVLO_T_BASE on lines 1 and 3; the value of line 3"},
      {"reference to the last", "AVLO_T_BASE=one\nAVLO_T_BASE=two\nAVLO_T_REP=${AVLO_T_BASE}\n", "two",
       "sets AVLO_T_BASE on lines 1 and 2; the value of line 2"},
      {"single", "AVLO_T_REP=only\n", "only", ""},
  };
  auto dir = TempDir();
  for (const Case& c : cases) {
    const std::string file = (dir / "rep.env").string();
    { std::ofstream(file, std::ios::trunc) << c.text; }
    ::unsetenv("AVLO_T_REP");
    ::unsetenv("AVLO_T_BASE");
    EXPECT_EQ(core::EnvVariableFileOnly("AVLO_T_REP", file), c.want) << c.name;
    EXPECT_EQ(std::getenv("AVLO_T_REP"), nullptr) << c.name;
    EXPECT_EQ(core::EnvVariable("AVLO_T_REP", file), c.want) << c.name;
    testing::internal::CaptureStdout();
    core::WarnRepeatedSettings(file);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.warned.empty()) {
      EXPECT_EQ(out, "") << c.name;
    } else {
      EXPECT_NE(out.find("WARN [main - " + file + " " + c.warned + " is used]"), std::string::npos)
          << c.name << ": " << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": " << out;
      EXPECT_EQ(out.find("secret"), std::string::npos) << c.name;
    }
  }
  // The environment still wins over every line of the file.
  ::setenv("AVLO_T_REP", "fromenv", 1);
  { std::ofstream((dir / "rep.env").string(), std::ios::trunc) << "AVLO_T_REP=a\nAVLO_T_REP=b\n"; }
  EXPECT_EQ(core::EnvVariable("AVLO_T_REP", (dir / "rep.env").string()), "fromenv");
  ::unsetenv("AVLO_T_REP");
  ::unsetenv("AVLO_T_BASE");
  fs::remove_all(dir);
}

TEST(AtomicFile, WritesWholeFileWithMode) {
  auto dir = TempDir();
  auto file = (dir / "state.json").string();
  ASSERT_TRUE(core::WriteFileAtomic(file, "first", 0644));
  ASSERT_TRUE(core::WriteFileAtomic(file, "second content", 0600));
  auto back = core::ReadFile(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "second content");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left behind.
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(core::WriteFileAtomic((dir / "no/such/dir/x").string(), "x"));
  EXPECT_FALSE(core::ReadFile((dir / "missing").string()));
  fs::remove_all(dir);
}

// Every whole-number setting reads the same way: blanks and "+" are accepted,
// anything else (or a value out of the bounds) keeps the default with a WARN line.
TEST(WholeSetting, OneRuleForEverySetting) {
  struct Case {
    const char* text;
    std::uint64_t want;
    bool warns;
  } cases[] = {
      {"", 7, false},     {"12", 12, false},  {" 12 ", 12, false}, {"+12", 12, false},
      {"2", 2, false},    {"1", 7, true},      {"101", 7, true},    {"-3", 7, true},
      {"12s", 7, true},   {"1e2", 7, true},
  };
  for (const auto& c : cases) {
    ::setenv("AVLO_T_WHOLE", c.text, 1);
    testing::internal::CaptureStdout();
    const std::uint64_t got = core::WholeSetting("AVLO_T_WHOLE", 7, 2, 100);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want) << c.text;
    if (c.warns) {
      EXPECT_NE(out.find(std::string("WARN [main - AVLO_T_WHOLE=") + c.text +
                         " is not a whole number of at least 2; using 7]"),
                std::string::npos)
          << c.text << ": " << out;
    } else {
      EXPECT_EQ(out, "") << c.text;
    }
  }
  ::unsetenv("AVLO_T_WHOLE");
}

}  // namespace
