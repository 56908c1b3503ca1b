/*
 * Tests the core formatting code: time texts in the zone given by TZ, console lines and buffered
 * blocks, the several number forms, the JSON writer and its quoting rules, and the JSON log
 * message. Zone-dependent tests set TZ through TzGuard, which reloads the zone in core so
 * formatting sees the change and restores the old value afterward. Several number tests compare
 * against a reference (printf, to_chars or AppendDefault) over many draws from seeded generators,
 * so a failing value repeats from run to run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "core/logfile.hpp"
#include "core/numfmt.hpp"
#include "core/settings.hpp"
#include "core/timefmt.hpp"

namespace {

using namespace std::chrono;

// Sets TZ for one scope and calls core::ReloadTimeZone on entry and exit, because formatting picks
// up a new TZ after that call, as ZoneReloadReachesEveryThread relies on.
struct TzGuard {
  explicit TzGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    core::ReloadTimeZone();
  }
  ~TzGuard() {
    if (had_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    core::ReloadTimeZone();
  }
  // Tells an unset TZ from an empty one, so the destructor unsets TZ rather than setting it to an
  // empty string.
  bool had_;
  std::string old_;
};

// Builds a clock time from whole seconds since the epoch plus nanoseconds; duration_cast truncates
// toward zero, so any part finer than the clock's tick is dropped.
core::Clock::time_point At(long long secs, long long nanos) {
  return core::Clock::time_point(duration_cast<core::Clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(TimeFormat, LongAndShortForms) {
  TzGuard tz("EST5EDT,M3.2.0,M11.1.0");
  // 2023-07-08 18:03:05 UTC is 14:03:05 EDT, a Saturday.
  auto t = At(1688839385, 42'099'999);
  // 42'099'999 ns is 0.042099999 s, and keeping four digits gives 0420.
  EXPECT_EQ(core::LongTime(t), "Sat, 08 Jul 2023 14:03:05.0420 EDT");  // truncated, not rounded
  EXPECT_EQ(core::ShortTime(t), "Sat, 08 Jul 2023 14:03:05 EDT");
  EXPECT_EQ(core::LongTime(At(1688839385, 0)), "Sat, 08 Jul 2023 14:03:05.0000 EDT");
  // This moment is outside the rule's daylight-saving span, so EST and a five-hour offset apply:
  // midnight UTC shows as 19:00 the day before.
  EXPECT_EQ(core::ShortTime(At(1704067200, 0)), "Sun, 31 Dec 2023 19:00:00 EST");
}

// A moment in a zone and the text it must give.
struct ZoneCase {
  const char* tz;
  long long secs, nanos;
  const char* want;
};

// The case order matters: a second is formatted, then the next second, then the earlier second
// again, then the same second in other zones. The text for a second must therefore come out right
// after moving back in time and after each zone change.
TEST(TimeFormat, SecondsConvertedAgainAndAfterAZoneChange) {
  const ZoneCase cases[] = {
      {"UTC0", 1688839385, 1, "Sat, 08 Jul 2023 18:03:05.0000 UTC"},
      {"UTC0", 1688839385, 999'999'999, "Sat, 08 Jul 2023 18:03:05.9999 UTC"},
      {"UTC0", 1688839386, 0, "Sat, 08 Jul 2023 18:03:06.0000 UTC"},
      {"UTC0", 1688839385, 0, "Sat, 08 Jul 2023 18:03:05.0000 UTC"},
      {"EST5EDT,M3.2.0,M11.1.0", 1688839385, 0, "Sat, 08 Jul 2023 14:03:05.0000 EDT"},
      {"EST5EDT,M3.2.0,M11.1.0", 1704067200, 0, "Sun, 31 Dec 2023 19:00:00.0000 EST"},
      {"IST-5:30", 1704067200, 0, "Mon, 01 Jan 2024 05:30:00.0000 IST"},
      {"UTC0", 1704067200, 0, "Mon, 01 Jan 2024 00:00:00.0000 UTC"},
  };
  for (const auto& c : cases) {
    // Each case builds its own guard, so the zone is set and reloaded before formatting and
    // restored at the end of the iteration.
    TzGuard tz(c.tz);
    EXPECT_EQ(core::LongTime(At(c.secs, c.nanos)), c.want) << c.tz;
  }
}

// A second another thread converted before the zone changed is converted again;
// threads formatting while the zone is reloaded each get one zone's text.
TEST(TimeFormat, ZoneReloadReachesEveryThread) {
  const auto t = At(1704067200, 0);
  const std::string utc = "Mon, 01 Jan 2024 00:00:00.0000 UTC", ist = "Mon, 01 Jan 2024 05:30:00.0000 IST";
  TzGuard tz("UTC0");
  // Handshake: the worker sets 1 after its first text, and the main thread sets 2 once TZ is
  // changed and reloaded.
  std::atomic<int> step{0};
  std::string before, after;
  std::thread worker([&] {
    before = core::LongTime(t);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    // The worker has already converted this second under UTC, so an IST text here shows that the
    // reload reached a thread that converted the second earlier.
    after = core::LongTime(t);
  });
  while (step.load() != 1) std::this_thread::yield();
  ::setenv("TZ", "IST-5:30", 1);
  core::ReloadTimeZone();
  step = 2;
  worker.join();
  EXPECT_EQ(before, utc);
  EXPECT_EQ(after, ist);

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> formatters;
  for (int i = 0; i < 4; ++i)
    formatters.emplace_back([&] {
      while (!done.load()) {
        const std::string s = core::LongTime(t);
        if (s != utc && s != ist) ++wrong;
      }
    });
  // Fifty reloads alternate between UTC for even i and IST for odd i while four threads format;
  // any text that is neither whole form counts as wrong.
  for (int i = 0; i < 50; ++i) {
    ::setenv("TZ", i % 2 ? "IST-5:30" : "UTC0", 1);
    core::ReloadTimeZone();
  }
  done = true;
  for (auto& f : formatters) f.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(core::LongTime(t), ist);  // the last reload: i = 49
}

// Each text must parse back to the exact time point, so the printed fraction keeps every nonzero
// digit and drops trailing zeros: 42'000'000 ns prints .042, 500'000'000 ns prints .5, and zero
// prints no fraction. UTC is written as Z, and other zones as a signed hours:minutes offset.
TEST(TimeFormat, Rfc3339) {
  const ZoneCase cases[] = {
      {"UTC0", 1688839385, 0, "2023-07-08T18:03:05Z"},
      {"UTC0", 1688839385, 42'000'000, "2023-07-08T18:03:05.042Z"},
      {"UTC0", 1688839385, 123'456'789, "2023-07-08T18:03:05.123456789Z"},
      {"EST5EDT,M3.2.0,M11.1.0", 1688839385, 500'000'000, "2023-07-08T14:03:05.5-04:00"},
      {"IST-5:30", 1688839385, 0, "2023-07-08T23:33:05+05:30"},
  };
  for (const auto& c : cases) {
    TzGuard tz(c.tz);
    auto t = At(c.secs, c.nanos);
    EXPECT_EQ(core::Rfc3339(t), c.want) << c.tz;
    core::Clock::time_point back;
    ASSERT_TRUE(core::ParseRfc3339(c.want, back)) << c.want;
    EXPECT_EQ(back, t) << c.want;
  }
  core::Clock::time_point dummy;
  // A space instead of T, or no Z or offset at the end, is refused.
  EXPECT_FALSE(core::ParseRfc3339("2023-07-08 18:03:05", dummy));
  EXPECT_FALSE(core::ParseRfc3339("2023-07-08T18:03:05", dummy));
}

// The long form carries four decimals of the second and the short form none. Both put the
// timestamp and zone name in brackets, then the level and the bracketed text.
TEST(ConsoleLine, ShapeAndLevels) {
  std::regex long_form(R"(^\[\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2}\.\d{4} \S+\] ERROR \[main - x\]$)");
  std::regex short_form(R"(^\[\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} \S+\] WARN \[EnvVariable\]$)");
  EXPECT_TRUE(std::regex_match(core::FormatConsoleLine(core::Level::Error, "main - x"), long_form));
  EXPECT_TRUE(std::regex_match(core::FormatConsoleLine(core::Level::Warn, "EnvVariable", core::TimeForm::Short),
                               short_form));
}

// Only the exact text "0" turns debug output off; an empty value, "00" and "false" all leave it
// on.
TEST(ConsoleLine, DebugSwitch) {
  struct Case {
    const char* value;
    bool printed;
  } cases[] = {{"0", false}, {"", true}, {"1", true}, {"00", true}, {"false", true}};
  // The setting is saved and put back because settings() is shared with the other tests.
  auto saved = core::settings().TORVADEBUG;
  for (const auto& c : cases) {
    core::settings().TORVADEBUG = c.value;
    EXPECT_EQ(core::DebugEnabled(), c.printed) << c.value;
  }
  core::settings().TORVADEBUG = saved;
}

// The stored binary value decides the rounding, as it does for printf: 1.005 is stored just below
// 1.005 and gives 1.00, while exact halves go to the even digit (0.125 gives 0.12, and 2.5 gives
// 2). Negative zero keeps its sign.
TEST(NumberFormat, Fixed) {
  struct Case {
    double v;
    int d;
    const char* want;
  } cases[] = {{2.0 / 3, 3, "0.667"}, {0.0005, 3, "0.001"}, {0.0015, 3, "0.002"}, {2.5, 0, "2"},
               {-1.0 / 3, 2, "-0.33"}, {1e21, 1, "1000000000000000000000.0"}, {-0.0, 3, "-0.000"},
               {0.125, 2, "0.12"}, {1.005, 2, "1.00"}};
  for (const auto& c : cases) EXPECT_EQ(core::FormatFixed(c.v, c.d), c.want) << c.v;
  const double inf = std::numeric_limits<double>::infinity();
  // Non-finite values print as words with no decimals, and -inf keeps its sign.
  EXPECT_EQ(core::FormatFixed(inf, 3), "inf");
  EXPECT_EQ(core::FormatFixed(-inf, 3), "-inf");
  EXPECT_EQ(core::FormatFixed(std::nan(""), 3), "nan");
}

// The fixed form must equal printf's "%.*f" for every value, halfway cases and
// huge magnitudes included.
TEST(NumberFormat, FixedEqualsPrintf) {
  // The fixed seed makes every run draw the same values. Exponents from -12 to 25 with 0 to 12
  // decimals reach past the range where doubles hold every integer exactly.
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> mant(-1, 1);
  std::uniform_int_distribution<int> exp10(-12, 25), dec(0, 12);
  // Six hundred bytes hold the widest text drawn here: a value near 2^1000 has about 302 integer
  // digits, plus the sign, the point and up to 12 decimals.
  char buf[600];
  for (int i = 0; i < 200000; ++i) {
    double v = mant(gen) * std::pow(10.0, exp10(gen));
    // Rounding to three decimals and then moving half a thousandth puts the value on, or next to,
    // a rounding boundary when d is 3.
    if (i % 4 == 0) v = std::round(v * 1000) / 1000 + (i % 8 == 0 ? 0.0005 : -0.0005);  // near halfway
    // Every 97th value is about 2^1000 in size, so the huge magnitudes named above are always
    // exercised.
    if (i % 97 == 0) v = std::ldexp(mant(gen), 1000);
    const int d = dec(gen);
    std::snprintf(buf, sizeof buf, "%.*f", d, v);
    ASSERT_EQ(core::FormatFixed(v, d), buf) << v << " with " << d << " decimals";
  }
}

// Shortest digits that read back as the same double. Values from 1e-6 up to just below 1e21 print
// in plain form and everything outside in exponent form (9.9e-7, 1e+21), and negative zero prints
// as -0.
TEST(NumberFormat, JsonShortest) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"}, {1, "1"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e-6, "0.000001"}, {9.9e-7, "9.9e-7"},
               {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {123456789.125, "123456789.125"},
               {1.0 / 3, "0.3333333333333333"}, {-1.5e-10, "-1.5e-10"}, {5e300, "5e+300"},
               {-0.0, "-0"}, {-1e21, "-1e+21"}, {-1e-6, "-0.000001"}};
  for (const auto& c : cases) {
    EXPECT_EQ(core::FormatJsonNumber(c.v), c.want) << c.v;
    // Starting from "x" checks that AppendJsonNumber appends after existing text rather than
    // replacing it.
    std::string appended = "x";
    core::AppendJsonNumber(appended, c.v);
    EXPECT_EQ(appended, std::string("x") + c.want) << c.v;
  }
}

// Shortest digits in plain form for decimal exponents -4 to 5, and otherwise an exponent with a
// sign and at least two digits: 0.0001 stays plain, while 0.00001 gives 1e-05 and 1234567 gives
// 1.234567e+06.
TEST(NumberFormat, DefaultValueForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"}, {1, "1"}, {0.5, "0.5"}, {123456, "123456"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-3.25e-7, "-3.25e-07"}, {1e100, "1e+100"},
               {1.0 / 3, "0.3333333333333333"}};
  for (const auto& c : cases) EXPECT_EQ(core::FormatDefault(c.v), c.want) << c.v;
  const double list[] = {1, 0.5, 1e6};
  // A list is the default forms separated by single spaces inside brackets, and an empty list is
  // "[]".
  EXPECT_EQ(core::FormatList(list), "[1 0.5 1e+06]");
  EXPECT_EQ(core::FormatList({}), "[]");
}

// The one-conversion default form must equal the two-conversion reference
// (exponent form from to_chars, or to_chars' own plain form) for every magnitude,
// and the appending forms must write the same texts as the returning ones.
TEST(NumberFormat, DefaultFormMatchesReference) {
  // to_chars in scientific form gives the shortest digits and the decimal exponent, and exponents
  // from -4 to 5 switch to to_chars' fixed form. Example: 123456 gives 1.23456e+05, whose exponent
  // 5 selects the plain 123456, while 1e6 has exponent 6 and stays 1e+06.
  auto reference = [](double v) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // atoi accepts the sign and leading zero of an exponent such as -05.
    int e = std::atoi(sci.c_str() + sci.find('e') + 1);
    if (e < -4 || e >= 6) return sci;
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  };
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> mant(-10, 10);
  std::uniform_int_distribution<int> exp10(-8, 9);
  for (int i = 0; i < 200000; ++i) {
    double v = mant(gen) * std::pow(10.0, exp10(gen));
    if (i % 3 == 0) v = std::round(v * 100) / 100;  // few digits, trailing zeros in the plain form
    // Every fifth value becomes a whole number, often with trailing zeros in its plain form.
    if (i % 5 == 0) v = std::round(v);
    if (v == 0) continue;
    ASSERT_EQ(core::FormatDefault(v), reference(v)) << v;
  }
  // The values next to where the plain form starts and ends.
  for (double bound : {1e-4, 1e6, -1e-4, -1e6}) {
    double v = bound;
    // Each bound is checked 50 steps toward zero and then 100 steps outward, crossing it, so
    // values on both sides of each switch between forms are compared.
    for (int i = 0; i < 50; ++i) v = std::nextafter(v, 0.0);
    for (int i = 0; i < 100; ++i, v = std::nextafter(v, 2 * bound))
      ASSERT_EQ(core::FormatDefault(v), reference(v)) << v;
  }
  std::string out;
  const double list[] = {0.25, -1e-5, 123456};
  core::AppendList(out, list);
  out += ' ';
  core::AppendFixed(out, 2.0 / 3, 3);
  out += ' ';
  core::AppendInt(out, -42);
  out += ' ';
  const int ints[] = {0, 1};
  core::AppendIntList(out, ints);
  out += ' ';
  const float singles[] = {2.0f / 3, 0.25f};
  core::AppendSingleList(out, singles);
  // Every appending form adds to the same text: a default list, fixed with 3 decimals, an int, an
  // int list, and a single-precision list. The single-precision list prints the shortest digits of
  // the float, so 2.0f / 3 shows as 0.6666667.
  EXPECT_EQ(out, "[0.25 -1e-05 123456] 0.667 -42 [0 1] [0.6666667 0.25]");
}

// Texts kept by the value's bits are AppendDefault's texts, for values seen
// again (rounded draws), the signed zeros, the forms' bounds and non-finite values,
// past the table's growth and past the number of values kept.
TEST(NumberFormat, KeptDefaultTextsAreTheTexts) {
  // Signed zeros, the values on each side of the 1e-4 bound, 1e21, the smallest subnormal, NaN and
  // negative infinity each take a different path through the forms.
  std::vector<double> values = {0.0, -0.0, 1e-4, std::nextafter(1e-4, 0.0), -1e6, 1e21, 5e-324,
                                std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()};
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> draw(-2, 12);
  for (int i = 0; i < 30000; ++i) {
    const double x = std::round(draw(gen) * 1000) / 1000;  // three decimals: values repeat
    values.push_back((x - 1.0004) / 8.9973);                // scaled as model inputs are
  }
  // Enough distinct values for a table of megabytes (the huge-page allocation).
  for (int i = 0; i < 60000; ++i) values.push_back(0.5 + i * 1e-3);
  // Runs with the default cap and with a cap of 100, far below the number of distinct values here,
  // so texts must stay right once the limit is reached.
  for (std::size_t max_kept : {core::DefaultTexts::kMaxKept, std::size_t{100}}) {
    core::DefaultTexts kept(max_kept);
    // The second pass repeats every value after the first pass has filled the table, and must give
    // the same text.
    for (int pass = 0; pass < 2; ++pass) {
      std::string got, want;
      for (double v : values) {
        kept.Append(got, v);
        got += ' ';
        core::AppendDefault(want, v);
        want += ' ';
      }
      ASSERT_EQ(got, want) << max_kept << " pass " << pass;
    }
  }
}

TEST(ConsoleLine, BlockWritesWholeLinesAtOnce) {
  testing::internal::CaptureStdout();
  {
    core::ConsoleBlock block;
    block.Info("first");
    // Begin returns the text of the line to append to, and End closes it; a newline inside the
    // message stays inside the brackets, as the expected output shows.
    block.Begin(core::Level::Warn) += "second\nline";
    block.End();
    block.raw() += "PLAIN=[1 2]\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing before the flush
    // Capture is restarted before the block is destroyed, so the flush on leaving the scope lands
    // in the capture read after it.
    testing::internal::CaptureStdout();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  std::regex form(R"(^\[[^\]]+\] INFO \[first\]\n\[[^\]]+\] WARN \[second\nline\]\nPLAIN=\[1 2\]\n$)");
  EXPECT_TRUE(std::regex_match(out, form)) << out;
}

// Blocks made by two threads are written whole and in order, with the parts
// that view text outside the blocks; the caller's own work runs once, and its
// exception comes back after every block is written.
TEST(ConsoleLine, BlocksAreWrittenInOrderWhoeverMakesThem) {
  const std::string shared = "model\n";
  // Block k holds k % 5 + 1 lines, each followed by the shared text. For n = 2 the expected output
  // is b0.0, b1.0 and b1.1, each line followed by "model".
  for (std::size_t n : {0u, 1u, 2u, 57u}) {
    SCOPED_TRACE(n);
    std::string want;
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t i = 0; i <= k % 5; ++i)
        want += "b" + std::to_string(k) + "." + std::to_string(i) + "\n" + shared;
    // Each worker number is one thread, 0 the caller's.
    std::mutex mu;
    // Records the first thread seen for each worker number, so a later call from a different
    // thread shows up as mixed.
    std::vector<std::thread::id> threads(core::kConsoleWorkers);
    bool mixed = false;
    auto make = [&](std::size_t k, std::size_t worker, std::string& text, std::vector<std::string_view>& parts) {
      {
        std::lock_guard lock(mu);
        // A worker number of kConsoleWorkers or more counts as mixed, since it has no slot.
        if (worker >= threads.size()) {
          mixed = true;
        } else {
          if (threads[worker] == std::thread::id()) threads[worker] = std::this_thread::get_id();
          mixed |= threads[worker] != std::this_thread::get_id();
        }
      }
      // All lines are appended before any view is taken, and the end offsets are saved, because
      // appending may move the text and leave earlier views pointing at freed memory.
      std::vector<std::size_t> ends;
      for (std::size_t i = 0; i <= k % 5; ++i) {
        text += "b" + std::to_string(k) + "." + std::to_string(i) + "\n";
        ends.push_back(text.size());
      }
      // begin takes the previous line's end, so each part is exactly one line and is followed by a
      // view of the shared text.
      for (std::size_t i = 0, begin = 0; i < ends.size(); begin = ends[i++]) {
        parts.emplace_back(text.data() + begin, ends[i] - begin);
        parts.emplace_back(shared);
      }
    };
    // The same blocks are written once with the caller's work finishing normally and once with it
    // throwing.
    for (bool throws : {false, true}) {
      int ran = 0;
      threads.assign(core::kConsoleWorkers, std::thread::id());
      testing::internal::CaptureStdout();
      try {
        core::ConsoleBlocks(n, make, [&] {
          ++ran;
          if (throws) throw std::runtime_error("alongside failed");
        });
        EXPECT_FALSE(throws);
      } catch (const std::runtime_error& e) {
        EXPECT_TRUE(throws);
        EXPECT_STREQ(e.what(), "alongside failed");
      }
      EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
      EXPECT_EQ(ran, 1);
      EXPECT_FALSE(mixed);
      // When used, worker 0 runs on the calling thread and worker 1 on a different thread.
      if (threads[0] != std::thread::id()) {
        EXPECT_EQ(threads[0], std::this_thread::get_id());
      }
      if (threads[1] != std::thread::id()) {
        EXPECT_NE(threads[1], std::this_thread::get_id());
      }
    }
  }
}

// The value is rounded to single precision first, then written with its shortest digits, an
// uppercase E and a signed two-digit exponent; a single digit takes no decimal point (0.9 gives
// 9E-01).
TEST(NumberFormat, SinglePrecisionExponent) {
  EXPECT_EQ(core::FormatSingleE(0.917), "9.17E-01");
  EXPECT_EQ(core::FormatSingleE(0.9), "9E-01");
  EXPECT_EQ(core::FormatSingleE(1.0), "1E+00");
  EXPECT_EQ(core::FormatSingleE(-0.0005), "-5E-04");
  EXPECT_EQ(core::FormatSingleE(-3.456), "-3.456E+00");
  EXPECT_EQ(core::FormatSingleE(0.91700000123), "9.17E-01");  // rounded to single precision
}

// Plain form never switches to an exponent, so very small and very large values are written out in
// full digits.
TEST(NumberFormat, PlainNeverExponent) {
  EXPECT_EQ(core::FormatPlain(1e-7), "0.0000001");
  EXPECT_EQ(core::FormatPlain(1.5e22), "15000000000000000000000");
  EXPECT_EQ(core::FormatPlain(3.14), "3.14");
  EXPECT_EQ(core::FormatPlain(-2), "-2");
}

TEST(JsonWriter, CompactEscapingAndOrder) {
  core::JsonWriter w;
  w.BeginObject()
      .Member("z", "a<b>&\"c\"\\\n\t\x01")
      .MemberNumber("a", 0.5)
      .MemberInt("n", -3)
      .Key("l")
      .BeginArray()
      .Number(1e21)
      .Bool(true)
      .Null()
      .EndArray()
      .Key("e")
      .BeginObject()
      .EndObject()
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"z":"a\u003cb\u003e\u0026\"c\"\\\n\t\u0001","a":0.5,"n":-3,"l":[1e+21,true,null],"e":{}})");
}

// NaN and both infinities become null, and the parse with exceptions off confirms that the text is
// still valid JSON.
TEST(JsonWriter, NonFiniteNumbersAreNull) {
  core::JsonWriter w;
  w.BeginObject()
      .MemberNumber("nan", std::nan(""))
      .MemberNumber("inf", HUGE_VAL)
      .MemberNumber("ninf", -HUGE_VAL)
      .MemberNumber("x", 1.5)
      .EndObject();
  EXPECT_EQ(w.str(), R"({"nan":null,"inf":null,"ninf":null,"x":1.5})");
  EXPECT_FALSE(nlohmann::json::parse(w.str(), nullptr, false).is_discarded());
}

TEST(JsonWriter, OneSpaceIndent) {
  // The indent string is repeated once per depth, and an empty array stays "[]" on one line.
  core::JsonWriter w(" ");
  w.BeginObject().Member("a", "x").Key("b").BeginArray().Int(1).Int(2).EndArray().Key("c").BeginArray().EndArray().EndObject();
  EXPECT_EQ(w.str(), "{\n \"a\": \"x\",\n \"b\": [\n  1,\n  2\n ],\n \"c\": []\n}");
}

TEST(JsonWriter, KeysAtEveryDepthEscapedAndWhileGrowing) {
  struct Case {
    const char* indent;
    const char* want;
  } cases[] = {
      {"", R"({"a":1,"o":{"k\u003c":"v","p":{"q":[]}},"b":"x"})"},
      {" ", "{\n \"a\": 1,\n \"o\": {\n  \"k\\u003c\": \"v\",\n  \"p\": {\n   \"q\": []\n  }\n },\n \"b\": \"x\"\n}"},
      {"  ", "{\n  \"a\": 1,\n  \"o\": {\n    \"k\\u003c\": \"v\",\n    \"p\": {\n      \"q\": []\n    }\n  },\n  \"b\": \"x\"\n}"},
  };
  for (const auto& c : cases) {
    core::JsonWriter w(c.indent);
    w.BeginObject().MemberInt("a", 1).Key("o").BeginObject().Member("k<", "v").Key("p").BeginObject();
    w.Key("q").BeginArray().EndArray().EndObject().EndObject().Member("b", "x").EndObject();
    EXPECT_EQ(w.str(), c.want) << '"' << c.indent << '"';
  }
  // Hundreds of members from an empty writer: every growth of the text keeps what
  // was written and adds exactly the member.
  core::JsonWriter w(" ");
  std::string want = "{";
  w.BeginObject();
  for (int i = 0; i < 300; ++i) {
    const std::string key = "key" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'k');
    const std::string value(static_cast<std::size_t>(i % 40), 'v');
    w.Member(key, value);
    want += (i == 0 ? "\n \"" : ",\n \"") + key + "\": \"" + value + "\"";
  }
  w.EndObject();
  EXPECT_EQ(w.str(), want + "\n}");
}

TEST(JsonWriter, RawIsReencoded) {
  core::JsonWriter w(" ");
  w.BeginObject().Key("r").Raw(R"({"k":[1,"<"]})").EndObject();
  EXPECT_EQ(w.str(), "{\n \"r\": {\n  \"k\": [\n   1,\n   \"\\u003c\"\n  ]\n }\n}");
}

// Plain bytes are copied in runs between the escaped ones: every escape at the
// start, in the middle and at the end of a text, and the line separators.
TEST(JsonQuote, EscapesBetweenPlainRuns) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a", R"("\u003ca")"},
      {"a&", R"("a\u0026")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\"\\\n\r\t\x01\x1f", R"("\"\\\n\r\t\u0001\u001f")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", R"("x\u2028y\u2029")"},
      // 0xE2 that starts another character, or ends the text early, stays as it is.
      {"\xE2\x82\xAC<", "\"\xE2\x82\xAC\\u003c\""},
      {"a\xE2\x80", "\"a\xE2\x80\""},
      {"\xC3\xA9\x7f", "\"\xC3\xA9\x7f\""},
  };
  for (const auto& c : cases) {
    std::string out = "head:";
    // Quoting appends after the existing "head:" rather than replacing it.
    core::JsonQuote(out, c.in);
    EXPECT_EQ(out, "head:" + c.want) << c.in;
  }
}

TEST(JsonEscapePlain, OnlyQuotesBackslashesAndControls) {
  // Escapes only quotes, backslashes and control bytes, adds no surrounding quotes, and leaves <,
  // >, & and bytes above 0x7f as they are.
  EXPECT_EQ(core::JsonEscapedPlain("a<b>&c"), "a<b>&c");
  EXPECT_EQ(core::JsonEscapedPlain("q\"b\\n\nt\tx\x01"), "q\\\"b\\\\n\\nt\\tx\\u0001");
  EXPECT_EQ(core::JsonEscapedPlain("\xC3\xA9"), "\xC3\xA9");
}

TEST(JsonWriter, MinimalQuoting) {
  std::string out;
  // DEL (0x7f) and bytes above it are left as they are; only the quote, the backslash and bytes
  // below 0x20 are escaped.
  core::JsonQuoteMinimal(out, std::string("a\"b\\c<&>\n\x01\x7f\xc3\xa9"));
  EXPECT_EQ(out, "\"a\\\"b\\\\c<&>\\n\\u0001\x7f\xc3\xa9\"");
}

// Minimal escaping reaches keys and strings alike (the fast path for plain keys
// included); a blank lands after the brace, the colon or the member's comma.
TEST(JsonWriter, MinimalEscapingAndBlanks) {
  // With kMinimal escaping, <, & and the line separator stay raw in both keys and strings. Each
  // Blank writes one space at the next point where JSON allows whitespace.
  core::JsonWriter w("", core::JsonEscaping::kMinimal);
  w.BeginObject().Blank().Member("k<", "v&\"\xE2\x80\xA8").MemberInt("plain", 1);
  w.Blank().Key("o").Blank().BeginArray().String("<").Blank().Int(2).EndArray().EndObject();
  EXPECT_EQ(w.str(), "{ \"k<\":\"v&\\\"\xE2\x80\xA8\",\"plain\":1, \"o\": [\"<\", 2]}");
  // The default writer escapes < even inside a string that follows a blank.
  core::JsonWriter web;
  web.BeginArray().Blank().String("<").EndArray();
  EXPECT_EQ(web.str(), "[ \"\\u003c\"]");
}

TEST(JsonLogMessage, ValidJsonEvenWithQuotes) {
  // A console line with quotes and backslashes must still give valid JSON.
  std::string msg = core::JsonLogMessage(R"([t] ERROR [x "y" \z <a&b>])", "10.0.0.5", 8000, "b1:9092,b2:9092");
  // The fields follow a fixed order and the port is a number; quotes and backslashes in the
  // message are escaped, while < and & are not.
  EXPECT_EQ(msg,
            R"({"MESSAGE":"[t] ERROR [x \"y\" \\z <a&b>]","SERVICE":"AVLO","HOST":"10.0.0.5","PORT":8000,"KAFKA_CONNECT_BOOTSTRAP_SERVERS":"b1:9092,b2:9092"})");
}

}  // namespace
