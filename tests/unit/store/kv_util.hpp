#pragma once
// Helpers shared by the key-database tests: temporary files, whole-database
// dumps, and a page assembler that builds files from the layout tables alone
// (it does not use the store's structs or writer).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/kv/db.hpp"
#include "temp_dir.hpp"

namespace kvtest {

using Bytes = std::vector<unsigned char>;
// Bucket path ("a", "a/b") -> key -> value.
using Dump = std::map<std::string, std::map<std::string, std::string>>;

// A folder of the test's own ("avlo_kv_<name>_XXXXXX"), removed when it goes out of scope.
struct TempDir : testfiles::TempDir {
  explicit TempDir(const std::string& name) : testfiles::TempDir("kv_" + name) {}
};

inline Bytes ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first n bytes (fewer when the file is shorter).
inline Bytes ReadPrefix(const std::filesystem::path& p, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  Bytes b(n);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
  b.resize(static_cast<std::size_t>(in.gcount()));
  return b;
}

inline void WriteAll(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Walks a bucket; every bucket path appears in the dump, even when empty.
inline void DumpBucket(store::avlodb::kv::Bucket& b, const std::string& path, Dump& out) {
  if (!path.empty()) out[path];
  auto c = b.NewCursor();
  std::string prev;
  bool first = true;
  for (auto it = c.First(); ; it = c.Next()) {
    ASSERT_TRUE(it.has_value()) << it.error().message;
    if (!*it) break;
    std::string key((*it)->key);
    if (!first) {
      EXPECT_LT(prev, key) << "cursor order in " << path;
    }
    first = false;
    prev = key;
    if ((*it)->is_bucket) {
      auto child = b.GetBucket(key);
      ASSERT_TRUE(child.has_value()) << child.error().message;
      ASSERT_NE(*child, nullptr);
      DumpBucket(**child, path.empty() ? key : path + "/" + key, out);
    } else {
      out[path][key] = std::string((*it)->value);
    }
  }
}

inline Dump DumpTx(store::avlodb::kv::Tx& tx) {
  Dump d;
  DumpBucket(tx.Root(), "", d);
  return d;
}

// Little-endian writers at absolute offsets.
inline void Put16(Bytes& b, std::size_t off, std::uint16_t v) { std::memcpy(b.data() + off, &v, 2); }
inline void Put32(Bytes& b, std::size_t off, std::uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
inline void Put64(Bytes& b, std::size_t off, std::uint64_t v) { std::memcpy(b.data() + off, &v, 8); }
inline std::uint16_t Get16(const Bytes& b, std::size_t off) { std::uint16_t v; std::memcpy(&v, b.data() + off, 2); return v; }
inline std::uint64_t Get64(const Bytes& b, std::size_t off) { std::uint64_t v; std::memcpy(&v, b.data() + off, 8); return v; }

inline std::uint64_t Fnv(const unsigned char* p, std::size_t n) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ULL;
  }
  return h;
}

struct Elem {
  std::uint32_t flags = 0;  // 1: nested bucket
  std::string key;
  std::string value;        // leaf: value; branch: unused
  std::uint64_t child = 0;  // branch only
};

// Page image: header (id, flags, count, overflow) then 16-byte elements and
// their key/value data. Size rounded up to whole pages unless page_size is 0
// (inline page: exactly as long as its content).
inline Bytes NodeImage(std::uint64_t id, bool leaf, const std::vector<Elem>& elems, std::size_t page_size) {
  std::size_t size = 16;
  for (const Elem& e : elems) size += 16 + e.key.size() + (leaf ? e.value.size() : 0);
  std::size_t npages = page_size == 0 ? 1 : (size + page_size - 1) / page_size;
  Bytes b(page_size == 0 ? size : npages * page_size, 0);
  Put64(b, 0, id);
  Put16(b, 8, leaf ? 0x02 : 0x01);
  Put16(b, 10, static_cast<std::uint16_t>(elems.size()));
  Put32(b, 12, static_cast<std::uint32_t>(npages - 1));
  std::size_t data = 16 + 16 * elems.size();
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const Elem& e = elems[i];
    const std::size_t at = 16 + 16 * i;
    if (leaf) {
      Put32(b, at, e.flags);
      Put32(b, at + 4, static_cast<std::uint32_t>(data - at));
      Put32(b, at + 8, static_cast<std::uint32_t>(e.key.size()));
      Put32(b, at + 12, static_cast<std::uint32_t>(e.value.size()));
    } else {
      Put32(b, at, static_cast<std::uint32_t>(data - at));
      Put32(b, at + 4, static_cast<std::uint32_t>(e.key.size()));
      Put64(b, at + 8, e.child);
    }
    std::memcpy(b.data() + data, e.key.data(), e.key.size());
    data += e.key.size();
    if (leaf) {
      std::memcpy(b.data() + data, e.value.data(), e.value.size());
      data += e.value.size();
    }
  }
  return b;
}

// Bucket value naming its own root page.
inline std::string BucketValue(std::uint64_t root) {
  Bytes b(16, 0);
  Put64(b, 0, root);
  return std::string(b.begin(), b.end());
}

// Inline bucket value: bucket header with root 0, then an inline leaf page.
inline std::string InlineBucket(const std::vector<Elem>& pairs) {
  Bytes page = NodeImage(0, true, pairs, 0);
  std::string v(16, '\0');
  v.append(page.begin(), page.end());
  return v;
}

// A whole file assembled page by page.
struct FileImage {
  std::size_t P = 4096;
  Bytes bytes;

  void Place(std::uint64_t id, const Bytes& page) {
    if (bytes.size() < id * P + page.size()) bytes.resize(id * P + page.size(), 0);
    std::memcpy(bytes.data() + id * P, page.data(), page.size());
  }
  void Meta(std::uint64_t id, std::uint64_t root, std::uint64_t freelist, std::uint64_t pgid, std::uint64_t txid,
            std::uint32_t magic = 0xED0CDAED, std::uint32_t version = 2) {
    Bytes p(P, 0);
    Put64(p, 0, id);
    Put16(p, 8, 0x04);
    Put32(p, 16, magic);
    Put32(p, 20, version);
    Put32(p, 24, static_cast<std::uint32_t>(P));
    Put32(p, 28, 0);
    Put64(p, 32, root);
    Put64(p, 40, 0);
    Put64(p, 48, freelist);
    Put64(p, 56, pgid);
    Put64(p, 64, txid);
    Put64(p, 72, Fnv(p.data() + 16, 56));
    Place(id, p);
  }
  void Freelist(std::uint64_t id, const std::vector<std::uint64_t>& ids) {
    const bool big = ids.size() > 0xFFFE;
    std::size_t size = 16 + (big ? 8 : 0) + 8 * ids.size();
    std::size_t npages = (size + P - 1) / P;
    Bytes p(npages * P, 0);
    Put64(p, 0, id);
    Put16(p, 8, 0x10);
    Put16(p, 10, big ? 0xFFFF : static_cast<std::uint16_t>(ids.size()));
    Put32(p, 12, static_cast<std::uint32_t>(npages - 1));
    std::size_t off = 16;
    if (big) {
      Put64(p, off, ids.size());
      off += 8;
    }
    for (std::uint64_t v : ids) {
      Put64(p, off, v);
      off += 8;
    }
    Place(id, p);
  }
  void Pad(std::uint64_t npages) {
    if (bytes.size() < npages * P) bytes.resize(npages * P, 0);
  }
};

}  // namespace kvtest
