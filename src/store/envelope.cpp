#include "store/envelope.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/settings.hpp"

namespace store::encryption {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

core::Result<void> CheckPassphrase(std::string_view passphrase, std::string_view what) {
  if (!passphrase.empty()) return {};
  std::string text = std::string(what) + " - the model passphrase is empty; MODELPASSPHRASE must be set in avlo.env";
  core::Err(text);
  return core::Fail(text);
}

}  // namespace

std::string KeyText(std::string_view passphrase) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(passphrase.data(), passphrase.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

core::Result<std::string> Seal(std::string_view data, std::string_view passphrase) {
  if (auto ok = CheckPassphrase(passphrase, "EncryptFile"); !ok) return std::unexpected(ok.error());
  const std::string key = KeyText(passphrase);
  if (key.size() != 32) return core::Fail("EncryptFile - cannot derive the key");
  std::string out(kNonceSize + data.size() + kTagSize, '\0');
  unsigned char* nonce = Bytes(out);
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return core::Fail("EncryptFile - random source failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::Fail("EncryptFile - cipher set-up failed");
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce) != 1)
    return core::Fail("EncryptFile - cipher set-up failed");
  unsigned char* ct = nonce + kNonceSize;
  // EVP lengths are int: feed large contents in pieces.
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t piece = std::min<std::size_t>(data.size() - done, 1u << 30);
    if (EVP_EncryptUpdate(ctx.get(), ct + done, &len, Bytes(data) + done, static_cast<int>(piece)) != 1)
      return core::Fail("EncryptFile - encryption failed");
    done += static_cast<std::size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), ct + done, &len) != 1) return core::Fail("EncryptFile - encryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), ct + data.size()) != 1)
    return core::Fail("EncryptFile - cannot take the tag");
  return out;
}

std::string Open(std::string_view content, std::string_view passphrase) {
  if (passphrase.empty() || content.size() < kOverhead) return {};
  const std::string key = KeyText(passphrase);
  if (key.size() != 32) return {};
  const std::string_view nonce = content.substr(0, kNonceSize);
  const std::string_view ct = content.substr(kNonceSize, content.size() - kOverhead);
  std::string tag(content.substr(content.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {};
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1)
    return {};
  std::string plain(ct.size(), '\0');
  int len = 0;
  std::size_t done = 0;
  while (done < ct.size()) {
    const std::size_t piece = std::min<std::size_t>(ct.size() - done, 1u << 30);
    if (EVP_DecryptUpdate(ctx.get(), Bytes(plain) + done, &len, Bytes(ct) + done, static_cast<int>(piece)) != 1)
      return {};
    done += static_cast<std::size_t>(len);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), Bytes(tag)) != 1) return {};
  // The tag is checked here; on a mismatch nothing of the plain text is kept.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + done, &len) != 1) return {};
  return plain;
}

core::Result<void> EncryptFile(const std::string& filename, std::string_view data, std::string_view passphrase) {
  auto sealed = Seal(data, passphrase);
  if (!sealed) return std::unexpected(sealed.error());
  return core::WriteFileAtomic(filename, *sealed, 0666);
}

core::Result<std::string> DecryptFile(const std::string& filename, std::string_view passphrase) {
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
  if (value->empty()) {
    std::string text = "ModelPassphrase - MODELPASSPHRASE is not set in " + envfile + "; models cannot be sealed or opened";
    core::Err(text);
    return core::Fail(text);
  }
  return value;
}

}  // namespace store::encryption
