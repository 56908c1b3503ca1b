/*
 * Keeps the current limits in one relaxed atomic per Limits field, so limits() and SetLimits need
 * no lock; a snapshot taken while SetLimits runs may mix old and new fields. LimitsFromEnvironment
 * only builds a Limits from defaults and environment values, and those values take effect once it
 * is passed to SetLimits.
 */
#include "core/limits.hpp"

#include <atomic>
#include <limits>

#include "core/console.hpp"
#include "core/numparse.hpp"
#include "core/settings.hpp"

namespace core {

namespace {

// Each starts at the Limits default, so limits() called before any SetLimits returns the defaults.
std::atomic<bool> g_check{true};
std::atomic<bool> g_polish{false};
std::atomic<bool> g_summary{false};
std::atomic<std::uint64_t> g_csv_bytes{Limits{}.max_csv_bytes};
std::atomic<long long> g_model_runs{Limits{}.max_model_runs};
std::atomic<std::uint64_t> g_max_seconds{Limits{}.max_seconds};

}  // namespace

std::uint64_t WholeSetting(const std::string& key, std::uint64_t fallback, std::uint64_t least, std::uint64_t most) {
  const std::string text = GetEnv(key);
  if (text.empty()) return fallback;
  const auto v = ParseSettingWhole(text);
  // Unparseable and out-of-range values get the same warning and fallback; with least 1, "0" falls
  // back, while AVLO_MAXSECONDS (least 0) accepts it.
  if (!v || *v < least || *v > most) {
    Warn("main - " + key + "=" + text + " is not a whole number of at least " + std::to_string(least) +
         "; using " + std::to_string(fallback));
    return fallback;
  }
  return *v;
}

Limits limits() {
  Limits l;
  l.plausibility_check = g_check.load(std::memory_order_relaxed);
  l.polish = g_polish.load(std::memory_order_relaxed);
  l.summary_lists = g_summary.load(std::memory_order_relaxed);
  l.max_csv_bytes = g_csv_bytes.load(std::memory_order_relaxed);
  l.max_model_runs = g_model_runs.load(std::memory_order_relaxed);
  l.max_seconds = g_max_seconds.load(std::memory_order_relaxed);
  return l;
}

void SetLimits(const Limits& l) {
  g_check.store(l.plausibility_check, std::memory_order_relaxed);
  g_polish.store(l.polish, std::memory_order_relaxed);
  g_summary.store(l.summary_lists, std::memory_order_relaxed);
  g_csv_bytes.store(l.max_csv_bytes, std::memory_order_relaxed);
  g_model_runs.store(l.max_model_runs, std::memory_order_relaxed);
  g_max_seconds.store(l.max_seconds, std::memory_order_relaxed);
}

Limits LimitsFromEnvironment() {
  Limits l;
  const std::string check = GetEnv("AVLO_PLAUSIBILITYCHECK");
  // Only an exact "0" turns the check off; any other text except "1" warns and keeps true. Polish
  // and the list style below follow the same pattern with their own defaults.
  if (check == "0") {
    l.plausibility_check = false;
  } else if (!check.empty() && check != "1") {
    Warn("main - AVLO_PLAUSIBILITYCHECK=" + check + " is neither 0 nor 1; using 1");
  }
  const std::string polish = GetEnv("AVLO_POLISH");
  if (polish == "1") {
    l.polish = true;
  } else if (!polish.empty() && polish != "0") {
    Warn("main - AVLO_POLISH=" + polish + " is neither 0 nor 1; using 0");
  }
  const std::string lists = GetEnv("AVLO_CONSOLELISTS");
  if (lists == "summary") {
    l.summary_lists = true;
  } else if (!lists.empty() && lists != "full") {
    Warn("main - AVLO_CONSOLELISTS=" + lists + " is neither full nor summary; using full");
  }
  l.max_csv_bytes = WholeSetting("AVLO_MAXCSVBYTES", l.max_csv_bytes, 1, std::numeric_limits<std::uint64_t>::max());
  // The upper bound is the largest long long, so the cast back cannot overflow.
  l.max_model_runs = static_cast<long long>(WholeSetting(
      "AVLO_MAXMODELRUNS", static_cast<std::uint64_t>(l.max_model_runs), 1, std::numeric_limits<long long>::max()));
  // 0 is accepted here and means no budget.
  l.max_seconds = WholeSetting("AVLO_MAXSECONDS", l.max_seconds, 0, kMaxBudgetSeconds);
  return l;
}

}  // namespace core
