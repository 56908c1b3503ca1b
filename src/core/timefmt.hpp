#pragma once
// Time texts used on console lines, log files and JSON records.
#include <chrono>
#include <string>

namespace core {

using Clock = std::chrono::system_clock;

// "Sat, 08 Jul 2023 14:03:05.0420 EDT": local time, four fraction digits, truncated.
std::string LongTime(Clock::time_point t = Clock::now());
// "Sat, 08 Jul 2023 14:03:05 EDT": local time without the fraction.
std::string ShortTime(Clock::time_point t = Clock::now());
// The same texts appended to out (console lines are built in one buffer).
void AppendLongTime(std::string& out, Clock::time_point t = Clock::now());
void AppendShortTime(std::string& out, Clock::time_point t = Clock::now());
// Reads the TZ setting again (tzset) after it changed; the next time texts of
// every thread are in the new zone.
void ReloadTimeZone();

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the local
// offset ("Z" when the local zone is UTC): "2023-07-08T14:03:05.04-04:00".
std::string Rfc3339(Clock::time_point t);
// Parses the RFC 3339 form back; false when the text is not one.
bool ParseRfc3339(const std::string& text, Clock::time_point& out);

}  // namespace core
