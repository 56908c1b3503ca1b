// Buckets, nodes and cursors: reading pages, changing materialized nodes and
// writing them back copy-on-write at commit.
#include <algorithm>
#include <cstring>

#include "store/kv/db.hpp"
#include "store/kv/node.hpp"

namespace store::avlodb::kv {

namespace {

// Limits checked by Put and CreateBucketIfNotExists before anything is written.
constexpr std::size_t kMaxKeySize = 32768;
constexpr std::size_t kMaxValueSize = (std::size_t{1} << 31) - 2;

// memcpy reads a field from page bytes at any alignment without casting the buffer to the struct
// type.
template <class T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Element i starts after the page header at a fixed 16-byte stride; its pos field counts from the
// element's own start, not from the page.
const unsigned char* Elem(const unsigned char* page, std::size_t i) {
  return page + sizeof(PageHeader) + i * 16;
}

}  // namespace

// ---------------------------------------------------------------- pages

std::uint16_t PageCount(const unsigned char* page) { return Load<PageHeader>(page).count; }
std::uint16_t PageFlags(const unsigned char* page) { return Load<PageHeader>(page).flags; }

// Leaf and branch elements keep pos and ksize in different layouts, so the page flags decide which
// one is loaded.
std::string_view ElementKey(const unsigned char* page, std::size_t i) {
  const unsigned char* e = Elem(page, i);
  if (PageFlags(page) & kLeafPage) {
    auto le = Load<LeafElement>(e);
    return {reinterpret_cast<const char*>(e + le.pos), le.ksize};
  }
  auto be = Load<BranchElement>(e);
  return {reinterpret_cast<const char*>(e + be.pos), be.ksize};
}

// The value bytes follow the key directly, starting pos + ksize bytes from the element.
std::string_view LeafValue(const unsigned char* page, std::size_t i) {
  const unsigned char* e = Elem(page, i);
  auto le = Load<LeafElement>(e);
  return {reinterpret_cast<const char*>(e + le.pos + le.ksize), le.vsize};
}

std::uint32_t LeafFlags(const unsigned char* page, std::size_t i) { return Load<LeafElement>(Elem(page, i)).flags; }

PageId BranchChild(const unsigned char* page, std::size_t i) { return Load<BranchElement>(Elem(page, i)).child; }

// Checks what the readers above rely on: the header fits, the stored id equals want_id, the flags
// are exactly leaf or branch, the element array fits in span, and every key (and leaf value) ends
// inside span. Sums use 64 bits so large 32-bit fields cannot wrap. Example: span 4096 and an
// element whose at + pos + ksize is 4200 is refused.
core::Result<void> ValidateNodePage(const unsigned char* page, std::size_t span, PageId want_id) {
  if (span < sizeof(PageHeader)) return core::Fail("page too short");
  auto h = Load<PageHeader>(page);
  const std::string name = "page " + std::to_string(want_id);
  if (h.id != want_id) return core::Fail(name + " holds id " + std::to_string(h.id));
  if (h.flags != kLeafPage && h.flags != kBranchPage) {
    return core::Fail(name + " is not a leaf or branch page (flags " + std::to_string(h.flags) + ")");
  }
  if (h.count > kMaxCount || sizeof(PageHeader) + std::size_t{h.count} * 16 > span) {
    return core::Fail(name + " has a bad element count " + std::to_string(h.count));
  }
  const bool leaf = h.flags == kLeafPage;
  for (std::size_t i = 0; i < h.count; ++i) {
    const std::size_t at = sizeof(PageHeader) + i * 16;
    std::uint64_t end = 0;
    if (leaf) {
      auto le = Load<LeafElement>(page + at);
      if (le.flags > kBucketLeaf) return core::Fail(name + " element " + std::to_string(i) + " has bad flags");
      end = at + std::uint64_t{le.pos} + le.ksize + le.vsize;
    } else {
      auto be = Load<BranchElement>(page + at);
      end = at + std::uint64_t{be.pos} + be.ksize;
    }
    if (end > span) return core::Fail(name + " element " + std::to_string(i) + " lies outside the page");
  }
  return {};
}

// ---------------------------------------------------------------- nodes

void Node::Read(const unsigned char* page) {
  // The node key becomes the first element's key, which Spill later uses to find this node's
  // element in its parent.
  leaf = (PageFlags(page) & kLeafPage) != 0;
  const std::size_t n = PageCount(page);
  inodes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Inode& in = inodes[i];
    in.key = ElementKey(page, i);
    if (leaf) {
      in.flags = LeafFlags(page, i);
      in.value = LeafValue(page, i);
    } else {
      in.child = BranchChild(page, i);
    }
  }
  if (!inodes.empty()) key = inodes[0].key;
}

// The exact byte count Write produces: 3 entries with 10-byte keys and 20-byte values take the
// header plus 3 × 46 bytes.
std::size_t Node::Size() const {
  std::size_t s = sizeof(PageHeader);
  for (const Inode& in : inodes) s += 16 + in.key.size() + in.value.size();
  return s;
}

// Keeps inodes sorted: old_key is found by binary search and replaced in place, or a new element
// is inserted where old_key sorts. The key is then set to new_key, so order holds only while
// new_key sorts in that same place; Spill renames a parent's element this way.
void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value, PageId child,
               std::uint32_t flags) {
  auto it = std::lower_bound(inodes.begin(), inodes.end(), old_key,
                             [](const Inode& a, std::string_view k) { return std::string_view(a.key) < k; });
  if (it == inodes.end() || it->key != old_key) it = inodes.insert(it, Inode{});
  it->flags = flags;
  it->child = child;
  it->key.assign(new_key);
  it->value.assign(value);
}

// Keys and values are laid out after the whole element array, in element order, each pos relative
// to its element: with two entries element 0 gets pos 32 and element 1 gets 16 + k0 + v0, the
// sizes of the first entry. The header stores npages - 1 as overflow.
void Node::Write(unsigned char* buf, PageId id, std::size_t npages) const {
  PageHeader h{id, leaf ? kLeafPage : kBranchPage, static_cast<std::uint16_t>(inodes.size()),
               static_cast<std::uint32_t>(npages - 1)};
  std::memcpy(buf, &h, sizeof h);
  std::size_t data = sizeof(PageHeader) + inodes.size() * 16;
  for (std::size_t i = 0; i < inodes.size(); ++i) {
    const Inode& in = inodes[i];
    const std::size_t at = sizeof(PageHeader) + i * 16;
    const auto pos = static_cast<std::uint32_t>(data - at);
    if (leaf) {
      LeafElement e{in.flags, pos, static_cast<std::uint32_t>(in.key.size()), static_cast<std::uint32_t>(in.value.size())};
      std::memcpy(buf + at, &e, sizeof e);
    } else {
      BranchElement e{pos, static_cast<std::uint32_t>(in.key.size()), in.child};
      std::memcpy(buf + at, &e, sizeof e);
    }
    std::memcpy(buf + data, in.key.data(), in.key.size());
    data += in.key.size();
    if (!in.value.empty()) std::memcpy(buf + data, in.value.data(), in.value.size());
    data += in.value.size();
  }
}

// Loads or reuses the child at index with this node as its parent; a leaf or an index past the end
// is an error.
core::Result<Node*> Node::ChildAt(std::size_t index) {
  if (leaf || index >= inodes.size()) return core::Fail("cursor points outside a branch");
  return bucket->NodeFor(inodes[index].child, this);
}

// Copy-on-write: children first, then this node, split into pieces of about
// half a page when it outgrows one page; each piece goes to a new page, the
// page it came from is freed, and the parent's element is pointed at it.
core::Result<void> Node::Spill() {
  // spilled stops a node from being written twice in one commit when a newly made parent spills
  // its children again.
  if (spilled) return {};
  Tx& tx = bucket->tx();
  const std::size_t psize = tx.db_->page_size();
  // Iterates a copy because a child that splits pushes its new pieces onto this node's children
  // during the loop.
  for (Node* child : std::vector<Node*>(children)) {
    if (auto r = child->Spill(); !r) return r;
  }
  children.clear();

  std::vector<Node*> pieces{this};
  // A split needs at least two elements; a single element larger than a page is written alone over
  // several pages.
  if (inodes.size() > 1 && (Size() > psize || inodes.size() > kMaxCount)) {
    std::vector<Inode> all = std::move(inodes);
    inodes.clear();
    Node* cur = this;
    std::size_t size = sizeof(PageHeader);
    for (Inode& in : all) {
      const std::size_t es = 16 + in.key.size() + in.value.size();
      // A new piece starts once the current one would pass half a page or hold kMaxCount elements;
      // the first element always goes in. With 4096-byte pages, 1500-byte entries go one per
      // piece, since two would pass 2048.
      if (!cur->inodes.empty() && (size + es > psize / 2 || cur->inodes.size() == kMaxCount)) {
        // Splitting a node with no parent creates a branch parent that adopts this node, so the
        // tree grows one level.
        if (parent == nullptr) {
          parent = bucket->NewNode();
          parent->leaf = false;
          parent->children.push_back(this);
        }
        cur = bucket->NewNode();
        cur->leaf = leaf;
        cur->parent = parent;
        parent->children.push_back(cur);
        pieces.push_back(cur);
        size = sizeof(PageHeader);
      }
      cur->inodes.push_back(std::move(in));
      size += es;
    }
  }

  for (Node* m : pieces) {
    // The old page is freed before a new one is allocated; pieces made by the split have no page
    // yet.
    if (m->pgid != 0) {
      if (auto r = tx.Free(m->pgid); !r) return r;
      m->pgid = 0;
    }
    // Rounds up: a 5000-byte node with 4096-byte pages takes 2 pages.
    const std::size_t npages = (m->Size() + psize - 1) / psize;
    PageId id = 0;
    auto buf = tx.Allocate(npages, &id);
    if (!buf) return std::unexpected(buf.error());
    m->pgid = id;
    m->Write(*buf, id, npages);
    m->spilled = true;
    if (m->parent != nullptr) {
      if (m->inodes.empty()) return core::Fail("empty node below a branch");
      // The parent's element is found under the key this node was known by and renamed to its
      // current first key, now pointing at the new page; a new piece has no key yet, so its
      // element is added under its first key.
      const std::string old_key = m->key.empty() ? m->inodes[0].key : m->key;
      m->parent->Put(old_key, m->inodes[0].key, {}, m->pgid, 0);
      m->key = m->inodes[0].key;
    }
  }
  // A split root got a new parent: write it too.
  if (parent != nullptr && parent->pgid == 0 && !parent->spilled) {
    children.clear();
    return parent->Spill();
  }
  return {};
}

// ---------------------------------------------------------------- buckets

Bucket::Bucket(Tx* tx, BucketHeader header, std::string inline_page)
    : tx_(tx), header_(header), inline_page_(std::move(inline_page)) {}

Bucket::~Bucket() = default;

// Every node of the bucket is owned here; the raw pointers kept in parent, children, nodes_ and
// root_node_ stay valid until the bucket is destroyed.
Node* Bucket::NewNode() {
  nodes_owned_.push_back(std::make_unique<Node>());
  Node* n = nodes_owned_.back().get();
  n->bucket = this;
  return n;
}

// Id 0 is the inline page, checked in OpenChild. Other pages are validated on first use and their
// ids remembered in the transaction, so later reads skip the check.
core::Result<const unsigned char*> Bucket::PageFor(PageId pgid) {
  if (pgid == 0) return reinterpret_cast<const unsigned char*>(inline_page_.data());
  std::size_t span = 0;
  auto page = tx_->Page(pgid, &span);
  if (!page) return page;
  if (tx_->validated_.count(pgid) == 0) {
    if (auto r = ValidateNodePage(*page, span, pgid); !r) return std::unexpected(r.error());
    tx_->validated_.insert(pgid);
  }
  return page;
}

// Keeps one Node per page: the root in root_node_ (returned for any pgid when parent is null),
// others in nodes_ by id. A new node is linked into its parent's children, which is how Spill
// reaches every changed node.
core::Result<Node*> Bucket::NodeFor(PageId pgid, Node* parent) {
  if (parent == nullptr && root_node_ != nullptr) return root_node_;
  if (pgid != 0) {
    auto it = nodes_.find(pgid);
    if (it != nodes_.end()) return it->second;
  }
  auto page = PageFor(pgid);
  if (!page) return std::unexpected(page.error());
  Node* n = NewNode();
  n->pgid = pgid;
  n->parent = parent;
  n->Read(*page);
  if (parent != nullptr) {
    parent->children.push_back(n);
  } else {
    root_node_ = n;
  }
  if (pgid != 0) nodes_[pgid] = n;
  return n;
}

// A zero root means the rest of value is the bucket's whole tree as one inline leaf page, checked
// here because PageFor hands it out unchecked. The child is owned through children_; callers look
// name up there first.
core::Result<Bucket*> Bucket::OpenChild(std::string_view name, std::string_view value) {
  if (value.size() < sizeof(BucketHeader)) return core::Fail("bucket value too short");
  BucketHeader h{};
  std::memcpy(&h, value.data(), sizeof h);
  std::string inline_page;
  if (h.root == 0) {
    inline_page.assign(value.substr(sizeof h));
    if (auto r = ValidateNodePage(reinterpret_cast<const unsigned char*>(inline_page.data()), inline_page.size(), 0);
        !r) {
      return core::Fail("inline bucket: " + r.error().message);
    }
    if (PageFlags(reinterpret_cast<const unsigned char*>(inline_page.data())) != kLeafPage) {
      return core::Fail("inline bucket page is not a leaf");
    }
  }
  auto child = std::make_unique<Bucket>(tx_, h, std::move(inline_page));
  Bucket* raw = child.get();
  children_.emplace(std::string(name), std::move(child));
  return raw;
}

// A missing key and a key holding a plain value both give nullptr, not an error.
core::Result<Bucket*> Bucket::GetBucket(std::string_view name) {
  if (auto it = children_.find(name); it != children_.end()) return it->second.get();
  Cursor c(this);
  auto item = c.Find(name);
  if (!item) return std::unexpected(item.error());
  if (!*item || !(*item)->is_bucket) return nullptr;
  return OpenChild(name, (*item)->value);
}

core::Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  if (!tx_->writable()) return core::Fail("cannot create a bucket in a read-only transaction");
  if (name.empty() || name.size() > kMaxKeySize) return core::Fail("bucket name must be 1 to 32768 bytes long");
  if (auto it = children_.find(name); it != children_.end()) return it->second.get();
  Cursor c(this);
  auto item = c.Find(name);
  if (!item) return std::unexpected(item.error());
  if (*item) {
    if (!(*item)->is_bucket) return core::Fail("key " + std::string(name) + " exists and is not a bucket");
    return OpenChild(name, (*item)->value);
  }
  // An empty inline bucket: bucket header then an empty inline leaf page.
  std::string value(sizeof(BucketHeader) + sizeof(PageHeader), '\0');
  // Zeroed header bytes give root 0, so the new bucket is inline; the page header has id 0 and no
  // elements.
  PageHeader ph{0, kLeafPage, 0, 0};
  std::memcpy(value.data() + sizeof(BucketHeader), &ph, sizeof ph);
  // The cursor is still positioned by Find at the leaf where name belongs.
  auto leaf = c.LeafNode();
  if (!leaf) return std::unexpected(leaf.error());
  (*leaf)->Put(name, name, value, 0, kBucketLeaf);
  auto child = OpenChild(name, value);
  if (!child) return child;
  // Materialize its root so that the commit writes it.
  if (auto n = (*child)->NodeFor(0, nullptr); !n) return std::unexpected(n.error());
  return child;
}

core::Result<std::optional<std::string_view>> Bucket::Get(std::string_view key) {
  Cursor c(this);
  auto item = c.Find(key);
  if (!item) return std::unexpected(item.error());
  // A name that holds a nested bucket reads as absent.
  if (!*item || (*item)->is_bucket) return std::nullopt;
  return (*item)->value;
}

// Overwrites an existing key or inserts it into the leaf where Find stopped; LeafNode materializes
// the path from the root so the change is written at commit.
core::Result<void> Bucket::Put(std::string_view key, std::string_view value) {
  if (!tx_->writable()) return core::Fail("cannot write in a read-only transaction");
  if (key.empty() || key.size() > kMaxKeySize) return core::Fail("key must be 1 to 32768 bytes long");
  if (value.size() > kMaxValueSize) return core::Fail("value too large");
  Cursor c(this);
  auto item = c.Find(key);
  if (!item) return std::unexpected(item.error());
  if (*item && (*item)->is_bucket) return core::Fail("key " + std::string(key) + " names a bucket");
  auto leaf = c.LeafNode();
  if (!leaf) return std::unexpected(leaf.error());
  (*leaf)->Put(key, key, value, 0, 0);
  return {};
}

// Inline only when the materialized root is a leaf without nested buckets and fits in a quarter
// page, e.g. 1024 bytes with 4096-byte pages.
bool Bucket::Inlineable() const {
  if (root_node_ == nullptr || !root_node_->leaf) return false;
  std::size_t size = sizeof(PageHeader);
  for (const Inode& in : root_node_->inodes) {
    if (in.flags & kBucketLeaf) return false;
    size += 16 + in.key.size() + in.value.size();
  }
  return size <= tx_->db_->page_size() / 4;
}

// Keeps the sequence but sets root 0; the root node is written as page 0 with a single page.
std::string Bucket::InlineValue() const {
  std::string value(sizeof(BucketHeader) + root_node_->Size(), '\0');
  BucketHeader h{0, header_.sequence};
  std::memcpy(value.data(), &h, sizeof h);
  root_node_->Write(reinterpret_cast<unsigned char*>(value.data()) + sizeof h, 0, 1);
  return value;
}

// Writes changed nested buckets (deepest first) and stores their new bucket
// values in this bucket's nodes.
core::Result<void> Bucket::SpillChildren() {
  // Deepest buckets go first so each parent stores its children's final values; a child whose root
  // was never materialized has no changes and keeps its stored value.
  for (auto& [name, child] : children_) {
    Bucket& c = *child;
    if (auto r = c.SpillChildren(); !r) return r;
    if (c.root_node_ == nullptr) continue;  // unchanged
    std::string value;
    if (c.Inlineable()) {
      if (c.root_node_->pgid != 0) {
        if (auto r = tx_->Free(c.root_node_->pgid); !r) return r;
        c.root_node_->pgid = 0;
      }
      c.header_.root = 0;
      value = c.InlineValue();
    } else {
      // SpillNodes sets header_.root to the new root page before the header is copied.
      if (auto r = c.SpillNodes(); !r) return r;
      value.assign(sizeof(BucketHeader), '\0');
      std::memcpy(value.data(), &c.header_, sizeof c.header_);
    }
    Cursor cur(this);
    // Find only positions the cursor; the element under name already exists and the Put below
    // overwrites it.
    if (auto r = cur.Find(name); !r) return std::unexpected(r.error());
    auto leaf = cur.LeafNode();
    if (!leaf) return std::unexpected(leaf.error());
    (*leaf)->Put(name, name, value, 0, kBucketLeaf);
  }
  return {};
}

// Splits can add parents above the old root, so the root is found again by walking up before its
// page id is stored.
core::Result<void> Bucket::SpillNodes() {
  if (root_node_ == nullptr) return {};
  if (auto r = root_node_->Spill(); !r) return r;
  while (root_node_->parent != nullptr) root_node_ = root_node_->parent;
  header_.root = root_node_->pgid;
  return {};
}

// ---------------------------------------------------------------- cursor

int Cursor::Ref::Count() const {
  // A materialized node wins over the raw page, so the cursor sees changes made in this
  // transaction.
  return node != nullptr ? static_cast<int>(node->inodes.size()) : PageCount(page);
}

bool Cursor::Ref::IsLeaf() const { return node != nullptr ? node->leaf : (PageFlags(page) & kLeafPage) != 0; }

std::string_view Cursor::Ref::Key(int i) const {
  return node != nullptr ? std::string_view(node->inodes[static_cast<std::size_t>(i)].key)
                         : ElementKey(page, static_cast<std::size_t>(i));
}

PageId Cursor::Ref::Child(int i) const {
  return node != nullptr ? node->inodes[static_cast<std::size_t>(i)].child : BranchChild(page, static_cast<std::size_t>(i));
}

// The root level uses root_node_ when present, deeper levels a node already loaded for that id,
// otherwise the validated page. The depth cap stops a page cycle from descending forever.
core::Result<void> Cursor::Push(PageId pgid) {
  Ref r;
  r.pgid = pgid;
  if (stack_.empty() && bucket_->root_node_ != nullptr) {
    r.node = bucket_->root_node_;
  } else if (auto it = bucket_->nodes_.find(pgid); pgid != 0 && it != bucket_->nodes_.end()) {
    r.node = it->second;
  } else {
    auto page = bucket_->PageFor(pgid);
    if (!page) return std::unexpected(page.error());
    r.page = *page;
  }
  if (stack_.size() >= Path::kMax) return core::Fail("tree too deep (a page cycle?)");
  stack_.push_back(r);
  return {};
}

// Binary search leaves lo at the first key >= key, and exact is true only when that key equals
// key. A branch follows that child on a match, else the one before, or child 0. Example: keys b,
// f, m and key g give lo 2, so child 1; key a gives child 0. A leaf keeps lo, possibly one past
// its last element.
core::Result<void> Cursor::Search(std::string_view key, PageId pgid) {
  if (auto r = Push(pgid); !r) return r;
  Ref& r = stack_.back();
  const int n = r.Count();
  // Leaf: first key >= key. Branch: last key <= key (or the first child).
  int lo = 0, hi = n;
  bool exact = false;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = r.Key(mid).compare(key);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
      exact = c == 0;
    }
  }
  if (r.IsLeaf()) {
    r.index = lo;
    return {};
  }
  if (n == 0) return core::Fail("empty branch page " + std::to_string(r.pgid));
  if (lo < n && exact) {
    r.index = lo;
  } else {
    r.index = lo > 0 ? lo - 1 : 0;
  }
  return Search(key, r.Child(r.index));
}

// Follows the current index at each branch, then index 0 at every lower level, until a leaf is on
// top.
core::Result<void> Cursor::DescendFirst() {
  while (!stack_.back().IsLeaf()) {
    const Ref& r = stack_.back();
    if (r.Count() == 0) return core::Fail("empty branch page " + std::to_string(r.pgid));
    if (auto p = Push(r.Child(r.index)); !p) return p;
    stack_.back().index = 0;
  }
  return {};
}

// Expects the top level to be a leaf with its index inside it; SkipEmpty and Find check this
// first.
core::Result<std::optional<Item>> Cursor::Current() {
  const Ref& r = stack_.back();
  const auto i = static_cast<std::size_t>(r.index);
  if (r.node != nullptr) {
    const Inode& in = r.node->inodes[i];
    return Item{in.key, in.value, (in.flags & kBucketLeaf) != 0};
  }
  return Item{ElementKey(r.page, i), LeafValue(r.page, i), (LeafFlags(r.page, i) & kBucketLeaf) != 0};
}

// A position past a leaf's last element, as after an empty leaf or a Seek beyond its keys, moves
// on to the next leaf.
core::Result<std::optional<Item>> Cursor::SkipEmpty() {
  if (stack_.back().index >= stack_.back().Count()) return Next();
  return Current();
}

core::Result<std::optional<Item>> Cursor::First() {
  stack_.clear();
  if (auto r = Push(bucket_->header_.root); !r) return std::unexpected(r.error());
  stack_.back().index = 0;
  if (auto r = DescendFirst(); !r) return std::unexpected(r.error());
  return SkipEmpty();
}

// Pops every level already at its last element, advances the first level with more, then descends
// to that subtree's leftmost leaf; an empty leaf repeats the loop and an empty stack ends it. At
// item 2 of a 3-item leaf, the leaf is popped and its parent's index moves on.
core::Result<std::optional<Item>> Cursor::Next() {
  for (;;) {
    while (!stack_.empty() && stack_.back().index + 1 >= stack_.back().Count()) stack_.pop_back();
    if (stack_.empty()) return std::nullopt;
    stack_.back().index++;
    if (auto r = DescendFirst(); !r) return std::unexpected(r.error());
    if (stack_.back().Count() > 0) return Current();
  }
}

// Positions at the first key >= key.
core::Result<std::optional<Item>> Cursor::Seek(std::string_view key) {
  stack_.clear();
  if (auto r = Search(key, bucket_->header_.root); !r) return std::unexpected(r.error());
  return SkipEmpty();
}

// Only an exact match is returned; otherwise the cursor stays where key would be inserted, which
// Put and CreateBucketIfNotExists use.
core::Result<std::optional<Item>> Cursor::Find(std::string_view key) {
  stack_.clear();
  if (auto r = Search(key, bucket_->header_.root); !r) return std::unexpected(r.error());
  const Ref& r = stack_.back();
  if (r.index >= r.Count() || r.Key(r.index) != key) return std::nullopt;
  return Current();
}

// Materializes the cursor's path from the root, following the recorded index at each branch, so
// edits on the returned leaf are written at commit; needs a prior Find or Seek.
core::Result<Node*> Cursor::LeafNode() {
  if (stack_.empty()) return core::Fail("cursor not positioned");
  auto n = stack_[0].node != nullptr ? core::Result<Node*>(stack_[0].node) : bucket_->NodeFor(stack_[0].pgid, nullptr);
  for (std::size_t i = 0; n && i + 1 < stack_.size(); ++i) n = (*n)->ChildAt(static_cast<std::size_t>(stack_[i].index));
  return n;
}

}  // namespace store::avlodb::kv
