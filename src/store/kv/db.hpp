#pragma once
// The key database: one file, a copy-on-write B+tree of nested buckets in the
// layout of layout.hpp.
//
// Usage: open a Db, begin a transaction, reach buckets from tx.Root(), commit
// or roll back. A Db is used by one thread at a time. Read transactions may
// stay open while a write transaction commits; they keep seeing their own
// snapshot, because pages freed by later commits are reused only after every
// reader that could see them has ended. At most one write transaction is open
// at a time; transactions must end before their Db is destroyed. A Db
// opened for writing holds an exclusive flock on the file
// until it is closed; a read-only Db holds a shared one.
//
// Views (std::string_view) returned by Get and the cursor stay valid until
// the transaction ends or, in a write transaction, until the next Put or
// CreateBucketIfNotExists.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "store/kv/layout.hpp"

namespace store::avlodb::kv {

class Db;
class Tx;
class Bucket;
struct Node;
struct Mapping;

enum class OpenMode { kReadOnly, kReadWrite };

// One element of a bucket: a key/value pair or a nested bucket (value is then
// the raw bucket value).
struct Item {
  std::string_view key;
  std::string_view value;
  bool is_bucket = false;
};

// Ordered walk over the elements of one bucket.
class Cursor {
 public:
  explicit Cursor(Bucket* bucket) : bucket_(bucket) {}
  // Each returns the element reached, or nullopt past the end.
  core::Result<std::optional<Item>> First();
  core::Result<std::optional<Item>> Next();
  // First element whose key is >= key.
  core::Result<std::optional<Item>> Seek(std::string_view key);

 private:
  friend class Bucket;
  // One level of the path from the bucket's root: a page or a node.
  struct Ref {
    PageId pgid = 0;
    const unsigned char* page = nullptr;  // when node is null
    Node* node = nullptr;
    int index = 0;
    int Count() const;
    bool IsLeaf() const;
    std::string_view Key(int i) const;
    PageId Child(int i) const;
  };
  core::Result<void> Push(PageId pgid);
  core::Result<void> Search(std::string_view key, PageId pgid);
  core::Result<void> DescendFirst();
  core::Result<std::optional<Item>> Current();
  core::Result<std::optional<Item>> SkipEmpty();
  // The element with exactly this key; leaves the path at its place.
  core::Result<std::optional<Item>> Find(std::string_view key);
  // Materializes the nodes along the path and returns the leaf's node.
  core::Result<Node*> LeafNode();

  // The path from the root, without heap allocation; a tree of fan-out >= 2
  // and this depth would need more than 2^31 pages.
  struct Path {
    static constexpr std::size_t kMax = 32;
    Ref refs[kMax];
    std::size_t n = 0;
    bool empty() const { return n == 0; }
    std::size_t size() const { return n; }
    Ref& back() { return refs[n - 1]; }
    Ref& operator[](std::size_t i) { return refs[i]; }
    void push_back(const Ref& r) { refs[n++] = r; }
    void pop_back() { --n; }
    void clear() { n = 0; }
  };

  Bucket* bucket_;
  Path stack_;
};

class Bucket {
 public:
  Bucket(Tx* tx, BucketHeader header, std::string inline_page);
  ~Bucket();
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // The nested bucket, or nullptr when there is none under that name.
  core::Result<Bucket*> GetBucket(std::string_view name);
  core::Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // The value of a key/value pair, or nullopt when absent (or a bucket).
  core::Result<std::optional<std::string_view>> Get(std::string_view key);
  core::Result<void> Put(std::string_view key, std::string_view value);
  Cursor NewCursor() { return Cursor(this); }
  Tx& tx() { return *tx_; }
  PageId root() const { return header_.root; }

 private:
  friend class Cursor;
  friend class Tx;
  friend struct Node;
  core::Result<Node*> NodeFor(PageId pgid, Node* parent);
  Node* NewNode();
  // A validated leaf or branch page of this bucket (0: the inline page).
  core::Result<const unsigned char*> PageFor(PageId pgid);
  core::Result<Bucket*> OpenChild(std::string_view name, std::string_view value);
  bool Inlineable() const;
  std::string InlineValue() const;
  core::Result<void> SpillChildren();
  core::Result<void> SpillNodes();

  Tx* tx_;
  BucketHeader header_;
  std::string inline_page_;  // copy of the inline page when root == 0
  Node* root_node_ = nullptr;
  std::vector<std::unique_ptr<Node>> nodes_owned_;
  std::map<PageId, Node*> nodes_;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> children_;
};

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool writable() const { return writable_; }
  // The top-level bucket; its elements are the named buckets.
  Bucket& Root() { return *root_; }
  // The meta this transaction started from (a write transaction: with its
  // txid already advanced).
  const Meta& meta() const { return meta_; }
  core::Result<void> Commit();
  void Rollback();

  // Page access (checked against the file and the high-water mark).
  // Returns the page and, through span, the bytes it covers.
  core::Result<const unsigned char*> Page(PageId id, std::size_t* span = nullptr) const;

 private:
  friend class Db;
  friend class Bucket;
  friend struct Node;
  Tx(Db* db, bool writable);
  core::Result<unsigned char*> Allocate(std::size_t npages, PageId* id);
  core::Result<void> Free(PageId id);
  core::Result<void> WriteFreelist();
  void Close();

  Db* db_;
  bool writable_;
  bool closed_ = false;
  Meta meta_{};
  std::shared_ptr<Mapping> map_;
  std::unique_ptr<Bucket> root_;
  std::map<PageId, std::vector<unsigned char>> dirty_;
  std::vector<PageId> taken_from_free_;  // returned on rollback
  std::vector<PageId> freed_;            // pending release after commit
  std::unordered_set<PageId> validated_; // node pages already checked
};

class Db {
 public:
  // Opens (read-write: creating an empty database when the file is missing
  // or empty) and validates the file. A file that is not a valid database is
  // refused and left untouched. Without lock_wait the call waits for the lock
  // as long as another holder keeps it; with it, it fails once that time passed.
  static core::Result<std::unique_ptr<Db>> Open(const std::string& path, OpenMode mode,
                                                std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  core::Result<std::unique_ptr<Tx>> Begin(bool writable);
  // Releases the lock and the file. Open transactions must have ended.
  void Close();

  std::uint32_t page_size() const { return page_size_; }
  bool read_only() const { return mode_ == OpenMode::kReadOnly; }
  // Free page numbers (including those pending release), ascending.
  std::vector<PageId> FreePages() const;
  // Number of fdatasync calls made since open.
  std::uint64_t sync_count() const { return syncs_; }

 private:
  friend class Tx;
  Db() = default;
  core::Result<void> Init();
  core::Result<void> Load();
  core::Result<void> ReadFreelist();
  core::Result<void> Remap();
  core::Result<void> Sync();
  void ReleasePending();
  void EndTx(Tx* tx);

  std::string path_;
  OpenMode mode_ = OpenMode::kReadOnly;
  int fd_ = -1;
  std::uint32_t page_size_ = 4096;
  Meta meta_{};
  std::shared_ptr<Mapping> map_;
  std::vector<PageId> free_;                    // ascending
  std::map<TxId, std::vector<PageId>> pending_;  // freed by txid, not yet reusable
  std::multiset<TxId> readers_;                 // txids seen by open read transactions
  bool writer_open_ = false;
  bool failed_ = false;  // a commit failed after the meta write began
  std::uint64_t syncs_ = 0;
};

// Checks the invariants of the transaction's snapshot: every reachable page
// in range and of the expected kind, no page reached twice, no page both
// reachable and free, no page lost, keys ascending within every page and
// within their parent's bounds. Returns one line per violation.
std::vector<std::string> Check(Tx& tx);

}  // namespace store::avlodb::kv
