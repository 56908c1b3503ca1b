// The data-file loader; the first byte picks the dependent column's name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/csv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* kNames[] = {"y", "Sales", "", "a,b", "Y"};
  std::string depvar = kNames[data[0] % 5];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto parsed = data::base::ParseDataCSV(text, depvar, 0.75);
  if (parsed) {
    // Every row has an input for each label but the first (the row-label column), and
    // a target; the split keeps every row.
    for (const auto& row : parsed->x) {
      if (row.size() + 1 != parsed->labels.size()) std::abort();
    }
    if (parsed->y.size() != parsed->x.size() || parsed->thedates.size() != parsed->x.size()) std::abort();
    if (parsed->XTrain.size() + parsed->XTest.size() != parsed->x.size()) std::abort();
    if (parsed->YTrain.size() != parsed->XTrain.size() || parsed->YTest.size() != parsed->XTest.size()) std::abort();
  }
  return 0;
}
