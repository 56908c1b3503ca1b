// The optimizer's constraints text ("name:min:max,..." or "Best") against a fixed
// statistics document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "optimize/avlooptimize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto base = optimize::avlooptimize::Getstats({{"a", "b", "c"}, {"1", "2", "3"}, {"4", "-5", "6.5"}});
  if (!base) return 0;
  auto doc = *base;
  optimize::avlooptimize::checkconstraints(std::string_view(reinterpret_cast<const char*>(data), size), doc);
  return 0;
}
