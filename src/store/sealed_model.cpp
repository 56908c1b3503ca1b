#include "store/sealed_model.hpp"

#include "store/envelope.hpp"

namespace store {

core::Result<void> SealModel(const std::string& path, std::string_view plain) {
  auto pass = encryption::ModelPassphrase();
  if (!pass) return std::unexpected(pass.error());
  return encryption::EncryptFile(path, plain, *pass);
}

core::Result<std::string> OpenModel(const std::string& path) {
  auto pass = encryption::ModelPassphrase();
  if (!pass) return std::unexpected(pass.error());
  return encryption::DecryptFile(path, *pass);
}

}  // namespace store
