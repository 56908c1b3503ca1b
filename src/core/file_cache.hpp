#pragma once
// In-memory cache of files read and parsed for the prediction paths (opened
// models, info records, y statistics).
//
// Opening a model means reading, decrypting and parsing it; a prediction itself
// is a few multiplications. Entries are keyed by the path and remembered with the
// file's identity (device, inode, size, modification and change times), checked
// on every lookup, so a rewritten or replaced file is always read again and a
// cached answer is identical to an uncached one.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/error.hpp"

namespace core {

struct FileIdentity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// False when the file cannot be inspected.
inline bool IdentifyFile(const std::string& path, FileIdentity& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.dev = static_cast<std::uint64_t>(st.st_dev);
  out.ino = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

template <class Model>
class FileCache {
 public:
  using Loader = std::function<core::Result<Model>(const std::string& path)>;

  explicit FileCache(std::size_t max_entries = 256) : max_entries_(max_entries) {}

  // The opened file of path: from the cache when the file is unchanged, else
  // from load (whose failures, and their console lines, pass through uncached).
  core::Result<std::shared_ptr<const Model>> Get(const std::string& path, const Loader& load) {
    FileIdentity before;
    const bool known = IdentifyFile(path, before);
    if (known) {
      std::shared_lock lock(mu_);
      auto it = entries_.find(path);
      if (it != entries_.end() && it->second.id == before) return it->second.model;
    }
    auto loaded = load(path);
    if (!loaded) return std::unexpected(loaded.error());
    auto model = std::make_shared<const Model>(std::move(*loaded));
    FileIdentity after;
    // Kept only when the file did not change while it was read.
    if (known && IdentifyFile(path, after) && after == before) {
      std::unique_lock lock(mu_);
      if (entries_.size() >= max_entries_) entries_.clear();
      entries_[path] = Entry{before, model};
    }
    return model;
  }

  void Clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    FileIdentity id;
    std::shared_ptr<const Model> model;
  };
  std::size_t max_entries_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace core
