// The SFTP credentials file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/deploy.hpp"

// Every input byte goes to the credentials parser; the result is dropped, so only a crash or hang
// fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)store::avloftp::ParseCreds(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
