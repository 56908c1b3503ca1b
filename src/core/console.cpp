#include "core/console.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/console_rows.hpp"
#include "core/limits.hpp"
#include "core/numfmt.hpp"
#include "core/reuse.hpp"
#include "core/settings.hpp"
#include "core/timefmt.hpp"

namespace core {
namespace {
const char* LevelName(Level l) {
  switch (l) {
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Debug:
      return "DEBUG";
  }
  return "INFO";
}

// Appends "[time] LEVEL [" to out.
void AppendLineStart(std::string& out, Level level, TimeForm form) {
  out += '[';
  if (form == TimeForm::Long)
    AppendLongTime(out);
  else
    AppendShortTime(out);
  out += "] ";
  out += LevelName(level);
  out += " [";
}

}  // namespace

std::string FormatConsoleLine(Level level, std::string_view text, TimeForm form) {
  std::string line;
  line.reserve(text.size() + 64);
  AppendLineStart(line, level, form);
  line += text;
  line += ']';
  return line;
}

void ConsoleRaw(std::string_view text) {
  // One write call per line: lines from parallel requests never mix inside a line.
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void ConsoleRawParts(std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(std::min(parts.size(), kConsolePartsPerWrite));
  std::size_t next = 0;
  while (next < parts.size()) {
    iov.clear();
    for (; next < parts.size() && iov.size() < kConsolePartsPerWrite; ++next) {
      if (parts[next].empty()) continue;
      iov.push_back(iovec{const_cast<char*>(parts[next].data()), parts[next].size()});
    }
    // A short write goes on from where it stopped.
    std::size_t first = 0;
    while (first < iov.size()) {
      ssize_t n = ::writev(STDOUT_FILENO, iov.data() + first, static_cast<int>(iov.size() - first));
      if (n <= 0) return;
      auto done = static_cast<std::size_t>(n);
      while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
      if (first < iov.size()) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
        iov[first].iov_len -= done;
      }
    }
  }
}

namespace {
struct BlockBuffer {
  std::string text;
  std::vector<std::string_view> parts;
};
}  // namespace

void ConsoleBlocks(std::size_t n, const MakeConsoleBlock& make, const std::function<void()>& alongside) {
  using Buffer = BlockBuffer;
  // Blocks are made at most kAhead ahead of the writing, so the text waiting
  // to be written stays a few blocks, in buffers used again and again: block k
  // is made in buffer k % (kAhead + 1), which the block kAhead + 1 before it
  // has left by then.
  constexpr std::size_t kAhead = 8;
  // The buffers of the last call, kept with their memory (blocks of hundreds of kilobytes).
  const auto kept = Kept<std::vector<BlockBuffer>, 1>().Take();
  std::vector<Buffer>& buffers = *kept;
  const std::size_t nbuf = std::min(n, kAhead + 1);
  if (buffers.size() < nbuf) buffers.resize(nbuf);
  std::vector<char> ready(n, 0);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0, written = 0;  // under mu
  // Takes the next block nobody has taken yet (if ahead allows) and makes it;
  // false when none is left.
  auto make_next = [&](bool writer, bool on_helper) {
    std::size_t k;
    {
      std::unique_lock lock(mu);
      if (!writer) cv.wait(lock, [&] { return next >= n || next < written + kAhead; });
      if (next >= n || next >= written + kAhead + 1) return false;
      k = next++;
    }
    Buffer& b = buffers[k % nbuf];
    b.text.clear();
    b.parts.clear();
    make(k, on_helper ? 1 : 0, b.text, b.parts);
    {
      std::lock_guard lock(mu);
      ready[k] = 1;
    }
    cv.notify_all();
    return true;
  };
  // Writes the blocks in order, making blocks while the next one to write is not ready.
  // The helper makes blocks as worker 1; the caller, writing alone, as worker 0.
  auto write_all = [&](bool on_helper) {
    for (std::size_t w = 0; w < n; ++w) {
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (ready[w]) break;
        }
        if (!make_next(true, on_helper)) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return ready[w] != 0; });
          break;
        }
      }
      ConsoleRawParts(buffers[w % nbuf].parts);
      {
        std::lock_guard lock(mu);
        written = w + 1;
      }
      cv.notify_all();
    }
  };
  std::thread helper;
  if (n > 1) try {
      helper = std::thread(write_all, true);
    } catch (const std::system_error&) {
    }
  std::exception_ptr failed;
  try {
    alongside();
  } catch (...) {
    failed = std::current_exception();
  }
  if (helper.joinable()) {
    while (make_next(false, false)) {
    }
    helper.join();
  } else {
    write_all(false);
  }
  if (failed) std::rethrow_exception(failed);
}

std::string Console(Level level, std::string_view text, TimeForm form) {
  // Built once with its line end, written, then returned without it.
  std::string line = FormatConsoleLine(level, text, form);
  line += '\n';
  ConsoleRaw(line);
  line.pop_back();
  return line;
}

std::string& ConsoleBlock::Begin(Level level, TimeForm form) {
  AppendLineStart(buf_, level, form);
  return buf_;
}

void ConsoleBlock::Line(Level level, std::string_view text, TimeForm form) {
  Begin(level, form) += text;
  End();
}

void ConsoleBlock::Flush() {
  if (buf_.empty()) return;
  ConsoleRaw(buf_);
  buf_.clear();
}

bool DebugEnabled() { return settings().TORVADEBUG != "0"; }

void DebugInfo(std::string_view text, TimeForm form) {
  if (DebugEnabled()) Console(Level::Info, text, form);
}

namespace {
constexpr std::size_t kHead = 10, kTail = 5;

// "[" + the items of a list or their summary + "]"; item(out, i) appends item i.
template <class AppendItem>
void AppendSummarised(std::string& out, std::size_t n, AppendItem item) {
  out += '[';
  const bool cut = n > kSummaryLimit && SummaryLists();
  for (std::size_t i = 0; i < n; ++i) {
    if (cut && i == kHead) {
      out += " \u2026(" + std::to_string(n) + " values)\u2026";
      i = n - kTail;
    }
    if (i) out += ' ';
    item(out, i);
  }
  out += ']';
}
}  // namespace

bool SummaryLists() { return limits().summary_lists; }

void AppendConsoleList(std::string& out, std::span<const double> v) {
  AppendSummarised(out, v.size(), [&](std::string& o, std::size_t i) { AppendDefault(o, v[i]); });
}

void AppendConsoleList(std::string& out, std::span<const double> v, DefaultTexts& texts) {
  AppendSummarised(out, v.size(), [&](std::string& o, std::size_t i) { texts.Append(o, v[i]); });
}

std::string ConsoleList(std::span<const double> v) {
  std::string out;
  AppendConsoleList(out, v);
  return out;
}

std::string ConsoleRows(std::span<const std::vector<double>> rows) {
  std::string out;
  AppendSummarised(out, rows.size(), [&](std::string& o, std::size_t i) { AppendConsoleList(o, rows[i]); });
  return out;
}

std::string ConsoleRows(std::span<const double> flat, std::size_t cols) {
  std::string out;
  const std::size_t n = cols == 0 ? 0 : flat.size() / cols;
  AppendSummarised(out, n, [&](std::string& o, std::size_t i) { AppendConsoleList(o, flat.subspan(i * cols, cols)); });
  return out;
}

}  // namespace core
