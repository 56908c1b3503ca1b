#pragma once
// Console lines: "[" + time + "] " + level + " [" + text + "]", written whole and
// flushed, one write per line, so people can tail them live.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class DefaultTexts;

// Debug is the level of the few consumer lines that report what a read returned.
enum class Level { Info, Warn, Error, Debug };
enum class TimeForm { Long, Short };

// Builds the line without the line end.
std::string FormatConsoleLine(Level level, std::string_view text, TimeForm form = TimeForm::Long);
// Prints the line (with line end) to standard output and returns it (without line end).
std::string Console(Level level, std::string_view text, TimeForm form = TimeForm::Long);
inline std::string Info(std::string_view t, TimeForm f = TimeForm::Long) { return Console(Level::Info, t, f); }
inline std::string Warn(std::string_view t, TimeForm f = TimeForm::Long) { return Console(Level::Warn, t, f); }
inline std::string Err(std::string_view t, TimeForm f = TimeForm::Long) { return Console(Level::Error, t, f); }
// Debug INFO lines (endpoint entry, handler steps) print unless TORVADEBUG is exactly "0".
bool DebugEnabled();
void DebugInfo(std::string_view text, TimeForm form = TimeForm::Long);
// Writes raw text (already terminated as the caller wants) to standard output in one call.
void ConsoleRaw(std::string_view text);
// Writes the pieces one after the other, as ConsoleRaw of their concatenation
// would, in one gathered write per up to kConsolePartsPerWrite pieces: output
// repeating a long text (thousands of copies of a model line) is written without
// copying it. Each piece should end lines whole.
inline constexpr std::size_t kConsolePartsPerWrite = 1024;
void ConsoleRawParts(std::span<const std::string_view> parts);

// Makes and writes n blocks of console text, in order, each in one gathered
// write (as ConsoleRawParts). make(k, text, parts) fills block k: its text, and
// the parts to write, views into that text or into something that outlives the
// call. A helper thread makes and writes blocks while the calling thread runs
// alongside() and then makes blocks too, so a long output (the lines of tens of
// thousands of predictions) is made by two threads and written while it is
// made. make must be safe to call for different blocks at once; `worker` says
// which thread calls it (0 the caller, 1 the helper; below kConsoleWorkers), so
// make can keep scratch state per thread. One block, or no helper thread (none
// could start): everything runs here, in order, as worker 0.
inline constexpr std::size_t kConsoleWorkers = 2;
using MakeConsoleBlock =
    std::function<void(std::size_t k, std::size_t worker, std::string& text, std::vector<std::string_view>& parts)>;
void ConsoleBlocks(std::size_t n, const MakeConsoleBlock& make, const std::function<void()>& alongside);

// A list of numbers as the console prints it: core::FormatList's "[a b c]",
// or with AVLO_CONSOLELISTS=summary, for more than kSummaryLimit values, the
// first 10, "…(N values)…" and the last 5: "[a1 … a10 …(N values)… aN-4 … aN]".
inline constexpr std::size_t kSummaryLimit = 20;
void AppendConsoleList(std::string& out, std::span<const double> v);
// The same text, its numbers' texts kept in `texts` for the next lists.
void AppendConsoleList(std::string& out, std::span<const double> v, DefaultTexts& texts);
std::string ConsoleList(std::span<const double> v);
// Rows of numbers, "[[a b] [c d]]", summarised by rows the same way.
std::string ConsoleRows(std::span<const std::vector<double>> rows);
// Whether lists are summarised (AVLO_CONSOLELISTS=summary).
bool SummaryLists();

// Console lines and plain text gathered into one buffer and written in one call:
// long outputs (a peer group with its ratios, thousands of numbers) cost one
// write instead of one per line, and stay whole next to other requests' lines.
class ConsoleBlock {
 public:
  ConsoleBlock() = default;
  ConsoleBlock(const ConsoleBlock&) = delete;
  ConsoleBlock& operator=(const ConsoleBlock&) = delete;
  ~ConsoleBlock() { Flush(); }

  // A whole line, as Console prints it.
  void Line(Level level, std::string_view text, TimeForm form = TimeForm::Long);
  void Info(std::string_view text) { Line(Level::Info, text); }
  // A line whose text the caller appends to the returned buffer, then closes with End.
  std::string& Begin(Level level, TimeForm form = TimeForm::Long);
  void End() { buf_ += "]\n"; }
  // Plain text (the caller adds its line ends).
  std::string& raw() { return buf_; }
  // Writes what was gathered and empties the buffer (keeping its memory).
  void Flush();

 private:
  std::string buf_;
};

}  // namespace core
