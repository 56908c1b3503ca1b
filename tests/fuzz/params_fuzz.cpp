// The plain parameter files ("_.param") of the model kinds; the first byte picks the
// reader: the shared "name,value,mape,value" line (ridge, gradient), the network's and
// the classifier's two-line forms.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/numparse.hpp"
#include "engines/engine_files.hpp"
#include "engines/logistic/logisticregression.hpp"
#include "engines/neural/neuralavlo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: (void)engines::enginefiles::ParseParamLine(text); break;
    case 1: (void)engines::neuralavlo::ParseParams(text); break;
    case 2: (void)engines::logisticregression::ParseParams(text); break;
    default: (void)core::ParseInputs(text); break;
  }
  return 0;
}
