/*
 * Seals and opens model content with the passphrase-derived AES-GCM envelope. KeyText turns the
 * passphrase into key text, Seal and Open build and take apart the nonce, ciphertext and tag, and
 * EncryptFile and DecryptFile wrap them with an atomic write and a whole-file read.
 * ModelPassphrase supplies the passphrase from the settings file; Seal, Open and DecryptFile each
 * refuse an empty passphrase before any key is made.
 */
#include "store/envelope.hpp"

#include <span>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/settings.hpp"
#include "store/crypto.hpp"

namespace store::encryption {
namespace {

// Passes for any non-empty passphrase; an empty one is logged and failed with what as the message
// prefix.
core::Result<void> CheckPassphrase(std::string_view passphrase, std::string_view what) {
  if (!passphrase.empty()) return {};
  std::string text = std::string(what) + " - the model passphrase is empty; MODELPASSPHRASE must be set in avlo.env";
  core::Err(text);
  return core::Fail(text);
}

}  // namespace

std::string KeyText(std::string_view passphrase) { return crypto::Md5Hex(passphrase); }

core::Result<std::string> Seal(std::string_view data, std::string_view passphrase) {
  if (auto ok = CheckPassphrase(passphrase, "EncryptFile"); !ok) return std::unexpected(ok.error());
  const std::string key = KeyText(passphrase);
  if (key.size() != 32) return core::Fail("EncryptFile - cannot derive the key");
  // One buffer holds the whole result: 100 bytes of data give 12 + 100 + 16 = 128 bytes, the nonce
  // at the front, ciphertext from offset 12 and the tag written straight after it.
  std::string out(kNonceSize + data.size() + kTagSize, '\0');
  const std::span<unsigned char> nonce(reinterpret_cast<unsigned char*>(out.data()), kNonceSize);
  if (!crypto::RandomBytes(nonce)) return core::Fail("EncryptFile - random source failed");
  unsigned char* ct = nonce.data() + kNonceSize;
  if (auto sealed = crypto::GcmSeal(key, nonce, data, ct, ct + data.size()); !sealed)
    return core::Fail("EncryptFile - " + sealed.error().message);
  return out;
}

std::string Open(std::string_view content, std::string_view passphrase) {
  // Content shorter than the 28-byte overhead cannot hold a nonce and a tag. An empty return also
  // results from a sealed empty content, so callers cannot tell the two apart.
  if (passphrase.empty() || content.size() < kOverhead) return {};
  const std::string key = KeyText(passphrase);
  if (key.size() != 32) return {};
  const std::string_view nonce = content.substr(0, kNonceSize);
  // For 128 bytes of content: nonce [0,12), ciphertext [12,112), tag [112,128).
  const std::string_view ct = content.substr(kNonceSize, content.size() - kOverhead);
  const std::string_view tag = content.substr(content.size() - kTagSize);
  // On a wrong tag nothing of the plain text is kept.
  std::string plain;
  if (!crypto::GcmOpen(key, nonce, ct, tag, plain)) return {};
  return plain;
}

core::Result<void> EncryptFile(const std::string& filename, std::string_view data, std::string_view passphrase) {
  auto sealed = Seal(data, passphrase);
  if (!sealed) return std::unexpected(sealed.error());
  return core::WriteFileAtomic(filename, *sealed, 0666);
}

core::Result<std::string> DecryptFile(const std::string& filename, std::string_view passphrase) {
  // The passphrase is checked before the file is read, so an empty passphrase fails even when the
  // file is missing.
  if (auto ok = CheckPassphrase(passphrase, "DecryptFile"); !ok) return std::unexpected(ok.error());
  auto content = core::ReadFile(filename);
  if (!content) {
    core::ConsoleRaw("ERROR: Cannot read file:  " + content.error().message + "\n");
    return std::unexpected(content.error());
  }
  return Open(*content, passphrase);
}

core::Result<std::string> ModelPassphrase(const std::string& envfile) {
  auto value = core::EnvLookup("MODELPASSPHRASE", envfile);
  if (!value) {
    std::string text = "ModelPassphrase - cannot read MODELPASSPHRASE from " + envfile + ": " + value.error().message;
    core::Err(text);
    return core::Fail(text);
  }
  // A value that is present but empty fails here, separately from a lookup that failed.
  if (value->empty()) {
    std::string text = "ModelPassphrase - MODELPASSPHRASE is not set in " + envfile + "; models cannot be sealed or opened";
    core::Err(text);
    return core::Fail(text);
  }
  return value;
}

}  // namespace store::encryption
