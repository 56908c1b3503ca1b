/*
 * Keeps one process-wide data root, stored as its realpath, and checks request paths against it.
 * CheckDataPath makes a path absolute against the working directory and resolves its longest
 * existing prefix with realpath. It then appends the remaining components as written and accepts
 * the result only when it is the root or lies below it on a component boundary. An empty root
 * turns every check off.
 */
#include "core/data_root.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace core {
namespace {

std::string& Root() {
  static std::string root;
  return root;
}

Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Fail(p + ": " + std::strerror(errno));
  return std::string(buf);
}

// Splits on '/' and drops empty segments, so "/a//b/" gives {"a", "b"}.
std::vector<std::string> Components(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Rebuilds an absolute path from the first n parts; n = 0 gives "/".
std::string Join(const std::vector<std::string>& parts, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "/" + parts[i];
  return s.empty() ? "/" : s;
}

}  // namespace

Result<void> SetDataRoot(const std::string& root) {
  if (root.empty()) {
    Root().clear();
    return {};
  }
  auto real = RealPath(root);
  if (!real) return Fail("AVLO_DATAROOT " + real.error().message);
  Root() = *real;
  return {};
}

const std::string& DataRoot() { return Root(); }

Result<void> CheckDataPath(std::string_view what, const std::string& path) {
  const std::string& root = Root();
  if (root.empty() || path.empty()) return {};
  std::string absolute = path;
  if (path.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Fail(std::string(what) + " " + path + ": no working directory");
    absolute = std::string(cwd) + "/" + path;
  }
  auto parts = Components(absolute);
  // The longest prefix that exists, with its links resolved.
  size_t k = parts.size();
  std::string resolved;
  // Shortens the path one component at a time until realpath succeeds; a failure at k = 0 means
  // even "/" did not resolve.
  for (;; --k) {
    auto real = RealPath(Join(parts, k));
    if (real) {
      resolved = *real;
      break;
    }
    if (k == 0) return Fail(std::string(what) + " " + path + ": cannot be resolved");
  }
  for (size_t i = k; i < parts.size(); ++i) {
    // realpath cannot resolve ".." below a folder that does not exist, so such a path is refused
    // rather than folded as text.
    if (parts[i] == "..") {
      return Fail(std::string(what) + " " + path + " goes up with \"..\" through folders that do not exist");
    }
    if (parts[i] == ".") continue;
    if (resolved.back() != '/') resolved += '/';
    resolved += parts[i];
  }
  // With root "/data", "/data/x" passes and "/database" fails; a root ending in '/' (after
  // realpath, only "/") accepts any path under it.
  bool inside = resolved == root || (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
                                     (root.back() == '/' || resolved[root.size()] == '/'));
  if (!inside) return Fail(std::string(what) + " " + path + " is outside the data root " + root + " (AVLO_DATAROOT)");
  return {};
}

}  // namespace core
