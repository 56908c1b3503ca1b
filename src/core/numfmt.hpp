#pragma once
// Number texts, exactly as replies, files and console lines show them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace core {

// printf("%.<decimals>f") with C's rounding: FormatFixed(2.0/3, 3) == "0.667".
std::string FormatFixed(double v, int decimals);
// Shortest round trip in the JSON form: plain from 1e-6 up to below 1e21, else
// exponent form "1e+21", "1e-07" style without leading exponent zeros ("1e-7").
// NaN/Inf are not JSON; they print as "NaN", "+Inf", "-Inf".
std::string FormatJsonNumber(double v);
// The same text appended to out.
void AppendJsonNumber(std::string& out, double v);
// The plain default form ("%v"): shortest round trip; exponent form with at least
// two exponent digits when the decimal exponent is < -4 or >= 6 ("1e-05", "1e+06").
std::string FormatDefault(double v);
// Shortest single-precision exponent form with a capital E and at least two
// exponent digits: 0.917 -> "9.17E-01", 0.9 -> "9E-01".
std::string FormatSingleE(double v);
// Shortest round trip in plain decimal, never exponent form (expression constants).
std::string FormatPlain(double v);
// "[a b c]" with FormatDefault items.
std::string FormatList(std::span<const double> v);
// Integer in decimal.
std::string FormatInt(long long v);

// Appending forms for long outputs (console blocks of thousands of numbers): the
// same texts as the Format* functions above, written straight into out, with
// no temporary strings.
void AppendDefault(std::string& out, double v);
// AppendDefault's texts kept by the double's bits: an output whose values repeat
// (draws rounded to a few decimals, tens of thousands of rows over a few thousand
// values) formats each distinct value once and copies its text after that. Keeps
// at most max_kept values; later new ones are formatted every time. Used by one
// thread at a time.
namespace detail {
// Memory of lookup tables of megabytes, read at random: from 2 MiB on it is asked
// for in huge pages (where the system gives them), so a lookup does not miss the
// address translation cache as well as the data cache.
void* AllocateTable(std::size_t bytes);
void FreeTable(void* p);
template <class T>
struct TableAllocator {
  using value_type = T;
  TableAllocator() = default;
  template <class U>
  TableAllocator(const TableAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(AllocateTable(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { FreeTable(p); }
  friend bool operator==(const TableAllocator&, const TableAllocator&) { return true; }
};
}  // namespace detail

class DefaultTexts {
 public:
  static constexpr std::size_t kMaxKept = std::size_t{1} << 17;  // a table of at most 8 MiB
  explicit DefaultTexts(std::size_t max_kept = kMaxKept) : max_kept_(max_kept) {}
  void Append(std::string& out, double v);
  // Asks the memory for v's place early: a caller that knows the next values
  // (the next row) lets their lookups overlap.
  void Prefetch(double v) const;
  // Forgets every text, keeping the memory.
  void Clear();

 private:
  // One value and its text in one place (texts longer than kText are not kept).
  static constexpr std::size_t kText = 23;
  struct Slot {
    std::uint64_t bits = 0;
    std::uint8_t len = 0;  // 0: empty (every text has a character)
    char text[kText];
  };
  static_assert(sizeof(Slot) == 32);
  void Grow();
  // Open addressing: a power of two of slots, at most three quarters full.
  std::vector<Slot, detail::TableAllocator<Slot>> slots_;
  unsigned shift_ = 64;
  std::size_t kept_ = 0;
  std::size_t max_kept_;
};
// The plain default form of a single-precision number: its own shortest digits
// (0.6666667, not the digits of the double it widens to).
void AppendDefaultSingle(std::string& out, float v);
void AppendSingleList(std::string& out, std::span<const float> v);
void AppendFixed(std::string& out, double v, int decimals);
void AppendInt(std::string& out, long long v);
// "[a b c]" with AppendDefault items, or with integers.
void AppendList(std::string& out, std::span<const double> v);
void AppendIntList(std::string& out, std::span<const int> v);
// "[a b c]" with the texts as they are.
void AppendTextList(std::string& out, std::span<const std::string> v);
std::string FormatTextList(std::span<const std::string> v);
// "[key1:value1 key2:value2]" in the map's order; append_value(out, value) writes each value.
template <class Map, class AppendValue>
void AppendMap(std::string& out, const Map& m, AppendValue append_value) {
  out += '[';
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    append_value(out, value);
  }
  out += ']';
}

}  // namespace core
