// Arbitrary bytes as a key-database file: opening, walking every bucket and checking
// the invariants end in a value or an error, never a crash or a hang.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/kv/db.hpp"

namespace {

using store::avlodb::kv::Bucket;

void Walk(Bucket& bucket, int depth) {
  if (depth > 8) return;
  auto cursor = bucket.NewCursor();
  int seen = 0;
  for (auto item = cursor.First(); item && *item && seen < 10000; item = cursor.Next(), ++seen) {
    if (!(*item)->is_bucket) continue;
    auto child = bucket.GetBucket((*item)->key);
    if (child && *child != nullptr) Walk(**child, depth + 1);
  }
}

// The scratch file, removed at exit. A plain array on purpose: a function-local
// std::string made after the exit handler's registration is destroyed before the
// handler runs, which then removed a dangling name and left the file behind.
char path[64];

void RemoveFile() { std::remove(path); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::snprintf(path, sizeof path, "/tmp/avlo-fuzz-kvdb.%ld", static_cast<long>(::getpid()));
  std::atexit(RemoveFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (FILE* f = std::fopen(path, "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  auto db = store::avlodb::kv::Db::Open(path, store::avlodb::kv::OpenMode::kReadOnly);
  if (!db) return 0;
  {
    auto tx = (*db)->Begin(false);
    if (tx) {
      (void)store::avlodb::kv::Check(**tx);
      Walk((*tx)->Root(), 0);
      (*tx)->Rollback();
    }
  }
  (*db)->Close();
  return 0;
}
