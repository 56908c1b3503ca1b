#pragma once
// Console lines: "[" + time + "] " + level + " [" + text + "]", written whole and
// flushed, one write per line, so people can tail them live.
#include <string>
#include <string_view>

namespace core {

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

}  // namespace core
