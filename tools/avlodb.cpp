// avlodb: prints a key database as JSON, or checks its invariants.
//
//   avlodb FILE          bucket -> key -> value, nested buckets as objects
//   avlodb check FILE    reachable pages, free pages, key order; exit 1 on a
//                        violation (each printed on standard error)
//   avlodb put FILE NAME VALUE
//                        stores VALUE under NAME in the bucket NAME (the way the
//                        streaming platform fills a settings database)
//
// The file is opened read-only (shared lock). Values are printed as text;
// bytes that are not UTF-8 become U+FFFD.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "store/avlodb.hpp"
#include "store/kv/db.hpp"

namespace {

using nlohmann::ordered_json;

core::Result<ordered_json> BucketJson(store::avlodb::kv::Bucket& b) {
  ordered_json out = ordered_json::object();
  auto c = b.NewCursor();
  for (auto it = c.First();; it = c.Next()) {
    if (!it) return std::unexpected(it.error());
    if (!*it) break;
    std::string key((*it)->key);
    if ((*it)->is_bucket) {
      auto child = b.GetBucket(key);
      if (!child) return std::unexpected(child.error());
      auto sub = BucketJson(**child);
      if (!sub) return sub;
      out[key] = std::move(*sub);
    } else {
      out[key] = std::string((*it)->value);
    }
  }
  return out;
}

int Usage() {
  std::cerr << "usage: avlodb FILE | avlodb check FILE | avlodb put FILE NAME VALUE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "put") {
    auto r = store::avlodb::Put(argv[2], argv[3], argv[4]);
    if (!r) {
      std::cerr << "avlodb: " << r.error().message << "\n";
      return 1;
    }
    return 0;
  }
  if (argc < 2 || argc > 3) return Usage();
  const bool check = argc == 3;
  if (check && std::string(argv[1]) != "check") return Usage();
  const std::string path = argv[argc - 1];
  auto db = store::avlodb::kv::Db::Open(path, store::avlodb::kv::OpenMode::kReadOnly);
  if (!db) {
    std::cerr << "avlodb: " << db.error().message << "\n";
    return 1;
  }
  auto tx = (*db)->Begin(false);
  if (!tx) {
    std::cerr << "avlodb: " << tx.error().message << "\n";
    return 1;
  }
  if (check) {
    auto problems = store::avlodb::kv::Check(**tx);
    for (const auto& p : problems) std::cerr << path << ": " << p << "\n";
    if (!problems.empty()) return 1;
    std::cout << path << ": ok (" << (*tx)->meta().pgid << " pages, " << (*db)->FreePages().size()
              << " free, txid " << (*tx)->meta().txid << ")\n";
    return 0;
  }
  auto json = BucketJson((*tx)->Root());
  if (!json) {
    std::cerr << "avlodb: " << json.error().message << "\n";
    return 1;
  }
  std::cout << json->dump(1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}
