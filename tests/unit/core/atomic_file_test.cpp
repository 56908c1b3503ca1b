#include "core/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

// Ending the writes is for the rest of the process, so it runs in a child of its own. A
// writer keeps writing while the writes end: every file it finished is whole, the write in
// progress then either finished or left nothing, no temporary file remains, and the writes
// after the end fail without creating anything.
TEST(EndStateWrites, LetsTheWriteUnderWayFinishAndRefusesTheNextOnes) {
  auto dir = fs::temp_directory_path() / ("avlo_end_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string content(1 << 20, 'x');
    int written = 0;
    std::string refusal;
    std::thread writer([&] {
      for (;; ++written) {
        auto w = core::WriteFileAtomic((dir / ("f" + std::to_string(written))).string(), content);
        if (!w) {
          refusal = w.error().message;
          return;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto removed = core::EndStateWrites(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    writer.join();
    bool ok = removed.empty() && written > 0 && refusal.find("stopping") != std::string::npos;
    for (const auto& e : fs::directory_iterator(dir)) {
      const bool temporary = e.path().filename().string().find(".tmp.") != std::string::npos;
      ok = ok && !temporary && fs::file_size(e.path()) == content.size();
    }
    ok = ok && !core::WriteFileAtomic((dir / "late").string(), "x") && !fs::exists(dir / "late");
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove_all(dir);
}

TEST(WriteFileAtomic, AMissingFolderIsNamedWithTheFileAskedFor) {
  const std::string path = "no_such_folder_" + std::to_string(::getpid()) + "/sales_jsonlrg";
  auto w = core::WriteFileAtomic(path, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "open " + path + ": No such file or directory (the folder no_such_folder_" +
                                   std::to_string(::getpid()) + " must exist)");
}

}  // namespace
