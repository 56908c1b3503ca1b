#pragma once
// In-memory form of a page that a write transaction changes. Nodes are
// materialized along the path of each Put and written to new pages when the
// transaction commits.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/kv/layout.hpp"

namespace store::avlodb::kv {

class Bucket;

struct Inode {
  std::uint32_t flags = 0;  // leaf: kBucketLeaf or 0
  PageId child = 0;         // branch: the child page
  std::string key;
  std::string value;  // leaf only
};

struct Node {
  Bucket* bucket = nullptr;
  bool leaf = true;
  bool spilled = false;
  PageId pgid = 0;  // the page it was read from; 0 when new or inline
  Node* parent = nullptr;
  std::string key;  // first key when read: the parent's key for this node
  std::vector<Inode> inodes;
  std::vector<Node*> children;  // materialized children

  // Reads a leaf or branch page (already validated).
  void Read(const unsigned char* page);
  std::size_t Size() const;
  // Inserts or replaces the element whose key is old_key.
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value,
           PageId child, std::uint32_t flags);
  // Writes the node as a page at buf (buf spans npages * page size bytes).
  void Write(unsigned char* buf, PageId id, std::size_t npages) const;
  core::Result<Node*> ChildAt(std::size_t index);
  // Copy-on-write: moves the node (split into pieces when too big) to newly
  // allocated pages and points the parent at them.
  core::Result<void> Spill();
};

// Validates the header and the element bounds of a leaf or branch page that
// covers span bytes. want_id: the page number expected in the header.
core::Result<void> ValidateNodePage(const unsigned char* page, std::size_t span, PageId want_id);

// Element access on a validated leaf or branch page.
std::uint16_t PageCount(const unsigned char* page);
std::uint16_t PageFlags(const unsigned char* page);
std::string_view ElementKey(const unsigned char* page, std::size_t i);
std::string_view LeafValue(const unsigned char* page, std::size_t i);
std::uint32_t LeafFlags(const unsigned char* page, std::size_t i);
PageId BranchChild(const unsigned char* page, std::size_t i);

}  // namespace store::avlodb::kv
