#include "core/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_set>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace core {
namespace {
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Taken before main runs.
const auto kProcessStart = std::chrono::system_clock::now();

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's process id when name has the form "<name>.tmp.<pid>.<n>", else 0.
long TemporaryOwner(std::string_view name) {
  auto last = name.rfind('.');
  if (last == std::string_view::npos || !AllDigits(name.substr(last + 1))) return 0;
  auto mid = name.rfind('.', last - 1);
  if (mid == std::string_view::npos || mid == 0) return 0;
  std::string_view pid = name.substr(mid + 1, last - mid - 1);
  if (!AllDigits(pid) || pid.size() > 9) return 0;
  if (mid < 4 || name.substr(mid - 4, 4) != ".tmp" || mid - 4 == 0) return 0;
  return std::stol(std::string(pid));
}

// The temporary files of the writes under way, and whether writes have ended.
struct Writes {
  std::mutex mutex;
  std::condition_variable done;
  std::unordered_set<std::string> temporaries;
  bool ended = false;
};

Writes& TheWrites() {
  static Writes w;
  return w;
}

// Holds a write's place among the writes under way from before its temporary file is
// created until it is renamed or removed.
class WriteUnderWay {
 public:
  explicit WriteUnderWay(std::string tmp) : tmp_(std::move(tmp)) {
    Writes& w = TheWrites();
    std::lock_guard lock(w.mutex);
    admitted_ = !w.ended;
    if (admitted_) w.temporaries.insert(tmp_);
  }
  ~WriteUnderWay() {
    if (!admitted_) return;
    Writes& w = TheWrites();
    std::lock_guard lock(w.mutex);
    w.temporaries.erase(tmp_);
    w.done.notify_all();
  }
  WriteUnderWay(const WriteUnderWay&) = delete;
  WriteUnderWay& operator=(const WriteUnderWay&) = delete;
  bool admitted() const { return admitted_; }

 private:
  std::string tmp_;
  bool admitted_ = false;
};
}  // namespace

std::vector<std::string> EndStateWrites(std::chrono::steady_clock::time_point deadline) {
  Writes& w = TheWrites();
  std::unique_lock lock(w.mutex);
  w.ended = true;
  w.done.wait_until(lock, deadline, [&w] { return w.temporaries.empty(); });
  std::vector<std::string> removed;
  for (const std::string& tmp : w.temporaries) {
    if (::unlink(tmp.c_str()) == 0) removed.push_back(tmp);
  }
  return removed;
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  static std::atomic<unsigned long> counter{0};
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  WriteUnderWay place(tmp);
  if (!place.admitted()) return Fail("write " + path + ": the server is stopping");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // The error names the file the caller asked for, not the temporary one, and
  // says what to do when the folder is missing.
  if (fd < 0) {
    const bool no_folder = errno == ENOENT;
    std::string e = Errno("open", path);
    if (no_folder) e += " (the folder " + dir + " must exist)";
    return Fail(e);
  }
  ::fchmod(fd, mode & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = Errno("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(e);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string e = Errno("sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = Errno("rename", path);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<void> CreateFolders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail("cannot create folder " + folder + ": " + ec.message());
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return Fail("read " + path + ": I/O error");
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadRegularFile(const std::string& path, std::uint64_t max_bytes, std::string_view bound_name) {
  // O_NONBLOCK: opening a FIFO without a writer must not hang; the type is
  // checked on the open descriptor, so nothing can be swapped in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "something else";
    return Fail(path + " is " + kind + ", not a regular file");
  }
  auto too_large = [&] {
    return Fail(path + " is larger than " + std::string(bound_name) + " (" + std::to_string(max_bytes) + " bytes)");
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // A file that grows while it is read is held to the same bound.
      if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Fail("read " + path + ": " + std::strerror(errno));
    }
  }
  return out;
}

std::vector<std::string> RemoveStaleTemporaries(const std::string& folder) {
  std::vector<std::string> removed;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return removed;
  const long self = ::getpid();
  while (dirent* e = ::readdir(dir)) {
    long owner = TemporaryOwner(e->d_name);
    if (owner <= 0) continue;
    std::string path = folder + "/" + e->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (owner == self) {
      // Ours only when written since this process started; an older one is from an
      // earlier process with the same id (a container's process 1, say).
      if (std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec) >= kProcessStart) {
        continue;
      }
    } else if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) {
      // A live process with that id may be the writer (or a reused id); leave its file.
      continue;
    }
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace core
