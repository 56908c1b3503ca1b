/*
 * Tests the deployment helpers: parsing a credentials file into host, port, user and password, the
 * fixed message Sftplogin returns when that file cannot be read, and Deploycopy copying a file
 * byte for byte with mode 0644. Each test works in a temporary folder of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "store/deploy.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A folder of the test's own, removed afterwards, with a helper to write files into it.
struct TempDir : testfiles::TempDir {
  TempDir() : testfiles::TempDir("deploy") {}
  // Writes in binary mode so NUL and every other byte reach the file unchanged, and returns the
  // full path.
  std::string File(const std::string& name, const std::string& content) const {
    auto p = (path() / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

TEST(Readcreds, LineRules) {
  TempDir d;
  // Fields a case's text does not supply are expected back as an empty string, or as port 0.
  struct Case {
    const char* name;
    const char* text;
    const char* host;
    int port;
    const char* user;
    const char* pass;
  } cases[] = {
      {"plain", "FTPHost:10.0.0.5\nFTPPort:22\nFTPUser:bob\nFTPPass:secret\n", "10.0.0.5", 22, "bob", "secret"},
      {"any order, CRLF", "FTPPass:pw\r\nFTPUser:u\r\nFTPHost:h\r\nFTPPort:2222\r\n", "h", 2222, "u", "pw"},
      {"value between first and second colon", "FTPPass:ab:cd\nFTPHost:h:ignored\n", "h", 0, "", "ab"},
      {"not trimmed", "FTPUser: bob \n", "", 0, " bob ", ""},
      {"later line wins", "FTPHost:a\nFTPHost:b\n", "b", 0, "", ""},
      {"name anywhere in the line", "MyFTPPassword:x\n", "", 0, "", "x"},
      {"port not a number", "FTPPort:22a\n", "", 0, "", ""},
      {"name without colon is ignored", "FTPHost\nFTPHost:h\nFTPPass\n", "h", 0, "", ""},
      {"other lines ignored", "# comment\nHost:zzz\n\nFTPPort:21\n", "", 21, "", ""},
  };
  // The same file is rewritten for every case, so no case sees an earlier case's lines.
  for (const auto& c : cases) {
    auto creds = store::avloftp::readcreds(d.File("creds.txt", c.text));
    EXPECT_EQ(creds.host, c.host) << c.name;
    EXPECT_EQ(creds.port, c.port) << c.name;
    EXPECT_EQ(creds.user, c.user) << c.name;
    EXPECT_EQ(creds.password, c.pass) << c.name;
  }
}

TEST(Readcreds, UnreadableOrOverlongGivesPortMinusOne) {
  TempDir d;
  // Port -1 is the failure sign, and a 70,000-character line counts as overlong.
  EXPECT_EQ(store::avloftp::readcreds((d / "missing.txt").string()).port, -1);
  EXPECT_EQ(store::avloftp::readcreds(d.File("long.txt", "FTPHost:" + std::string(70000, 'x') + "\n")).port, -1);
  // A request may name a device that never ends: reading stops instead of filling memory.
  EXPECT_EQ(store::avloftp::readcreds("/dev/zero").port, -1);
}

TEST(Sftplogin, UnreadableCredentialsGiveTheFixedText) {
  TempDir d;
  auto r = store::avloftp::Sftplogin("a_json", "a_jsonlrg", 2, "/r", (d / "missing").string(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ERROR: Cannot make FTP connection. Check credentials.");
}

TEST(Deploycopy, CopiesWholeFileWith0644) {
  TempDir d;
  std::string content(100000, '\0');
  // Multiplying the index by 7, an odd number, cycles through all 256 byte values including NUL,
  // so a copy that stopped early or altered bytes would not match.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  auto src = d.File("model", content);
  auto dst = (d / "copy").string();
  ::umask(022);
  // With the umask fixed at 022 just above, a copy created with mode 0644 keeps all of it, so the
  // expected bits do not depend on the environment.
  auto r = store::Deploycopy(src, dst);
  ASSERT_TRUE(r);
  // Success is reported as the text "1".
  EXPECT_EQ(*r, "1");
  EXPECT_EQ(testfiles::Slurp(dst), content);
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A missing source and a destination folder that does not exist both give an error.
  EXPECT_FALSE(store::Deploycopy((d / "missing").string(), dst));
  EXPECT_FALSE(store::Deploycopy(src, (d / "no/such/dir/x").string()));
}

}  // namespace
