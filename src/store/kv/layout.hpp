#pragma once
// On-disk layout of the key database: a single file of fixed-size pages
// holding a copy-on-write B+tree of named buckets. All integers are
// little-endian; the structs below are read and written with memcpy, so they
// must match the file byte for byte (checked by the static_asserts).
//
// File invariants:
// - Page n starts at byte n * P; P is the meta's page_size.
// - Pages 0 and 1 are meta pages; transaction N writes meta page N % 2.
//   The active meta is the valid one with the higher txid.
// - Every page reachable from the active meta, every page on its freelist
//   and the two meta pages have numbers below meta.pgid; each number below
//   meta.pgid is exactly one of: meta page, reachable page, free page.
// - A page reachable from the active meta is never written over; changes go
//   to newly allocated pages and the meta is written last.
#include <bit>
#include <cstddef>
#include <cstdint>

namespace store::avlodb::kv {

// The structs are copied to and from the file as they are.
static_assert(std::endian::native == std::endian::little);

using PageId = std::uint64_t;
using TxId = std::uint64_t;

inline constexpr std::uint32_t kMagic = 0xED0CDAED;
inline constexpr std::uint32_t kVersion = 2;
// Elements per page: count is 16 bits and 0xFFFF is reserved for the long
// freelist form.
inline constexpr std::uint16_t kMaxCount = 0xFFFE;
inline constexpr std::uint16_t kLongFreelist = 0xFFFF;
inline constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;

// Page flags (PageHeader::flags).
inline constexpr std::uint16_t kBranchPage = 0x01;
inline constexpr std::uint16_t kLeafPage = 0x02;
inline constexpr std::uint16_t kMetaPage = 0x04;
inline constexpr std::uint16_t kFreelistPage = 0x10;

// Leaf element flags (LeafElement::flags).
inline constexpr std::uint32_t kBucketLeaf = 0x01;

// First 16 bytes of every page (and of an inline bucket page).
struct PageHeader {
  PageId id;              // the page's own number; 0 in an inline page
  std::uint16_t flags;    // one of the page flags above
  std::uint16_t count;    // elements in the page; 0xFFFF: long freelist form
  std::uint32_t overflow; // further pages spanned: the page is overflow+1 long
};
static_assert(sizeof(PageHeader) == 16);
static_assert(offsetof(PageHeader, flags) == 8);
static_assert(offsetof(PageHeader, count) == 10);
static_assert(offsetof(PageHeader, overflow) == 12);

// Payload of pages 0 and 1, right after the page header.
struct Meta {
  std::uint32_t magic;     // kMagic
  std::uint32_t version;   // kVersion
  std::uint32_t page_size; // P
  std::uint32_t flags;     // 0
  PageId root;             // root page of the top-level bucket
  std::uint64_t sequence;  // sequence of the top-level bucket (0)
  PageId freelist;         // the freelist page
  PageId pgid;             // high-water mark: every used page is below it
  TxId txid;               // transaction that wrote this meta
  std::uint64_t checksum;  // FNV-1a of the 56 bytes magic..txid; 0 = unchecked
};
static_assert(sizeof(Meta) == 64);
static_assert(offsetof(Meta, root) == 16);
static_assert(offsetof(Meta, freelist) == 32);
static_assert(offsetof(Meta, txid) == 48);
static_assert(offsetof(Meta, checksum) == 56);
inline constexpr std::size_t kMetaOffset = sizeof(PageHeader);
inline constexpr std::size_t kMetaChecked = offsetof(Meta, checksum);

// Leaf page: count LeafElements after the header, then the data of element 0,
// element 1, ...; each element's data is its key directly followed by its
// value. Keys ascend in byte order.
struct LeafElement {
  std::uint32_t flags; // 0 key/value pair, kBucketLeaf nested bucket
  std::uint32_t pos;   // bytes from the start of this element to its key
  std::uint32_t ksize;
  std::uint32_t vsize;
};
static_assert(sizeof(LeafElement) == 16);

// Branch page: count BranchElements after the header, then the keys. Each
// key is the smallest key of its child; keys ascend in byte order.
struct BranchElement {
  std::uint32_t pos;   // bytes from the start of this element to its key
  std::uint32_t ksize;
  PageId child;
};
static_assert(sizeof(BranchElement) == 16);
static_assert(offsetof(BranchElement, child) == 8);

// Value of a nested-bucket leaf element. root == 0 marks an inline bucket:
// an inline leaf page (header id 0, flags kLeafPage) follows in the value.
// A bucket is inline when its root is a leaf without nested buckets and
// 16 + sum(16 + ksize + vsize) <= P / 4.
struct BucketHeader {
  PageId root;
  std::uint64_t sequence;
};
static_assert(sizeof(BucketHeader) == 16);

// Freelist page: count free page numbers (PageId) ascending from offset 16.
// More than kMaxCount numbers: count = kLongFreelist, the PageId at offset 16
// holds the real number n and the n numbers follow from offset 24. The list
// holds the free pages and those still pending release.

inline std::uint64_t Fnv1a(const unsigned char* data, std::size_t n) {
  std::uint64_t h = kFnvOffset;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= data[i];
    h *= kFnvPrime;
  }
  return h;
}

}  // namespace store::avlodb::kv
