#include "core/file_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;

// Readers on several threads against a writer that replaces the files: every answer
// is a whole version of its file, and once the writer is done every reader sees the
// last version.
TEST(FileCache, ReadersAgainstAWriterSeeWholeVersions) {
  auto dir = fs::temp_directory_path() / ("avlo_cache_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int kFiles = 3;
  std::vector<std::string> paths;
  for (int f = 0; f < kFiles; ++f) {
    paths.push_back((dir / ("m" + std::to_string(f))).string());
    ASSERT_TRUE(core::WriteFileAtomic(paths.back(), std::string(64, 'a')));
  }
  // Small enough that entries are dropped while others are looked up.
  core::FileCache<std::string> cache(2);
  auto load = [](const std::string& p) { return core::ReadFile(p); };
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      for (int i = 0; !done.load(); ++i) {
        auto got = cache.Get(paths[(i + r) % kFiles], load);
        if (!got) continue;
        const std::string& s = **got;
        if (s.size() != 64 || s.find_first_not_of(s[0]) != std::string::npos) ++torn;
      }
    });
  }
  std::thread writer([&] {
    for (char v = 'b'; v <= 'z'; ++v) {
      for (const auto& p : paths) ASSERT_TRUE(core::WriteFileAtomic(p, std::string(64, v)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  writer.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  for (const auto& p : paths) {
    auto got = cache.Get(p, load);
    ASSERT_TRUE(got);
    EXPECT_EQ(**got, std::string(64, 'z'));
  }
  fs::remove_all(dir);
}

}  // namespace
