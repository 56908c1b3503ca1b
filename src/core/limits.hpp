#pragma once
// Operational settings that bound what one request may ask of the server, and
// the switch of the plausibility replacements. Read once at start-up from the
// environment (avlo.env loaded) and read without locks afterwards; tests set
// them directly.
#include <cstdint>
#include <string>

namespace core {

struct Limits {
  // AVLO_PLAUSIBILITYCHECK: "1" (default) replaces implausible predictions by
  // the training mean (predictions file, "/hyperpredict", the optimizer); "0"
  // keeps the models' own predictions.
  bool plausibility_check = true;
  // AVLO_MAXCSVBYTES: the largest data file a training reads (default 1 GiB).
  std::uint64_t max_csv_bytes = std::uint64_t{1} << 30;
  // AVLO_MAXMODELRUNS: the largest "modelruns" a training accepts (default 10000).
  long long max_model_runs = 10000;
  // AVLO_POLISH: "1" polishes the evolved programs' constants after each
  // evolution (a covariance-matrix evolution strategy); "0" (default) leaves them.
  bool polish = false;
  // AVLO_MAXSECONDS: the wall-clock budget of a training that does not ask
  // for one ("maxseconds"), in seconds; 0 (default, or empty): no budget.
  std::uint64_t max_seconds = 0;
  // AVLO_CONSOLELISTS: "full" (default) prints the lists of the console lines
  // whole; "summary" prints a list of more than 20 values as its first 10,
  // "…(N values)…" and its last 5 (ConsoleList).
  bool summary_lists = false;
};

// The largest time budget a setting or request may give: one year.
inline constexpr std::uint64_t kMaxBudgetSeconds = 366ULL * 24 * 3600;

Limits limits();
void SetLimits(const Limits& l);

// Reads the settings from the environment. An empty value keeps the
// default; a value that does not read keeps it too, with a WARN line.
Limits LimitsFromEnvironment();

// The one rule of the whole-number settings: an empty setting keeps fallback;
// a value that is not a whole number (ParseSettingWhole: blanks around it and a
// leading "+" allowed) from least to most keeps it too, with a WARN line
// "main - KEY=value is not a whole number of at least <least>; using <fallback>".
std::uint64_t WholeSetting(const std::string& key, std::uint64_t fallback, std::uint64_t least, std::uint64_t most);

}  // namespace core
