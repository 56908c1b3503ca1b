// Invariant check of a database snapshot, read straight from the pages.
#include <cstring>
#include <optional>

#include "store/kv/db.hpp"
#include "store/kv/node.hpp"

namespace store::avlodb::kv {

namespace {

class Checker {
 public:
  // The meta is copied once, so every check below runs against the snapshot's high-water mark,
  // root and freelist page.
  explicit Checker(Tx& tx) : tx_(tx), meta_(tx.meta()) {}

  // Marks the two meta pages, then the freelist page, then every page reached from the root tree.
  // It then folds the listed free pages into the same per-page state and reports each page from 2
  // up that is still kNone.
  std::vector<std::string> Run() {
    // The state vector takes one byte per page up to the high-water mark, so an absurd value from
    // a damaged meta is refused before anything is allocated.
    if (meta_.pgid > (std::uint64_t{1} << 32)) return {"high-water mark " + std::to_string(meta_.pgid) + " is implausible"};
    state_.assign(meta_.pgid, kNone);
    Mark(0, 0);
    Mark(1, 0);
    CheckFreelistPage();
    Tree(meta_.root, "", std::nullopt, "top-level bucket");
    // free_ stays empty when the freelist page could not be read, and then every page not reached
    // is reported as lost.
    for (PageId id : free_) {
      if (id < 2 || id >= meta_.pgid) {
        Problem("free page " + std::to_string(id) + " out of range");
      } else if (state_[id] == kUsed) {
        Problem("page " + std::to_string(id) + " is both reachable and free");
      } else if (state_[id] == kFree) {
        Problem("page " + std::to_string(id) + " is free twice");
      } else {
        state_[id] = kFree;
      }
    }
    for (PageId id = 2; id < meta_.pgid; ++id) {
      if (state_[id] == kNone) Problem("page " + std::to_string(id) + " is neither reachable nor free");
    }
    return std::move(problems_);
  }

 private:
  enum State : unsigned char { kNone, kUsed, kFree };

  void Problem(std::string s) { problems_.push_back(std::move(s)); }

  // Marks a page and its overflow pages used; false when already reached.
  bool Mark(PageId id, std::uint32_t overflow) {
    // For example, id 7 with overflow 2 marks pages 7, 8 and 9. The loop stops at the first page
    // above the high-water mark or already used, and pages of the run marked before that stay
    // marked.
    for (PageId i = id; i <= id + overflow; ++i) {
      if (i >= state_.size()) {
        Problem("page " + std::to_string(i) + " lies above the high-water mark");
        return false;
      }
      if (state_[i] == kUsed) {
        Problem("page " + std::to_string(i) + " is reached twice");
        return false;
      }
      state_[i] = kUsed;
    }
    return true;
  }

  void CheckFreelistPage() {
    std::size_t span = 0;
    auto page = tx_.Page(meta_.freelist, &span);
    if (!page) return Problem("freelist: " + page.error().message);
    PageHeader h{};
    std::memcpy(&h, *page, sizeof h);
    // Marking comes before the flags check, so a freelist page of the wrong kind still counts as
    // reached rather than as lost.
    if (!Mark(meta_.freelist, h.overflow)) return;
    if (h.flags != kFreelistPage) return Problem("freelist page has flags " + std::to_string(h.flags));
    std::uint64_t n = h.count;
    std::size_t off = sizeof h;
    // In the long form the header count holds the kLongFreelist marker, and the real count follows
    // as 8 bytes ahead of the entries.
    if (h.count == kLongFreelist) {
      std::memcpy(&n, *page + off, 8);
      off += 8;
    }
    // Dividing the room instead of multiplying the count keeps a huge count read from the file
    // from wrapping n * 8.
    if (n > (span - off) / 8) return Problem("freelist count exceeds its page");
    free_.resize(n);
    if (n > 0) std::memcpy(free_.data(), *page + off, n * 8);
    // Requiring strict ascent also catches duplicate entries.
    for (std::size_t i = 1; i < free_.size(); ++i) {
      if (free_[i] <= free_[i - 1]) return Problem("freelist not ascending at entry " + std::to_string(i));
    }
  }

  // Keys of a validated page: ascending, within [lo, hi).
  void Keys(const unsigned char* page, std::string_view lo, std::optional<std::string_view> hi,
            const std::string& where) {
    const std::size_t n = PageCount(page);
    for (std::size_t i = 0; i < n; ++i) {
      std::string_view k = ElementKey(page, i);
      // Only the first key is compared with lo, because the later ones are above it by the
      // ascending check. Every key is compared with hi.
      if (i > 0 && !(ElementKey(page, i - 1) < k)) Problem(where + ": keys not ascending at element " + std::to_string(i));
      if (i == 0 && k < lo) Problem(where + ": key below its branch key");
      if (hi && !(k < *hi)) Problem(where + ": key not below the next branch key");
    }
  }

  void Leaf(const unsigned char* page, const std::string& where) {
    for (std::size_t i = 0; i < PageCount(page); ++i) {
      if (!(LeafFlags(page, i) & kBucketLeaf)) continue;
      std::string_view v = LeafValue(page, i);
      const std::string name = where + "/" + std::string(ElementKey(page, i));
      if (v.size() < sizeof(BucketHeader)) {
        Problem(name + ": bucket value too short");
        continue;
      }
      BucketHeader bh{};
      std::memcpy(&bh, v.data(), sizeof bh);
      // A bucket with a root page is checked as a separate tree with no bounds. Otherwise the rest
      // of the value is an inline leaf, which is copied into a string, validated with page id 0,
      // and checked recursively for keys and nested buckets.
      if (bh.root != 0) {
        Tree(bh.root, "", std::nullopt, name);
        continue;
      }
      std::string inl(v.substr(sizeof bh));
      auto p = reinterpret_cast<const unsigned char*>(inl.data());
      if (auto r = ValidateNodePage(p, inl.size(), 0); !r) {
        Problem(name + ": inline page: " + r.error().message);
      } else if (PageFlags(p) != kLeafPage) {
        Problem(name + ": inline page is not a leaf");
      } else {
        Keys(p, "", std::nullopt, name);
        Leaf(p, name);
      }
    }
  }

  void Tree(PageId id, std::string_view lo, std::optional<std::string_view> hi, const std::string& where) {
    std::size_t span = 0;
    auto page = tx_.Page(id, &span);
    if (!page) return Problem(where + ": " + page.error().message);
    PageHeader h{};
    std::memcpy(&h, *page, sizeof h);
    // Returning when a page was already reached, before any validation, stops recursion through a
    // page reached twice, which in a damaged file could otherwise loop without end.
    if (!Mark(id, h.overflow)) return;
    if (auto r = ValidateNodePage(*page, span, id); !r) return Problem(where + ": " + r.error().message);
    Keys(*page, lo, hi, where);
    const std::size_t n = PageCount(*page);
    if (PageFlags(*page) & kLeafPage) return Leaf(*page, where);
    if (n == 0) return Problem(where + ": empty branch page " + std::to_string(id));
    for (std::size_t i = 0; i < n; ++i) {
      // Child i holds keys from key i up to key i+1, and the last child inherits the parent's
      // upper bound. For example, keys "b" and "m" under bound "t" give child 0 the range
      // ["b","m") and child 1 the range ["m","t").
      std::optional<std::string_view> next = i + 1 < n ? std::optional(ElementKey(*page, i + 1)) : hi;
      Tree(BranchChild(*page, i), ElementKey(*page, i), next, where);
    }
  }

  Tx& tx_;
  Meta meta_;
  std::vector<State> state_;
  std::vector<PageId> free_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> Check(Tx& tx) { return Checker(tx).Run(); }

}  // namespace store::avlodb::kv
