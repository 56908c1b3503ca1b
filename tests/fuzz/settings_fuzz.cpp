// The settings-file reader (avlo.env and the stream settings files).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)core::ParseEnvText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
