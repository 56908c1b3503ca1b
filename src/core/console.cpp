#include "core/console.hpp"

#include <unistd.h>

#include <string>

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
}  // namespace

std::string FormatConsoleLine(Level level, std::string_view text, TimeForm form) {
  std::string line = "[";
  line += form == TimeForm::Long ? LongTime() : ShortTime();
  line += "] ";
  line += LevelName(level);
  line += " [";
  line += text;
  line += "]";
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

std::string Console(Level level, std::string_view text, TimeForm form) {
  std::string line = FormatConsoleLine(level, text, form);
  ConsoleRaw(line + "\n");
  return line;
}

std::string& ConsoleBlock::Begin(Level level, TimeForm form) {
  buf_ += '[';
  buf_ += form == TimeForm::Long ? LongTime() : ShortTime();
  buf_ += "] ";
  buf_ += LevelName(level);
  buf_ += " [";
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

}  // namespace core
