#pragma once
// The OpenSSL adapter: digests, the secure random source, AES-256-GCM, PEM
// checks and the TLS side of a server connection. crypto.cpp is the only file
// that includes OpenSSL headers; callers see our own types (the server's TLS
// context is passed through as the library hands it over).
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace store::crypto {

// Lower-case hex MD5 of s; "" when the digest fails.
std::string Md5Hex(std::string_view s);
// SHA-256 of s.
std::array<unsigned char, 32> Sha256(std::string_view s);
// Equal bytes, in a time that does not depend on where they differ.
bool SameBytes(std::span<const unsigned char> a, std::span<const unsigned char> b);
// Fills out from the secure random source; false when it fails.
bool RandomBytes(std::span<unsigned char> out);

// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no additional data; key
// is 32 bytes. Seal writes plain.size() bytes of ciphertext to ct and the tag to
// tag; its error names the step that failed ("cipher set-up failed",
// "encryption failed", "cannot take the tag").
core::Result<void> GcmSeal(std::string_view key, std::span<const unsigned char> nonce, std::string_view plain,
                           unsigned char* ct, unsigned char* tag);
// Opens ct into plain (ct.size() bytes); false on any failure, a wrong tag among
// them, and then plain holds nothing usable.
bool GcmOpen(std::string_view key, std::string_view nonce, std::string_view ct, std::string_view tag,
             std::string& plain);

// A PEM certificate file and its private key file: both readable PEM and the key
// belongs to the certificate. Errors: "open <file>: <reason>", "tls: failed to
// find any PEM data in certificate input (...)", the same for the key input,
// "tls: private key does not match public key".
core::Result<void> CheckPemPair(const std::string& cert_file, const std::string& key_file);
// The PEM certificates in a file ("open <file>: <reason>" when unreadable).
core::Result<int> CountPemCertificates(const std::string& file);

// A server TLS context on TLS 1.3 or later, the server's cipher preference, no
// compression, with the chain and key files and the key checked against the
// chain. Errors: "certificate file <file>: <errors>", "key file <file>:
// <errors>", "key file <key> does not match <cert>: <errors>".
core::Result<void> ConfigureServer(ssl_ctx_st& ctx, const std::string& certfile, const std::string& keyfile);

// What a TLS step that did not complete waits for.
enum class TlsNeed { kRead, kWrite, kClosed, kFailed };

// The TLS side of one accepted connection. The steps do not wait: on a socket
// that does not block they stop with need() telling what the layer waits for,
// and the caller polls the socket and calls again.
class TlsSession {
 public:
  TlsSession(int fd, ssl_ctx_st* ctx);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // The session exists and holds the socket.
  bool ok() const;
  // One handshake step; true once it is done.
  bool Accept();
  // Bytes read or written (> 0), or 0 with need() set (kClosed: a close alert).
  int Read(char* ptr, int size);
  int Write(const char* ptr, int size);
  TlsNeed need() const { return need_; }
  bool Pending() const;
  // A close alert, if the handshake was done.
  void Finish();

 private:
  void Stopped(int r);
  ssl_st* ssl_ = nullptr;
  bool ok_ = false;
  TlsNeed need_ = TlsNeed::kFailed;
};

}  // namespace store::crypto
