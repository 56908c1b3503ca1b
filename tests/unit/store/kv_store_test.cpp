// The key database against an in-memory model over many random
// transactions, snapshot isolation of readers, and the inline rule.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "store/kv/db.hpp"
#include "store/kv_util.hpp"

namespace {

using store::avlodb::kv::Bucket;
using store::avlodb::kv::Db;
using store::avlodb::kv::OpenMode;
using store::avlodb::kv::Tx;
using namespace kvtest;

// Returns nullptr when the open fails, so callers must check it; the error text is only read when
// the expectation fails.
std::unique_ptr<Db> MustOpen(const std::filesystem::path& p, OpenMode mode = OpenMode::kReadWrite) {
  auto db = Db::Open(p.string(), mode);
  EXPECT_TRUE(db.has_value()) << db.error().message;
  return db ? std::move(*db) : nullptr;
}

// Creates (or gets) the bucket at a path "a" or "a/b".
Bucket* Path(Tx& tx, const std::string& path, bool create) {
  // For "b3/n1" it looks up or creates "b3" (slash at 2, next start 3), then "n1", where find
  // gives npos and the loop breaks; a failed step leaves b null and the call returns nullptr.
  Bucket* b = &tx.Root();
  std::size_t start = 0;
  while (b != nullptr && start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string name = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    auto next = create ? b->CreateBucketIfNotExists(name) : b->GetBucket(name);
    EXPECT_TRUE(next.has_value()) << next.error().message;
    b = next ? *next : nullptr;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return b;
}

// Its ASSERTs only return from this helper, so callers check HasFatalFailure afterwards.
void ExpectConsistent(Db& db, const Dump& model) {
  auto tx = db.Begin(false);
  ASSERT_TRUE(tx.has_value()) << tx.error().message;
  auto problems = store::avlodb::kv::Check(**tx);
  // problems.front() is only reached in the failure message, which gtest builds only when the list
  // is not empty.
  EXPECT_TRUE(problems.empty()) << problems.front();
  Dump got = DumpTx(**tx);
  ASSERT_EQ(got.size(), model.size());
  for (const auto& [path, kv] : model) {
    auto it = got.find(path);
    ASSERT_NE(it, got.end()) << path;
    ASSERT_EQ(it->second.size(), kv.size()) << path;
    ASSERT_TRUE(it->second == kv) << "content differs in " << path;
  }
}

TEST(KvStore, RandomTransactionsMatchModel) {
  auto dir = TempDir("model");
  auto path = dir / "m.db";
  // A fixed seed keeps every run of the test on the same sequence of operations.
  std::mt19937_64 rng(20260101);
  const std::size_t P = 4096;
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto value = [&]() {
    // Lengths: 55 draws in 100 are under 40 bytes, 35 are 40 to 1539, and 10 are 1500 up to 1500 +
    // 3 * 4096 - 1, longer than a page.
    std::size_t r = pick(100), len;
    if (r < 55) len = pick(40);           // short, mostly inline
    else if (r < 90) len = 40 + pick(1500);
    else len = 1500 + pick(3 * P);        // spans overflow pages
    std::string v(len, '\0');
    for (auto& ch : v) ch = static_cast<char>(rng());
    return v;
  };
  // Sixty top-level buckets; one draw in four adds a child "n0".."n2" and one in twenty adds
  // "d0"/"d1", giving paths such as "b5", "b5/d0" or "b5/n1/d0".
  auto bucket_path = [&]() {
    std::string p = "b" + std::to_string(pick(60));
    if (pick(4) == 0) p += "/n" + std::to_string(pick(3));
    if (pick(20) == 0) p += "/d" + std::to_string(pick(2));
    return p;
  };

  Dump model;
  int commits = 0;
  for (int t = 0; t < 1500; ++t) {
    // Reopening the file for each transaction makes every commit be read back through a fresh
    // open.
    auto db = MustOpen(path);
    ASSERT_NE(db, nullptr);
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx.has_value()) << tx.error().message;
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> changes;  // path, key, value
    const std::size_t ops = 1 + pick(8);
    for (std::size_t i = 0; i < ops; ++i) {
      std::string bp = bucket_path();
      Bucket* b = Path(**tx, bp, true);
      ASSERT_NE(b, nullptr);
      // Every bucket on the path exists (empty key: bucket only).
      for (std::size_t s = bp.find('/'); ; s = bp.find('/', s + 1)) {
        // For "b1/n2" this pushes "b1" and then "b1/n2" with an empty key, so buckets that never
        // get a Put still appear in the model, as DumpBucket lists every bucket path.
        changes.push_back({bp.substr(0, s), {"", ""}});
        if (s == std::string::npos) break;
      }
      if (pick(8) == 0) continue;
      // Only 120 keys per bucket, so later Puts often overwrite earlier ones.
      std::string key = "k" + std::to_string(pick(120));
      std::string v = value();
      ASSERT_TRUE(b->Put(key, v).has_value());
      changes.push_back({bp, {key, v}});
      auto back = b->Get(key);
      ASSERT_TRUE(back.has_value() && back->has_value());
      ASSERT_EQ(**back, v);
    }
    if (pick(10) == 0) {
      (*tx)->Rollback();
    } else {
      auto r = (*tx)->Commit();
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // The model changes only after a successful commit; changes are applied in order, so the
      // last Put to a key wins, as in the store.
      for (auto& [bp, kv] : changes) {
        auto& bucket = model[bp];
        if (!kv.first.empty()) bucket[kv.first] = std::move(kv.second);
      }
      ++commits;
    }
    if (t % 50 == 49) ExpectConsistent(*db, model);
    if (HasFatalFailure()) return;
  }
  auto db = MustOpen(path, OpenMode::kReadOnly);
  ExpectConsistent(*db, model);
  // The run must have produced the shapes it is meant to exercise: a branch
  // root at the top, and values spanning several pages.
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx.has_value());
  // NodeImage in kv_util writes 0x01 at offset 8 for branch pages, so this checks that the root
  // bucket's top page is a branch.
  auto root = (*tx)->Page((*tx)->meta().root);
  ASSERT_TRUE(root.has_value());
  std::uint16_t flags;
  std::memcpy(&flags, *root + 8, 2);
  EXPECT_EQ(flags, 0x01);
  // With one rollback in ten, about 1350 commits are expected from 1500 transactions.
  EXPECT_GT(commits, 1200);
}

TEST(KvStore, ReaderKeepsItsSnapshotWhileWritersReusePages) {
  auto dir = TempDir("snapshot");
  auto db = MustOpen(dir / "s.db");
  ASSERT_NE(db, nullptr);
  auto write = [&](const std::string& v) {
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < 40; ++i) {
      auto b = (*tx)->Root().CreateBucketIfNotExists("b" + std::to_string(i));
      ASSERT_TRUE(b.has_value());
      ASSERT_TRUE((*b)->Put("k", v + std::to_string(i)).has_value());
      // 3000 bytes is above the quarter-page inline limit tested below, so each bucket gets pages
      // of its own that later writes replace.
      ASSERT_TRUE((*b)->Put("big", std::string(3000, v[0])).has_value());
    }
    ASSERT_TRUE((*tx)->Commit().has_value());
  };
  write("old");
  auto reader = db->Begin(false);
  ASSERT_TRUE(reader.has_value());
  Dump before = DumpTx(**reader);
  for (const char* v : {"new", "xyz", "abc", "new"}) write(v);
  // Pages of the reader's snapshot were freed but not reused.
  EXPECT_EQ(DumpTx(**reader), before);
  EXPECT_TRUE(store::avlodb::kv::Check(**reader).empty());
  // Ending the read transaction lets later writes reuse its pages; a new reader then checks the
  // file is still consistent.
  reader->reset();
  write("end");
  auto after = db->Begin(false);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(DumpTx(**after)["b7"]["k"], "end7");
  EXPECT_TRUE(store::avlodb::kv::Check(**after).empty());
}

// Reads the flags of the top-level leaf element named name, and the root of
// its bucket value.
std::pair<std::uint32_t, std::uint64_t> BucketRoot(const std::filesystem::path& path, const std::string& name) {
  // Opens the file read-only and seeks name in the root; a missing or different key gives {0, ~0}.
  // Otherwise the first 8 bytes of the value are the bucket's root page id, laid out as in
  // BucketValue, where 0 means the bucket is inline.
  auto db = MustOpen(path, OpenMode::kReadOnly);
  auto tx = db->Begin(false);
  auto c = (*tx)->Root().NewCursor();
  auto it = c.Seek(name);
  if (!it || !*it || (*it)->key != name) return {0, ~0ULL};
  std::uint64_t root;
  std::memcpy(&root, (*it)->value.data(), 8);
  return {(*it)->is_bucket ? 1u : 0u, root};
}

// With key "k", vsize 991 gives 16 + 16 + 1 + 991 = 1024, exactly P / 4, and stays inline; 992
// gives 1025 and moves to a page. All cases rewrite the same key, so the bucket also goes back
// from a page to inline.
TEST(KvStore, InlineUpToAQuarterPage) {
  auto dir = TempDir("inline");
  auto path = dir / "i.db";
  const std::size_t P = 4096;
  // Inline size: 16 + (16 + ksize + vsize) per element.
  struct Case {
    std::size_t vsize;
    bool is_inline;
  };
  const Case cases[] = {{P / 4 - 16 - 16 - 1, true}, {P / 4 - 16 - 16 - 1 + 1, false}, {10, true}};
  for (const auto& c : cases) {
    auto db = MustOpen(path);
    auto tx = db->Begin(true);
    auto b = (*tx)->Root().CreateBucketIfNotExists("x");
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE((*b)->Put("k", std::string(c.vsize, 'v')).has_value());
    ASSERT_TRUE((*tx)->Commit().has_value());
    db.reset();
    auto [is_bucket, root] = BucketRoot(path, "x");
    EXPECT_EQ(is_bucket, 1u);
    EXPECT_EQ(root == 0, c.is_inline) << c.vsize;
    auto check = MustOpen(path, OpenMode::kReadOnly);
    auto rtx = check->Begin(false);
    EXPECT_TRUE(store::avlodb::kv::Check(**rtx).empty());
    EXPECT_EQ(DumpTx(**rtx)["x"]["k"], std::string(c.vsize, 'v'));
  }
}

TEST(KvStore, TwoSyncsPerCommitAndWritesNeedAWriter) {
  auto dir = TempDir("sync");
  auto db = MustOpen(dir / "c.db");
  const auto base = db->sync_count();
  auto tx = db->Begin(true);
  ASSERT_TRUE((*tx)->Root().CreateBucketIfNotExists("a").has_value());
  ASSERT_TRUE((*tx)->Commit().has_value());
  EXPECT_EQ(db->sync_count() - base, 2u);
  // A committed transaction cannot be committed again.
  EXPECT_FALSE((*tx)->Commit().has_value());  // already closed
  db.reset();

  auto ro = MustOpen(dir / "c.db", OpenMode::kReadOnly);
  EXPECT_FALSE(ro->Begin(true).has_value());
  auto rtx = ro->Begin(false);
  auto a = (*rtx)->Root().GetBucket("a");
  ASSERT_TRUE(a.has_value() && *a != nullptr);
  EXPECT_FALSE((*a)->Put("k", "v").has_value());
  EXPECT_FALSE((*rtx)->Root().CreateBucketIfNotExists("b").has_value());
  // A missing bucket is a successful lookup holding nullptr, not an error.
  auto missing = (*rtx)->Root().GetBucket("nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, nullptr);
}

}  // namespace
