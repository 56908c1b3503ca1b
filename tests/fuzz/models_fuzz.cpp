// The readers of every model kind's file content after the envelope is opened; the
// first byte picks the reader: linear coefficients, ridge coefficients, gradient model,
// network, evolved program (its serial form), boosted programs, one serial operator,
// and the evolved-program configuration line of its parameter file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/gradient/avlolinear.hpp"
#include "engines/linear/linear.hpp"
#include "engines/neural/network.hpp"
#include "engines/program/program.hpp"
#include "engines/ridge/ridge.hpp"
#include "gp/meta.hpp"
#include "gp/op.hpp"
#include "gp/xgp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0: (void)engines::linearregression::ParseModelText(text); break;
    case 1: (void)engines::ridgereg::UnmarshalText(text); break;
    case 2: (void)engines::avlolinear::UnmarshalModel(text); break;
    case 3: (void)engines::deep::Neural::Unmarshal(text); break;
    case 4: (void)gp::xgp::Program::UnmarshalJSON(text); break;
    case 5: (void)gp::meta::UnmarshalJSON(text); break;
    case 6: (void)gp::op::OpFromJson(text); break;
    default: (void)engines::xgp::ConfigFromJSON(text); break;
  }
  return 0;
}
