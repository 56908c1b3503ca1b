/*
 * Tests core::CheckDataPath against a temporary tree. The root folder holds a data file and a
 * symbolic link to a sibling folder outside the root, and another sibling's name starts with the
 * root's name. SetUp makes the root both the working directory and the data root, so relative
 * paths resolve inside it. TearDown clears the data root, then restores the working directory and
 * removes the tree.
 */
#include "core/data_root.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class DataRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs from sharing a folder, and remove_all clears whatever
    // an earlier run left behind.
    base_ = fs::temp_directory_path() / ("avlo_root_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "data");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "root" / "data" / "sales.csv") << "x";
    std::ofstream(base_ / "outside" / "secret.csv") << "x";
    fs::create_directory_symlink(base_ / "outside", base_ / "root" / "escape");
    fs::create_directories(base_ / "rootling");  // shares the root's name as a prefix
    old_cwd_ = fs::current_path();
    fs::current_path(base_ / "root");
    ASSERT_TRUE(core::SetDataRoot((base_ / "root").string()));
  }
  void TearDown() override {
    // An empty root turns the check off, as NoRootAllowsAnything shows, so later tests are not
    // confined to this tree.
    ASSERT_TRUE(core::SetDataRoot(""));
    fs::current_path(old_cwd_);
    fs::remove_all(base_);
  }
  fs::path base_, old_cwd_;
};

TEST_F(DataRoot, PathsInsideAndOutside) {
  const std::string b = base_.string();
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {"data/sales.csv", true},
      {b + "/root/data/sales.csv", true},
      {b + "/root", true},
      {"", true},                          // names no file
      {"models/new/deeper/file", true},    // folders a request creates need not exist
      {"data/../data/sales.csv", true},    // ".." through folders that exist is resolved
      {"../outside/secret.csv", false},
      {b + "/outside/secret.csv", false},
      {"escape/secret.csv", false},        // a link out of the root
      {"missing/../../outside/secret.csv", false},
      {"missing/../data/sales.csv", false},  // ".." below a folder that does not exist
      {b + "/rootling/x.csv", false},
      {"/etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto r = core::CheckDataPath("csvfile", c.path);
    EXPECT_EQ(r.has_value(), c.inside) << c.path;
    if (!r) {
      // A refused path's message names both the argument and the path exactly as given.
      EXPECT_NE(r.error().message.find("csvfile " + c.path), std::string::npos) << r.error().message;
    }
  }
}

TEST_F(DataRoot, NoRootAllowsAnything) {
  ASSERT_TRUE(core::SetDataRoot(""));
  EXPECT_TRUE(core::CheckDataPath("csvfile", "/etc/passwd"));
  // A root folder that does not exist is refused instead of being set.
  EXPECT_FALSE(core::SetDataRoot((base_ / "does-not-exist").string()));
}

}  // namespace
