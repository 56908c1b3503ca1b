#include "core/timefmt.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace core {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Split {
  std::tm tm{};
  long long nanos = 0;  // within the second, 0..999999999
  std::string zone;     // copied: tm_zone points into the C library's shared zone state
};

// localtime_r may reload the zone rules and rewrite the abbreviations tm_zone
// points to, and it rewrites tzname, timezone and daylight on every call; the
// conversion, the copy of the abbreviation and every read of those globals
// happen under one lock.
std::mutex& ZoneLock() {
  static std::mutex m;
  return m;
}

// The zone the C library last read, as the conversions under the lock saw it
// (names and offset, changed only by tzset). Guarded by ZoneLock.
struct ZoneSeen {
  const char* names[2] = {nullptr, nullptr};
  long offset = 0;
  int daylight = 0;
  bool operator==(const ZoneSeen&) const = default;
};
ZoneSeen g_zone_seen;
ZoneSeen SeenNow() { return ZoneSeen{{tzname[0], tzname[1]}, timezone, daylight}; }

// Moves on whenever the zone may have changed: ReloadTimeZone, or a conversion
// that found the C library's zone changed. A converted second is reused without
// the lock only under the generation it was converted in.
std::atomic<std::uint64_t> g_zone_generation{1};

Split Local(Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000LL;
  long long rem = ns % 1000000000LL;
  if (rem < 0) {
    rem += 1000000000LL;
    --secs;
  }
  // The last second converted on this thread: a request stamps its console lines and
  // its reply within the same second, and then takes no lock.
  struct Last {
    long long secs = 0;
    std::uint64_t generation = 0;  // 0: nothing converted yet
    std::tm tm{};
    std::string zone;
  };
  thread_local Last last;
  if (last.generation != g_zone_generation.load(std::memory_order_acquire) || last.secs != secs) {
    std::lock_guard lock(ZoneLock());
    // The zone as the last conversion left it, unless tzset ran since: then every
    // thread's converted second is dropped.
    if (!(SeenNow() == g_zone_seen)) g_zone_generation.fetch_add(1, std::memory_order_acq_rel);
    std::time_t tt = static_cast<std::time_t>(secs);
    localtime_r(&tt, &last.tm);
    g_zone_seen = SeenNow();
    last.zone = last.tm.tm_zone ? last.tm.tm_zone : "UTC";
    last.tm.tm_zone = nullptr;
    last.secs = secs;
    last.generation = g_zone_generation.load(std::memory_order_acquire);
  }
  Split s;
  s.tm = last.tm;
  s.zone = last.zone;
  s.nanos = rem;
  return s;
}

// v as `width` digits with leading zeros, as "%0<width>d" prints a value of
// at most that many digits. Every time stamp of a request goes through here.
void AppendDigits(std::string& out, long long v, int width) {
  char d[20];
  for (int i = width - 1; i >= 0; --i, v /= 10) d[i] = static_cast<char>('0' + v % 10);
  out.append(d, static_cast<std::size_t>(width));
}

// The fields fit their widths (years 0 to 9999); other years print as the C library does.
bool Fits(const std::tm& tm) { return tm.tm_year >= -1900 && tm.tm_year <= 9999 - 1900; }

void AppendBase(std::string& out, const std::tm& tm) {
  if (!Fits(tm)) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    out += buf;
    return;
  }
  out += kDays[tm.tm_wday % 7];
  out += ", ";
  AppendDigits(out, tm.tm_mday, 2);
  out += ' ';
  out += kMonths[tm.tm_mon % 12];
  out += ' ';
  AppendDigits(out, tm.tm_year + 1900, 4);
  out += ' ';
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
}

}  // namespace

void ReloadTimeZone() {
  std::lock_guard lock(ZoneLock());
  tzset();
  g_zone_generation.fetch_add(1, std::memory_order_acq_rel);
}

void AppendLongTime(std::string& out, Clock::time_point t) {
  Split s = Local(t);
  AppendBase(out, s.tm);
  out += '.';
  AppendDigits(out, s.nanos / 100000LL, 4);
  out += ' ';
  out += s.zone;
}

void AppendShortTime(std::string& out, Clock::time_point t) {
  Split s = Local(t);
  AppendBase(out, s.tm);
  out += ' ';
  out += s.zone;
}

std::string LongTime(Clock::time_point t) {
  std::string out;
  out.reserve(48);
  AppendLongTime(out, t);
  return out;
}

std::string ShortTime(Clock::time_point t) {
  std::string out;
  out.reserve(48);
  AppendShortTime(out, t);
  return out;
}

std::string Rfc3339(Clock::time_point t) {
  Split s = Local(t);
  std::string out;
  if (Fits(s.tm)) {
    out.reserve(40);
    AppendDigits(out, s.tm.tm_year + 1900, 4);
    out += '-';
    AppendDigits(out, s.tm.tm_mon + 1, 2);
    out += '-';
    AppendDigits(out, s.tm.tm_mday, 2);
    out += 'T';
    AppendDigits(out, s.tm.tm_hour, 2);
    out += ':';
    AppendDigits(out, s.tm.tm_min, 2);
    out += ':';
    AppendDigits(out, s.tm.tm_sec, 2);
  } else {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", s.tm.tm_year + 1900, s.tm.tm_mon + 1,
                  s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min, s.tm.tm_sec);
    out = buf;
  }
  if (s.nanos != 0) {
    out += '.';
    AppendDigits(out, s.nanos, 9);
    while (out.back() == '0') out.pop_back();
  }
  long off = s.tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char z[48];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += z;
  }
  return out;
}

bool ParseRfc3339(const std::string& text, Clock::time_point& out) {
  int Y, M, D, h, m, sec;
  int n = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6) return false;
  size_t i = static_cast<size_t>(n);
  long long nanos = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    int digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (text[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long off = 0;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int oh, om;
    if (std::sscanf(text.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
    off = (oh * 3600L + om * 60L) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != text.size()) return false;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  long long secs = static_cast<long long>(timegm(&tm)) - off;
  out = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                      std::chrono::nanoseconds(nanos)));
  return true;
}

}  // namespace core
