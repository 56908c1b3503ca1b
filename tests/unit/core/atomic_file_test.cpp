#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The id of a process that has ended (its id is free again).
pid_t DeadPid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(StaleTemporaries, RemovesOnlyDeadWritersFiles) {
  auto dir = fs::temp_directory_path() / ("avlo_stale_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string dead = std::to_string(DeadPid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {"sales_json_.info.tmp." + dead + ".0", true},
      {"sales_jsonlrg.tmp." + dead + ".17", true},
      {"sales_json_.info.tmp." + self + ".3", false},  // this process may still rename it
      {"sales_json_.info.tmp.1.0", false},             // a live process
      {"sales_json_.info.tmp." + dead, false},         // no counter: not ours
      {"sales_json_.info.tmp.x" + dead + ".0", false},
      {"sales.tmp.csv", false},
      {".tmp." + dead + ".0", false},  // no base name
      {"sales_json_.info", false},
  };
  for (const auto& c : cases) std::ofstream(dir / c.name) << "x";
  // Same id as this process but older than it: left by an earlier process.
  const std::string earlier = "sales_jsonnn.tmp." + self + ".9";
  std::ofstream(dir / earlier) << "x";
  fs::last_write_time(dir / earlier, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  fs::create_directory(dir / ("folder.tmp." + dead + ".1"));

  auto removed = core::RemoveStaleTemporaries(dir.string());
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(dir / c.name), c.removed) << c.name;
    bool listed = std::find(removed.begin(), removed.end(), (dir / c.name).string()) != removed.end();
    EXPECT_EQ(listed, c.removed) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / earlier));
  EXPECT_TRUE(fs::is_directory(dir / ("folder.tmp." + dead + ".1")));
  EXPECT_TRUE(core::RemoveStaleTemporaries((dir / "missing").string()).empty());
  fs::remove_all(dir);
}

// Nested and existing folders are made or kept; a folder under a plain file
// fails with its name.
TEST(CreateFolders, MakesParentsAndNamesTheFolderThatFails) {
  auto dir = fs::temp_directory_path() / ("avlo_folders_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(core::CreateFolders((dir / "a" / "b").string()));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(core::CreateFolders((dir / "a").string()));
  std::ofstream(dir / "file") << "x";
  const std::string under = (dir / "file" / "c").string();
  auto made = core::CreateFolders(under);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message.rfind("cannot create folder " + under + ": ", 0), 0u) << made.error().message;
  fs::remove_all(dir);
}

// Regression: a request-named data file of /dev/zero grew memory until the process
// died, and a FIFO without a writer blocked the request for ever.
TEST(ReadRegularFile, OnlyRegularFilesWithinTheBound) {
  auto dir = fs::temp_directory_path() / ("avlo_regular_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream((dir / "data").string()) << "0123456789";
  struct Case {
    std::string path;
    std::uint64_t bound;
    std::string error;  // empty: read
  } cases[] = {
      {(dir / "data").string(), 10, ""},
      {(dir / "data").string(), 9, (dir / "data").string() + " is larger than AVLO_X (9 bytes)"},
      {fifo, 100, fifo + " is a FIFO, not a regular file"},
      {"/dev/zero", 100, "/dev/zero is a character device, not a regular file"},
      {dir.string(), 100, dir.string() + " is a folder, not a regular file"},
      {(dir / "missing").string(), 100, "open " + (dir / "missing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = core::ReadRegularFile(c.path, c.bound, "AVLO_X");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, "0123456789");
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(WriteFileAtomic, AMissingFolderIsNamedWithTheFileAskedFor) {
  const std::string path = "no_such_folder_" + std::to_string(::getpid()) + "/sales_jsonlrg";
  auto w = core::WriteFileAtomic(path, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "open " + path + ": No such file or directory (the folder no_such_folder_" +
                                   std::to_string(::getpid()) + " must exist)");
}

}  // namespace
