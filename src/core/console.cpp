#include "core/console.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/console_rows.hpp"
#include "core/limits.hpp"
#include "core/numfmt.hpp"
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
