// The key database against files assembled byte by byte from the layout
// tables, and against files it must refuse.
#include <gtest/gtest.h>
#include <unistd.h>

#include "store/kv/db.hpp"
#include "store/kv_util.hpp"

namespace {

using store::avlodb::kv::Db;
using store::avlodb::kv::OpenMode;
using namespace kvtest;

// Pages 0-3 of an empty database: metas with txid 0 and 1, empty freelist at
// page 2, empty root leaf at page 3.
FileImage FreshImage() {
  // The page size follows the machine's, so the image matches what Db writes on that system.
  // Judging by the comment above, the arguments to Meta here are page, root page, freelist page,
  // high-water page count and txid.
  FileImage f;
  f.P = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  f.Meta(0, 3, 2, 4, 0);
  f.Meta(1, 3, 2, 4, 1);
  f.Freelist(2, {});
  // The true flag marks a leaf, here an empty one placed at its own page number 3.
  f.Place(3, NodeImage(3, true, {}, f.P));
  return f;
}

// When the open fails, this records a test failure with Db's message and returns nullptr, so
// callers only need to check for null.
std::unique_ptr<Db> MustOpen(const std::filesystem::path& p, OpenMode mode) {
  auto db = Db::Open(p.string(), mode);
  EXPECT_TRUE(db.has_value()) << db.error().message;
  return db ? std::move(*db) : nullptr;
}

// Opens read-only so reading never changes the file, and also requires Check to find no problems;
// an open failure yields an empty dump.
Dump DumpFile(const std::filesystem::path& p) {
  auto db = MustOpen(p, OpenMode::kReadOnly);
  if (!db) return {};
  auto tx = db->Begin(false);
  EXPECT_TRUE(tx.has_value());
  Dump d = DumpTx(**tx);
  auto problems = store::avlodb::kv::Check(**tx);
  EXPECT_TRUE(problems.empty()) << problems.front();
  return d;
}

// Ten plain pairs, each with first field 0, listed in ascending key order as a leaf must hold
// them.
std::vector<Elem> AlgoRecord() {
  return {{0, "Algo", "rain_jsonlrg", 0},        {0, "Algokey", "rain_json", 0},
          {0, "Created", "2026-01-02 10:11:12", 0}, {0, "DependentVariable", "rain", 0},
          {0, "Deployed", "0", 0},               {0, "DeployedTo", "", 0},
          {0, "Fieldnames", "a,b,c", 0},         {0, "Filename", "rain.csv", 0},
          {0, "Forecastaccuracy", "9.17E-01", 0}, {0, "TestResultsFile", "rain_json_test.csv", 0}};
}

// Flattens the elements to a key-to-value map, the shape Dump holds for one bucket.
Dump::mapped_type AsMap(const std::vector<Elem>& elems) {
  Dump::mapped_type m;
  for (const auto& e : elems) m[e.key] = e.value;
  return m;
}

TEST(KvFormat, NewFileIsExactlyTheFourPageLayout) {
  auto dir = TempDir("fresh");
  auto path = dir / "avlo.db";
  {
    auto db = MustOpen(path, OpenMode::kReadWrite);
    ASSERT_NE(db, nullptr);
  }
  // Creating a database and closing it at the end of the scope above must give, byte for byte, the
  // fresh four-page image.
  EXPECT_EQ(ReadAll(path), FreshImage().bytes);
  EXPECT_TRUE(DumpFile(path).empty());
}

TEST(KvFormat, ReadsAssembledFiles) {
  const std::size_t P = FreshImage().P;
  struct Case {
    const char* name;
    FileImage image;
    Dump want;
  };
  std::vector<Case> cases;
  cases.push_back({"fresh", FreshImage(), {}});
  {
    // A bucket of ten short pairs, inline in the top-level leaf.
    FileImage f = FreshImage();
    f.Meta(0, 3, 2, 4, 0);
    f.Meta(1, 3, 2, 4, 1);
    // First field 1 marks a bucket entry; its value is the whole nested bucket written inline.
    f.Place(3, NodeImage(3, true, {{1, "rain_json", InlineBucket(AlgoRecord()), 0}}, P));
    cases.push_back({"inline bucket", f, {{"rain_json", AsMap(AlgoRecord())}}});
  }
  {
    // A bucket with its own leaf page 4 (one value longer than P / 4).
    FileImage f = FreshImage();
    std::vector<Elem> pairs = {{0, "a", std::string(P / 4, 'x'), 0}, {0, "b", "", 0}, {0, "c", "3", 0}};
    f.Meta(0, 3, 2, 5, 0);
    f.Meta(1, 3, 2, 5, 1);
    // BucketValue(4) names page 4 as the bucket's root instead of holding the bucket inline, so
    // the high-water mark above is 5, one past that page.
    f.Place(3, NodeImage(3, true, {{1, "big", BucketValue(4), 0}, {0, "plain", "v", 0}}, P));
    f.Place(4, NodeImage(4, true, pairs, P));
    // Pairs kept directly in the top-level bucket show up in the dump under the empty name.
    cases.push_back({"own leaf", f, {{"", {{"plain", "v"}}}, {"big", AsMap(pairs)}}});
  }
  {
    // The top-level bucket as a branch page over two leaves, one holding a
    // nested bucket with a page of its own (an overflow leaf of 3 pages).
    FileImage f = FreshImage();
    std::string huge(2 * P + 100, 'h');
    // huge is 2P + 100 bytes and so needs three pages, which puts its leaf at pages 6-8 and the
    // high-water mark at 9.
    f.Meta(0, 3, 2, 9, 0);
    f.Meta(1, 3, 2, 9, 1);
    // A branch entry has no value; its last field is the child page, and its key is the lowest key
    // in that child.
    f.Place(3, NodeImage(3, false, {{0, "alpha", "", 4}, {0, "mid", "", 5}}, P));
    f.Place(4, NodeImage(4, true,
                         {{1, "alpha", InlineBucket({{0, "k", "1", 0}}), 0},
                          {1, "beta", InlineBucket({{1, "inner", BucketValue(6), 0}}), 0}},
                         P));
    f.Place(5, NodeImage(5, true, {{1, "mid", InlineBucket({}), 0}, {1, "zeta", InlineBucket({{0, "z", "26", 0}}), 0}}, P));
    f.Place(6, NodeImage(6, true, {{0, "huge", huge, 0}}, P));
    // A nested bucket appears under its parent's name joined by a slash, and beta itself holds no
    // plain pairs.
    cases.push_back({"branch root",
                     f,
                     {{"alpha", {{"k", "1"}}}, {"beta", {}}, {"beta/inner", {{"huge", huge}}}, {"mid", {}},
                      {"zeta", {{"z", "26"}}}}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = TempDir("read");
    WriteAll(dir / "t.db", c.image.bytes);
    EXPECT_EQ(DumpFile(dir / "t.db"), c.want);
  }
}

TEST(KvFormat, ActiveMetaChoice) {
  // Meta 0 sees bucket "zero" (root 3, freelist 2), meta 1 sees "one"
  // (root 4, freelist 5). damage: 1 meta 1 checksum, 2 meta 0 newer with a
  // bad magic, 3 meta 1 version 3, 4 meta 1 checksum and meta 0 magic,
  // 5 meta 0 newer and valid.
  const std::size_t P = FreshImage().P;
  auto build = [&](int damage) {
    FileImage f;
    f.P = P;
    // Meta 0 carries txid 4, or 6 in cases 2 and 5, and has the bad magic only in case 2.
    f.Meta(0, 3, 2, 6, damage == 2 || damage == 5 ? 6 : 4, damage == 2 ? 0x12345678 : 0xED0CDAED);
    // Meta 1 carries txid 5, so it is the newer meta when both are sound; case 3 gives it version
    // 3.
    f.Meta(1, 4, 5, 6, 5, 0xED0CDAED, damage == 3 ? 3 : 2);
    // Each meta's freelist lists the pages only the other meta uses, so whichever meta is chosen,
    // pages 0-5 are all accounted for.
    f.Freelist(2, {4, 5});
    f.Freelist(5, {2, 3});
    f.Place(3, NodeImage(3, true, {{1, "zero", InlineBucket({}), 0}}, P));
    f.Place(4, NodeImage(4, true, {{1, "one", InlineBucket({}), 0}}, P));
    if (damage == 1 || damage == 4) f.bytes[P + 72] ^= 0x01;  // meta 1 checksum
    if (damage == 4) f.bytes[16] ^= 0xFF;                    // and meta 0 magic
    return f;
  };
  struct Case {
    int damage;
    const char* want;  // bucket seen, or nullptr when refused
  };
  // Tracing the cases: 0 takes meta 1 (txid 5 over 4); 1 and 3 fall back to meta 0; 2 skips the
  // newer meta 0 for its magic; 5 takes the valid, newer meta 0; 4 has no valid meta and is
  // refused.
  const Case cases[] = {{0, "one"}, {1, "zero"}, {2, "one"}, {3, "zero"}, {4, nullptr}, {5, "zero"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    auto dir = TempDir("meta");
    auto image = build(c.damage).bytes;
    WriteAll(dir / "t.db", image);
    auto db = Db::Open((dir / "t.db").string(), OpenMode::kReadWrite);
    if (c.want == nullptr) {
      ASSERT_FALSE(db.has_value());
      EXPECT_NE(db.error().message.find("invalid meta pages"), std::string::npos) << db.error().message;
      // A refused open leaves the file exactly as it was, even in read-write mode.
      EXPECT_EQ(ReadAll(dir / "t.db"), image);
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto tx = (*db)->Begin(false);
    ASSERT_TRUE(tx.has_value());
    Dump d = DumpTx(**tx);
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.count(c.want), 1u);
  }
}

TEST(KvFormat, RefusesForeignFilesWithoutWriting) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  FileImage wrong_magic = FreshImage();
  // Both metas are changed so that neither can serve as a fallback.
  wrong_magic.Meta(0, 3, 2, 4, 0, 0xED0CDAEE);
  wrong_magic.Meta(1, 3, 2, 4, 1, 0xED0CDAEE);
  FileImage old_version = FreshImage();
  old_version.Meta(0, 3, 2, 4, 0, 0xED0CDAED, 1);
  old_version.Meta(1, 3, 2, 4, 1, 0xED0CDAED, 1);
  Bytes text(5000, 'a');
  Bytes short_file = {'h', 'e', 'l', 'l', 'o'};
  const Case cases[] = {{"wrong magic", wrong_magic.bytes, "invalid database"},
                        {"old version", old_version.bytes, "version mismatch"},
                        {"text file", text, "invalid meta pages"},
                        {"short file", short_file, "invalid meta pages"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = TempDir("refuse");
    WriteAll(dir / "t.db", c.bytes);
    // Both modes must refuse, and after the loop the file must still hold its original bytes.
    for (OpenMode mode : {OpenMode::kReadWrite, OpenMode::kReadOnly}) {
      auto db = Db::Open((dir / "t.db").string(), mode);
      ASSERT_FALSE(db.has_value());
      EXPECT_NE(db.error().message.find(c.error), std::string::npos) << db.error().message;
    }
    EXPECT_EQ(ReadAll(dir / "t.db"), c.bytes);
  }
}

TEST(KvFormat, LongFreelistIsReadAndWritten) {
  // 70,000 free pages after the root: the freelist needs the 0xFFFF form.
  FileImage f = FreshImage();
  const std::size_t P = f.P;
  const std::uint64_t nfree = 70000;
  // The freelist run needs a 16-byte header, an 8-byte count and 8 bytes per id, rounded up to
  // whole pages; with 4096-byte pages that is 560,024 bytes, or 137 pages.
  const std::uint64_t flpages = (16 + 8 + 8 * nfree + P - 1) / P;
  // The root leaf follows the freelist run: with 137 freelist pages it is page 139, and the
  // high-water mark is 70,140.
  const std::uint64_t root = 2 + flpages;
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < nfree; ++i) ids.push_back(root + 1 + i);
  const std::uint64_t pgid = root + 1 + nfree;
  f.Meta(0, root, 2, pgid, 0);
  f.Meta(1, root, 2, pgid, 1);
  f.bytes.resize(4 * P);
  f.Freelist(2, ids);
  f.Place(root, NodeImage(root, true, {{1, "rain_json", InlineBucket(AlgoRecord()), 0}}, P));
  // 70,000 ids are more than a 16-bit count can hold, so that field reads 0xFFFF and the real
  // count is stored ahead of the ids.
  ASSERT_EQ(Get16(f.bytes, 2 * P + 10), 0xFFFF);

  auto dir = TempDir("freelist");
  auto path = dir / "t.db";
  WriteAll(path, f.bytes);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(pgid * P)), 0);  // free pages: a hole
  {
    auto db = MustOpen(path, OpenMode::kReadWrite);
    ASSERT_NE(db, nullptr);
    // Every listed id is read back in order, although none of those pages is stored in the file.
    EXPECT_EQ(db->FreePages(), ids);
    auto tx = db->Begin(true);
    ASSERT_TRUE(tx.has_value());
    auto b = (*tx)->Root().CreateBucketIfNotExists("sales_json");
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE((*b)->Put("Algo", "sales_jsonrdg").has_value());
    ASSERT_TRUE((*tx)->Commit().has_value());
  }
  // New pages came from the freelist; the high-water mark did not move, and
  // the new freelist page uses the long form with the real count first.
  Bytes after = ReadPrefix(path, (root + 2 * flpages + 8) * P);
  const std::size_t m = 0;  // txid 2 writes meta page 0
  // The meta fields read here are the txid at offset 64, the high-water mark at 56 and the
  // freelist page at 48.
  EXPECT_EQ(Get64(after, m + 64), 2u);
  EXPECT_EQ(Get64(after, m + 56), pgid);
  const std::uint64_t fl = Get64(after, m + 48);
  ASSERT_LT((fl + flpages) * P, after.size());
  EXPECT_EQ(Get16(after, fl * P + 8), 0x10);
  EXPECT_EQ(Get16(after, fl * P + 10), 0xFFFF);
  const std::uint64_t n = Get64(after, fl * P + 16);
  // Taken: new root leaf and the new freelist run; released: old root and
  // the old freelist run (pending, but listed).
  EXPECT_EQ(n, nfree - 1 - flpages + 1 + flpages);
  std::uint64_t prev = 0;
  // Ids must be strictly ascending, which also rules out duplicates.
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint64_t id = Get64(after, fl * P + 24 + 8 * i);
    ASSERT_GT(id, prev);
    prev = id;
  }
  Dump d = DumpFile(path);
  // Both the new bucket and the one already in the file must read back, and DumpFile also runs
  // Check on the result.
  EXPECT_EQ(d["sales_json"], (Dump::mapped_type{{"Algo", "sales_jsonrdg"}}));
  EXPECT_EQ(d["rain_json"], AsMap(AlgoRecord()));
}

}  // namespace

namespace {

TEST(KvFormat, CheckReportsViolations) {
  const std::size_t P = FreshImage().P;
  // Every case starts from this image; k2's half-page value keeps bucket b on a leaf of its own,
  // and Pad(6) extends the image so that free page 5 is present in the file.
  auto base = [&] {
    // Root 3 names bucket "b" with its own leaf 4; page 5 is free.
    FileImage f = FreshImage();
    f.Meta(0, 3, 2, 6, 0);
    f.Meta(1, 3, 2, 6, 1);
    f.Freelist(2, {5});
    f.Place(3, NodeImage(3, true, {{1, "b", BucketValue(4), 0}}, P));
    f.Place(4, NodeImage(4, true, {{0, "k1", "v", 0}, {0, "k2", std::string(P / 2, 'v'), 0}}, P));
    f.Pad(6);
    return f;
  };
  struct Case {
    const char* name;
    FileImage image;
    const char* problem;  // nullptr: no violation
  };
  std::vector<Case> cases;
  cases.push_back({"sound", base(), nullptr});
  {
    FileImage f = base();
    // Page 4 is bucket b's leaf, so listing it as free as well is a violation.
    f.Freelist(2, {4, 5});
    cases.push_back({"reachable page listed free", f, "page 4 is both reachable and free"});
  }
  {
    FileImage f = base();
    // With nothing listed as free, page 5 belongs neither to a bucket nor to the freelist.
    f.Freelist(2, {});
    cases.push_back({"page lost", f, "page 5 is neither reachable nor free"});
  }
  {
    FileImage f = base();
    f.Place(4, NodeImage(4, true, {{0, "k2", "v", 0}, {0, "k1", "v", 0}}, P));
    cases.push_back({"keys out of order", f, "keys not ascending"});
  }
  {
    FileImage f = base();
    // Here two buckets both name page 4 as their root.
    f.Place(3, NodeImage(3, true, {{1, "a", BucketValue(4), 0}, {1, "b", BucketValue(4), 0}}, P));
    cases.push_back({"page shared by two buckets", f, "page 4 is reached twice"});
  }
  {
    FileImage f = base();
    // The branch key "m" requires every key in page 4 to be at least "m", but "a" is below it.
    f.Place(3, NodeImage(3, false, {{0, "m", "", 4}}, P));
    f.Place(4, NodeImage(4, true, {{0, "a", "v", 0}}, P));
    cases.push_back({"key below its branch key", f, "key below its branch key"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = TempDir("check");
    WriteAll(dir / "t.db", c.image.bytes);
    auto db = Db::Open((dir / "t.db").string(), OpenMode::kReadOnly);
    ASSERT_TRUE(db.has_value()) << db.error().message;
    auto tx = (*db)->Begin(false);
    ASSERT_TRUE(tx.has_value());
    auto problems = store::avlodb::kv::Check(**tx);
    if (c.problem == nullptr) {
      EXPECT_TRUE(problems.empty()) << problems.front();
      continue;
    }
    bool found = false;
    // Check may report several problems; the case passes if any one of them contains the expected
    // text.
    for (const auto& p : problems) found = found || p.find(c.problem) != std::string::npos;
    EXPECT_TRUE(found) << (problems.empty() ? "no problem reported" : problems.front());
  }
}

}  // namespace
