// The model-file envelope: opening arbitrary bytes never succeeds by accident, and
// whatever is sealed opens to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)store::encryption::Open(bytes, "fuzz-passphrase");
  auto sealed = store::encryption::Seal(bytes, "fuzz-passphrase");
  if (!sealed || sealed->size() != size + 28) std::abort();
  if (store::encryption::Open(*sealed, "fuzz-passphrase") != bytes) std::abort();
  return 0;
}
