#pragma once
// Model-file envelope: every model file is sealed under the model passphrase.
//
// File content, in this order:
//   nonce       12 bytes, fresh from the secure random source on every write
//   ciphertext  AES-256-GCM of the plain content, same length, no additional data
//   tag         16 bytes, the GCM authentication tag
// so a sealed file is exactly 28 bytes longer than its plain content. The AES
// key is the 32 ASCII characters of the lower-case hex MD5 of the passphrase
// (the characters themselves, not the 16 digest bytes).
//
// The cipher and the digest come from the OpenSSL adapter (crypto.hpp).
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace store::encryption {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kOverhead = kNonceSize + kTagSize;

// Seals data and replaces filename atomically (temporary file in the same
// folder, fsync, rename; permission bits 0666 before umask). A reader never
// sees a half-written model. Fails without touching the file when the
// passphrase is empty, the random source or the cipher fails, or the file
// cannot be written.
core::Result<void> EncryptFile(const std::string& filename, std::string_view data, std::string_view passphrase);

// Reads and opens filename. A file that cannot be read prints
// "ERROR: Cannot read file:  <error>" and returns the error. Otherwise the
// plain content, which is empty when the content does not open (wrong
// passphrase, damaged or truncated file, shorter than the nonce, empty file).
// An empty passphrase is an error: it is never used as a key.
core::Result<std::string> DecryptFile(const std::string& filename, std::string_view passphrase);

// MODELPASSPHRASE from the settings file (avlo.env ships the default). A
// settings file that cannot be read or an absent or empty value prints an
// ERROR line and is an error; it is never turned into a key.
core::Result<std::string> ModelPassphrase(const std::string& envfile = "avlo.env");

// The building blocks, for callers that keep sealed bytes elsewhere.
// The 32-character key text for a passphrase.
std::string KeyText(std::string_view passphrase);
// nonce | ciphertext | tag of data.
core::Result<std::string> Seal(std::string_view data, std::string_view passphrase);
// The plain content, or empty when content does not open.
std::string Open(std::string_view content, std::string_view passphrase);

}  // namespace store::encryption
