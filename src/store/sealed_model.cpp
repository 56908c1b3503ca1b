#include "store/sealed_model.hpp"

#include "core/json_depth.hpp"
#include "core/settings.hpp"
#include "store/envelope.hpp"

namespace store {

namespace {

// store::encryption::KeyText of the MODELPASSPHRASE value that config/avlo.env ships,
// compared by its key text so the passphrase itself is not spelled out here.
constexpr std::string_view kShippedPassphraseKey = "184da338ee1cbac8a0440c75c2448ea7";

}  // namespace

bool ShippedPassphraseInUse() { return store::encryption::KeyText(core::GetEnv("MODELPASSPHRASE")) == kShippedPassphraseKey; }

core::Result<void> SealModel(const std::string& path, std::string_view plain) {
  auto pass = store::encryption::ModelPassphrase();
  if (!pass) return std::unexpected(pass.error());
  return store::encryption::EncryptFile(path, plain, *pass);
}

core::Result<std::string> OpenModel(const std::string& path) {
  auto pass = store::encryption::ModelPassphrase();
  if (!pass) return std::unexpected(pass.error());
  auto plain = store::encryption::DecryptFile(path, *pass);
  // Every model this server writes is shallow; a deeply nested text (however
  // validly sealed) is refused before a reader recurses through it.
  if (plain && core::JsonNesting(*plain) > core::kMaxStoredNesting)
    return core::Fail("model file " + path + " nests deeper than " + std::to_string(core::kMaxStoredNesting) +
                      " levels; it is not a model this server wrote");
  return plain;
}

}  // namespace store
