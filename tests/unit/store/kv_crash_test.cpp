// A writer killed at random moments never leaves a file that is damaged or
// holds a state between two commits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "store/kv/db.hpp"
#include "store/kv_util.hpp"

namespace {

using store::avlodb::kv::Db;
using store::avlodb::kv::OpenMode;
using namespace kvtest;

// Transaction i: the counter, one pair in one of 13 buckets (some values
// spanning several pages), and every fifth time a pair in a nested bucket.
struct Change {
  std::string bucket, sub, key, value;
};

std::vector<Change> Changes(std::uint64_t i) {
  std::vector<Change> out;
  out.push_back({"state", "", "n", std::to_string(i)});
  std::size_t len = i % 10 == 0 ? 4000 + (i * 2654435761u) % 9000 : (i * 31) % 97;
  std::string v(len, static_cast<char>('a' + i % 26));
  v += std::to_string(i);
  out.push_back({"c" + std::to_string(i % 13), "", "k" + std::to_string((i * 7) % 100), v});
  if (i % 5 == 0) out.push_back({"c" + std::to_string(i % 13), "sub", "s" + std::to_string(i % 50), v.substr(0, 50)});
  return out;
}

void Apply(Dump& model, std::uint64_t i) {
  for (const Change& c : Changes(i)) {
    model[c.bucket];
    std::string path = c.sub.empty() ? c.bucket : c.bucket + "/" + c.sub;
    model[path][c.key] = c.value;
  }
}

// Child: continue the sequence from the stored counter until killed.
[[noreturn]] void Writer(const std::string& path) {
  auto db = Db::Open(path, OpenMode::kReadWrite);
  if (!db) _exit(3);
  std::uint64_t n = 0;
  {
    auto tx = (*db)->Begin(false);
    if (!tx) _exit(3);
    auto state = (*tx)->Root().GetBucket("state");
    if (!state) _exit(3);
    if (*state != nullptr) {
      auto v = (*state)->Get("n");
      if (!v || !*v) _exit(3);
      n = std::stoull(std::string(**v));
    }
  }
  for (std::uint64_t i = n + 1;; ++i) {
    auto tx = (*db)->Begin(true);
    if (!tx) _exit(4);
    for (const Change& c : Changes(i)) {
      auto b = (*tx)->Root().CreateBucketIfNotExists(c.bucket);
      if (!b) _exit(4);
      if (!c.sub.empty()) b = (*b)->CreateBucketIfNotExists(c.sub);
      if (!b || !(*b)->Put(c.key, c.value)) _exit(4);
    }
    if (!(*tx)->Commit()) _exit(5);
  }
}

TEST(KvCrash, KilledWriterLeavesACommittedState) {
  auto dir = TempDir("crash");
  const std::string path = (dir / "c.db").string();
  ASSERT_TRUE(Db::Open(path, OpenMode::kReadWrite).has_value());
  std::mt19937 rng(7);
  Dump model;
  std::uint64_t applied = 0;
  int kills_mid_run = 0;
  // Kills land 1 to 40 ms after the fork. While fewer than half the rounds so far
  // ended after a commit, the window widens by an eighth per round (up to 200 ms),
  // so that on a slow or busy machine (or under emulation) the kills still land
  // mid-run; on a machine where most do, it stays as it is.
  std::uint32_t window_us = 39000;
  for (int round = 0; round < 220; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) Writer(path);
    ::usleep(1000 + rng() % window_us);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped by itself, status " << status;

    auto db = Db::Open(path, OpenMode::kReadOnly);
    ASSERT_TRUE(db.has_value()) << "round " << round << ": " << db.error().message;
    auto tx = (*db)->Begin(false);
    ASSERT_TRUE(tx.has_value());
    auto problems = store::avlodb::kv::Check(**tx);
    ASSERT_TRUE(problems.empty()) << "round " << round << ": " << problems.front();
    Dump got = DumpTx(**tx);
    std::uint64_t n = got.count("state") ? std::stoull(got["state"]["n"]) : 0;
    ASSERT_GE(n, applied);
    if (n > applied) ++kills_mid_run;
    if (2 * kills_mid_run < round + 1) window_us = std::min<std::uint32_t>(window_us + window_us / 8, 199000);
    while (applied < n) Apply(model, ++applied);
    ASSERT_TRUE(got == model) << "round " << round << ": content is not the state after commit " << n;
  }
  // The writer must have run: many commits, most rounds ending mid-run
  // (loose bounds; sync speed varies from machine to machine).
  EXPECT_GT(applied, 100u);
  EXPECT_GT(kills_mid_run, 50);
}

}  // namespace
