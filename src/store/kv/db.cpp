// File handling of the key database: open and validation, the memory map,
// page allocation, the freelist and the commit sequence.
#include "store/kv/db.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "store/kv/node.hpp"

namespace store::avlodb::kv {

// A read-only shared mapping of the whole file. Transactions keep the
// mapping they started with alive; a commit that grows the file maps anew.
struct Mapping {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  ~Mapping() {
    if (data != nullptr) ::munmap(const_cast<unsigned char*>(data), size);
  }
};

namespace {

// Must be called right after the failing system call, before anything else can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

core::Result<void> PreadAll(int fd, void* buf, std::size_t n, std::uint64_t off, std::size_t* got) {
  std::size_t done = 0;
  while (done < n) {
    // Reads until n bytes are in or end of file is reached. A short file leaves the rest of buf as
    // the caller set it, and got reports the bytes actually read.
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(Errno("read"));
    }
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  if (got != nullptr) *got = done;
  return {};
}

core::Result<void> PwriteAll(int fd, const void* buf, std::size_t n, std::uint64_t off) {
  std::size_t done = 0;
  while (done < n) {
    // pwrite may write fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t r = ::pwrite(fd, static_cast<const char*>(buf) + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(Errno("write"));
    }
    done += static_cast<std::size_t>(r);
  }
  return {};
}

std::uint64_t MetaChecksum(const Meta& m) {
  return Fnv1a(reinterpret_cast<const unsigned char*>(&m), kMetaChecked);
}

// Validation of one meta page; the error names what was found.
core::Result<void> ValidateMeta(const Meta& m) {
  if (m.magic != kMagic) {
    return core::Fail("invalid database (magic " + Hex(m.magic) + ", expected " + Hex(kMagic) + ")");
  }
  if (m.version != kVersion) {
    return core::Fail("version mismatch (version " + std::to_string(m.version) + ", expected 2)");
  }
  // A stored checksum of zero skips the comparison.
  if (m.checksum != 0 && m.checksum != MetaChecksum(m)) return core::Fail("checksum error");
  // The page size must be a power of two from 512 to 1 MiB. For example, 4096 & 4095 is 0 and
  // passes, while 3000 & 2999 is not 0 and fails.
  if (m.page_size < 512 || m.page_size > (1u << 20) || (m.page_size & (m.page_size - 1)) != 0) {
    return core::Fail("invalid database (page size " + std::to_string(m.page_size) + ")");
  }
  return {};
}

void WriteMetaPage(unsigned char* buf, PageId id, const Meta& m) {
  PageHeader h{id, kMetaPage, 0, 0};
  std::memcpy(buf, &h, sizeof h);
  std::memcpy(buf + kMetaOffset, &m, sizeof m);
}

std::uint32_t OsPageSize() {
  long p = ::sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<std::uint32_t>(p) : 4096;
}

}  // namespace

// ---------------------------------------------------------------- Db

core::Result<std::unique_ptr<Db>> Db::Open(const std::string& path, OpenMode mode,
                                          std::optional<std::chrono::milliseconds> lock_wait) {
  std::unique_ptr<Db> db(new Db());  // private constructor
  db->path_ = path;
  db->mode_ = mode;
  const bool ro = mode == OpenMode::kReadOnly;
  // Only read-write mode creates the file. Read-only mode takes a shared lock, so several readers
  // may share the file, while a writer excludes all others.
  db->fd_ = ::open(path.c_str(), ro ? O_RDONLY | O_CLOEXEC : O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (db->fd_ < 0) return core::Fail(Errno("cannot open " + path));
  const int kind = ro ? LOCK_SH : LOCK_EX;
  if (!lock_wait) {
    while (::flock(db->fd_, kind) != 0) {
      if (errno != EINTR) return core::Fail(Errno("cannot lock " + path));
    }
  } else {
    // flock has no time-out of its own: try without blocking until the time is up.
    const auto deadline = std::chrono::steady_clock::now() + *lock_wait;
    // Polls every 10 ms. Any error other than "would block" ends the wait at once.
    while (::flock(db->fd_, kind | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return core::Fail(Errno("cannot lock " + path));
      if (std::chrono::steady_clock::now() >= deadline)
        return core::Fail("cannot lock " + path + ": held by another process for more than " +
                          std::to_string(lock_wait->count()) + " ms");
      ::usleep(10000);
    }
  }
  struct stat st{};
  if (::fstat(db->fd_, &st) != 0) return core::Fail(Errno("cannot stat " + path));
  // An empty file is a new database, which read-only mode cannot create.
  if (st.st_size == 0) {
    if (ro) return core::Fail(path + ": invalid database (empty file)");
    if (auto r = db->Init(); !r) return std::unexpected(r.error());
  }
  if (auto r = db->Load(); !r) return core::Fail(path + ": " + r.error().message);
  return db;
}

Db::~Db() { Close(); }

void Db::Close() {
  // The mapping is released before the descriptor is closed. Setting fd_ to -1 makes a second
  // Close, including the one in the destructor, do nothing.
  map_.reset();
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

// Writes a new, empty database: two metas, an empty freelist and an empty
// root leaf, in one write, then syncs.
core::Result<void> Db::Init() {
  // The new database takes four pages of the system page size: metas at pages 0 and 1, the
  // freelist header at page 2 and the root leaf header at page 3. All other bytes are zero.
  const std::uint32_t p = OsPageSize();
  std::vector<unsigned char> buf(std::size_t{4} * p, 0);
  for (PageId i = 0; i < 2; ++i) {
    Meta m{kMagic, kVersion, p, 0, 3, 0, 2, 4, i, 0};
    m.checksum = MetaChecksum(m);
    WriteMetaPage(buf.data() + i * p, i, m);
  }
  PageHeader fl{2, kFreelistPage, 0, 0};
  std::memcpy(buf.data() + 2 * p, &fl, sizeof fl);
  PageHeader leaf{3, kLeafPage, 0, 0};
  std::memcpy(buf.data() + 3 * p, &leaf, sizeof leaf);
  if (auto r = PwriteAll(fd_, buf.data(), buf.size(), 0); !r) return core::Fail(path_ + ": " + r.error().message);
  return Sync();
}

core::Result<void> Db::Sync() {
  // Counted even when the sync fails.
  ++syncs_;
  if (::fdatasync(fd_) != 0) return core::Fail(Errno(path_ + ": sync"));
  return {};
}

// Picks the active meta, maps the file and reads the freelist.
core::Result<void> Db::Load() {
  // Meta 0 lies inside the first page. Its page size, or the system page size when meta 0 is
  // invalid, gives the offset of meta 1. Meta 1 counts only if it agrees on that size.
  unsigned char first[4096] = {};
  std::size_t got = 0;
  if (auto r = PreadAll(fd_, first, sizeof first, 0, &got); !r) return r;
  Meta m0{}, m1{};
  std::memcpy(&m0, first + kMetaOffset, sizeof m0);
  auto v0 = ValidateMeta(m0);
  page_size_ = v0 ? m0.page_size : OsPageSize();
  unsigned char second[sizeof(PageHeader) + sizeof(Meta)] = {};
  if (auto r = PreadAll(fd_, second, sizeof second, page_size_, nullptr); !r) return r;
  std::memcpy(&m1, second + kMetaOffset, sizeof m1);
  auto v1 = ValidateMeta(m1);
  if (v1 && m1.page_size != page_size_) v1 = core::Fail("invalid database (page size differs from meta 0)");
  if (!v0 && !v1) {
    return core::Fail("invalid meta pages (meta 0: " + v0.error().message + "; meta 1: " + v1.error().message + ")");
  }
  if (v0 && v1) {
    // When both metas are valid, the one with the higher txid is the newer commit.
    meta_ = m1.txid > m0.txid ? m1 : m0;
  } else {
    meta_ = v0 ? m0 : m1;
  }
  // Pages 0 and 1 are metas, so the root and the freelist must lie in [2, pgid). With the freelist
  // and a root there are at least four pages.
  if (meta_.pgid < 4 || meta_.root < 2 || meta_.root >= meta_.pgid || meta_.freelist < 2 ||
      meta_.freelist >= meta_.pgid) {
    return core::Fail("invalid meta pages (page numbers out of range)");
  }
  // The mapping must exist before the freelist is read, because page access goes through it.
  if (auto r = Remap(); !r) return r;
  return ReadFreelist();
}

core::Result<void> Db::Remap() {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return core::Fail(Errno("stat"));
  // An unchanged size keeps the current mapping. A new one replaces map_, while transactions still
  // holding the old shared_ptr keep it mapped.
  if (map_ && map_->size == static_cast<std::size_t>(st.st_size)) return {};
  auto m = std::make_shared<Mapping>();
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return core::Fail(Errno("mmap"));
  m->data = static_cast<const unsigned char*>(p);
  m->size = static_cast<std::size_t>(st.st_size);
  map_ = std::move(m);
  return {};
}

core::Result<void> Db::ReadFreelist() {
  // A temporary read transaction reuses Page's range and header checks. Closing it removes its
  // entry from readers_, and the returned pointer stays valid because map_ still holds the
  // mapping.
  Tx probe(this, false);
  std::size_t span = 0;
  auto page = probe.Page(meta_.freelist, &span);
  probe.Close();
  if (!page) return std::unexpected(page.error());
  PageHeader h{};
  std::memcpy(&h, *page, sizeof h);
  if (h.flags != kFreelistPage) return core::Fail("freelist page " + std::to_string(meta_.freelist) + " has flags " + Hex(h.flags));
  std::uint64_t n = h.count;
  std::size_t off = sizeof(PageHeader);
  if (h.count == kLongFreelist) {
    if (span < off + 8) return core::Fail("freelist page too short");
    std::memcpy(&n, *page + off, 8);
    off += 8;
  }
  // Dividing the room instead of multiplying the count keeps a huge count from wrapping n * 8.
  if (n > (span - off) / 8) return core::Fail("freelist count " + std::to_string(n) + " exceeds its page");
  free_.resize(n);
  if (n > 0) std::memcpy(free_.data(), *page + off, n * 8);
  std::sort(free_.begin(), free_.end());
  for (std::size_t i = 0; i < free_.size(); ++i) {
    // After sorting, duplicates sit next to each other. Pages below 2 are metas.
    if (free_[i] < 2 || free_[i] >= meta_.pgid || (i > 0 && free_[i] == free_[i - 1])) {
      return core::Fail("freelist holds invalid page " + std::to_string(free_[i]));
    }
  }
  return {};
}

std::vector<PageId> Db::FreePages() const {
  std::vector<PageId> all = free_;
  for (const auto& [txid, ids] : pending_) all.insert(all.end(), ids.begin(), ids.end());
  std::sort(all.begin(), all.end());
  return all;
}

// Pages freed by transaction t were reachable from meta t-1; a reader whose
// snapshot is r < t may still see them.
void Db::ReleasePending() {
  // With no readers, the maximum txid releases every pending list.
  TxId oldest = readers_.empty() ? ~TxId{0} : *readers_.begin();
  bool changed = false;
  // pending_ is ordered by txid, so the loop stops at the first list a reader may still see. For
  // example, with readers {5, 7} and pending lists for txids 5 and 6, only the list of 5 is
  // released, and the list of 6 waits until the reader at 5 ends.
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= oldest;) {
    free_.insert(free_.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
    changed = true;
  }
  if (changed) std::sort(free_.begin(), free_.end());
}

core::Result<std::unique_ptr<Tx>> Db::Begin(bool writable) {
  if (fd_ < 0) return core::Fail(path_ + ": database is closed");
  if (failed_) return core::Fail(path_ + ": an earlier commit failed; reopen the database");
  if (writable) {
    if (read_only()) return core::Fail(path_ + ": database is open read-only");
    if (writer_open_) return core::Fail(path_ + ": a write transaction is already open");
    // Released only when a writer begins, since only writers allocate pages.
    ReleasePending();
  }
  std::unique_ptr<Tx> tx(new Tx(this, writable));
  return tx;
}

void Db::EndTx(Tx* tx) {
  if (tx->writable_) {
    writer_open_ = false;
  } else {
    // find and erase of one iterator removes a single reader. Erasing by key would drop every
    // reader sharing that txid.
    auto it = readers_.find(tx->meta_.txid);
    if (it != readers_.end()) readers_.erase(it);
  }
}

// ---------------------------------------------------------------- Tx

Tx::Tx(Db* db, bool writable) : db_(db), writable_(writable), meta_(db->meta_), map_(db->map_) {
  if (writable) {
    db->writer_open_ = true;
    // The advanced txid decides which meta slot the commit overwrites. Readers register the txid
    // of the snapshot they see.
    meta_.txid += 1;
  } else {
    db->readers_.insert(meta_.txid);
  }
  root_ = std::make_unique<Bucket>(this, BucketHeader{meta_.root, meta_.sequence}, std::string());
}

Tx::~Tx() { Rollback(); }

void Tx::Close() {
  if (closed_) return;
  closed_ = true;
  // The buckets go before the mapping is released, since their pages may point into it.
  root_.reset();
  dirty_.clear();
  db_->EndTx(this);
  map_.reset();
}

void Tx::Rollback() {
  if (closed_) return;
  // Pages taken from the free list return to it sorted, keeping free_ ascending. Pages taken above
  // the high-water mark need nothing, because only this transaction's meta copy moved pgid.
  if (writable_ && !taken_from_free_.empty()) {
    auto& f = db_->free_;
    f.insert(f.end(), taken_from_free_.begin(), taken_from_free_.end());
    std::sort(f.begin(), f.end());
  }
  Close();
}

core::Result<const unsigned char*> Tx::Page(PageId id, std::size_t* span) const {
  const std::size_t p = db_->page_size_;
  // Ids 0 and 1 are the meta pages and are never served here.
  if (id < 2 || id >= meta_.pgid) return core::Fail("page " + std::to_string(id) + " out of range");
  // Compared by division: an id read from a damaged file may be so large that a product
  // with the page size wraps.
  if (!map_ || p == 0 || id >= map_->size / p) {
    return core::Fail("page " + std::to_string(id) + " lies beyond the end of the file");
  }
  const unsigned char* page = map_->data + id * p;
  PageHeader h{};
  std::memcpy(&h, page, sizeof h);
  if (h.id != id) return core::Fail("page " + std::to_string(id) + " holds id " + std::to_string(h.id));
  const std::uint64_t last = id + h.overflow;
  if (last >= meta_.pgid || last >= map_->size / p) {
    return core::Fail("page " + std::to_string(id) + " overflows past the end of the file");
  }
  // For example, overflow 2 with 4096-byte pages gives a span of 12288.
  if (span != nullptr) *span = (h.overflow + std::size_t{1}) * p;
  return page;
}

// Takes npages consecutive pages: the first fitting run of free pages, else
// pages above the high-water mark.
core::Result<unsigned char*> Tx::Allocate(std::size_t npages, PageId* id) {
  auto& f = db_->free_;
  PageId got = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Counts consecutive ids ending at f[i]. For example, with free pages [5,6,8,9,10] and npages
    // 3, the runs are 1,2,1,2,3, so pages 8, 9 and 10 are taken.
    run = (i > 0 && f[i] == f[i - 1] + 1) ? run + 1 : 1;
    if (run == npages) {
      got = f[i + 1 - npages];
      taken_from_free_.insert(taken_from_free_.end(), f.begin() + static_cast<std::ptrdiff_t>(i + 1 - npages),
                              f.begin() + static_cast<std::ptrdiff_t>(i + 1));
      f.erase(f.begin() + static_cast<std::ptrdiff_t>(i + 1 - npages), f.begin() + static_cast<std::ptrdiff_t>(i + 1));
      break;
    }
  }
  // Free pages are never below 2, so got still 0 means no run fit, and the pages are appended at
  // this transaction's high-water mark.
  if (got == 0) {
    got = meta_.pgid;
    meta_.pgid += npages;
  }
  // The zeroed buffer in dirty_ is what Commit writes to id times the page size.
  auto& buf = dirty_[got];
  buf.assign(npages * db_->page_size_, 0);
  *id = got;
  return buf.data();
}

// Releases a page this transaction replaced; it becomes reusable once no
// reader can see it.
core::Result<void> Tx::Free(PageId id) {
  // A page written by this transaction is not part of any snapshot yet.
  if (dirty_.count(id) != 0) return core::Fail("freeing page " + std::to_string(id) + " written by this transaction");
  auto page = Page(id);
  if (!page) return std::unexpected(page.error());
  PageHeader h{};
  std::memcpy(&h, *page, sizeof h);
  // The page and each of its overflow pages are listed. They join pending_ under this txid only
  // once the commit succeeds.
  for (PageId i = 0; i <= h.overflow; ++i) freed_.push_back(id + i);
  return {};
}

// Writes the freelist (free pages and those pending release, including the
// ones freed now) to a newly allocated page.
core::Result<void> Tx::WriteFreelist() {
  // The old freelist page is freed first, so it appears in the list being written.
  if (auto r = Free(meta_.freelist); !r) return r;
  const std::size_t p = db_->page_size_;
  auto bytes_for = [](std::size_t n) { return sizeof(PageHeader) + (n > kMaxCount ? 8 : 0) + 8 * n; };
  std::size_t n = db_->free_.size() + freed_.size();
  for (const auto& [t, ids] : db_->pending_) n += ids.size();
  PageId id = 0;
  // The size is taken before Allocate, which can only remove pages from free_, so the written list
  // never outgrows it. For example, 9000 bytes with 4096-byte pages need 3 pages, giving overflow
  // 2.
  const std::size_t npages = (bytes_for(n) + p - 1) / p;
  auto buf = Allocate(npages, &id);
  if (!buf) return std::unexpected(buf.error());
  std::vector<PageId> all = db_->FreePages();
  all.insert(all.end(), freed_.begin(), freed_.end());
  std::sort(all.begin(), all.end());
  PageHeader h{id, kFreelistPage, 0, static_cast<std::uint32_t>(npages - 1)};
  std::size_t off = sizeof h;
  // Above kMaxCount the header carries the kLongFreelist marker and the real count follows as 8
  // bytes.
  if (all.size() > kMaxCount) {
    h.count = kLongFreelist;
    std::uint64_t real = all.size();
    std::memcpy(*buf + off, &real, 8);
    off += 8;
  } else {
    h.count = static_cast<std::uint16_t>(all.size());
  }
  std::memcpy(*buf, &h, sizeof h);
  if (!all.empty()) std::memcpy(*buf + off, all.data(), all.size() * 8);
  meta_.freelist = id;
  return {};
}

core::Result<void> Tx::Commit() {
  if (closed_) return core::Fail("transaction is closed");
  if (!writable_) return core::Fail("commit of a read-only transaction");
  // Every failure rolls back, returning pages taken from the free list and closing the
  // transaction.
  auto fail = [this](core::Error e) -> core::Result<void> {
    Rollback();
    return std::unexpected(std::move(e));
  };
  if (auto r = root_->SpillChildren(); !r) return fail(r.error());
  if (auto r = root_->SpillNodes(); !r) return fail(r.error());
  // The root is read only after spilling, which may have moved it to a new page.
  meta_.root = root_->root();
  if (auto r = WriteFreelist(); !r) return fail(r.error());

  const std::size_t p = db_->page_size_;
  const int fd = db_->fd_;
  const std::uint64_t need = (meta_.pgid + 1) * p;
  if (!map_ || map_->size < need) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(core::Error{Errno("stat")});
    if (static_cast<std::uint64_t>(st.st_size) < need) {
      // Grow by at least a quarter of the size (at most 64 MiB) to keep the
      // number of remappings low.
      std::uint64_t step = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size) / 4, 64u << 20);
      // For example, a 40 MiB file grows by 10 MiB to 50 MiB, rounded down to whole pages, unless
      // more is needed.
      std::uint64_t size = std::max<std::uint64_t>(need, (static_cast<std::uint64_t>(st.st_size) + step) / p * p);
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return fail(core::Error{Errno("grow file")});
    }
  }
  // Data pages are written and synced before the meta that points at them, so a crash before the
  // meta write leaves the previous meta describing intact pages.
  for (const auto& [id, buf] : dirty_) {
    if (auto r = PwriteAll(fd, buf.data(), buf.size(), id * p); !r) return fail(r.error());
  }
  if (auto r = db_->Sync(); !r) return fail(r.error());

  // From here a failure may leave either meta in the file: the Db refuses
  // further writes until reopened.
  std::vector<unsigned char> page(p, 0);
  meta_.checksum = MetaChecksum(meta_);
  // The slot txid % 2 alternates between commits, so the other slot keeps the previous meta. A
  // torn write fails validation in Load, which then uses the other slot.
  WriteMetaPage(page.data(), meta_.txid % 2, meta_);
  auto w = PwriteAll(fd, page.data(), p, (meta_.txid % 2) * p);
  if (w) w = db_->Sync();
  if (!w) {
    db_->failed_ = true;
    return fail(w.error());
  }
  db_->meta_ = meta_;
  // Stored under this txid, these pages become reusable once no open reader has an older snapshot.
  if (!freed_.empty()) db_->pending_[meta_.txid] = std::move(freed_);
  taken_from_free_.clear();
  Close();
  // The commit is durable; a failure to map the grown file only stops
  // further transactions on this handle.
  if (!db_->Remap()) db_->failed_ = true;
  return {};
}

}  // namespace store::avlodb::kv
