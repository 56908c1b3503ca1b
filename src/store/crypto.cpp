// The OpenSSL adapter (see crypto.hpp).
#include "store/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace store::crypto {
namespace {

// Deleters for the OpenSSL objects and the file handle, so the unique_ptr owners release them on
// every early return below.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Views a string's bytes as the unsigned char pointers OpenSSL takes; the non-const overload gives
// GcmOpen writable room in its output string.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The first queued error, the queue cleared.
std::string FirstError() {
  // Takes only the earliest queued error and drops the rest, so a later call does not report
  // errors left over from this one.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Every queued error, "; "-joined.
std::string AllErrors() {
  std::string text;
  // Drains the whole queue, e.g. two errors become "A; B"; an empty queue gives "unknown TLS
  // error".
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown TLS error" : text;
}

core::Result<File> OpenRead(const std::string& path) {
  // Binary mode, and the errno text goes into the message, e.g. "open cert.pem: No such file or
  // directory".
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return core::Fail("open " + path + ": " + std::strerror(errno));
  return File(f);
}

}  // namespace

std::string Md5Hex(std::string_view s) {
  // Sized for the largest digest; EVP_Digest sets len to 16 for MD5, so the result is 32 hex
  // characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xA7 gives "a" then "7".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

std::array<unsigned char, 32> Sha256(std::string_view s) {
  // Keeps the fixed 32-byte array in step with the library's digest length.
  static_assert(SHA256_DIGEST_LENGTH == 32);
  std::array<unsigned char, 32> d{};
  SHA256(Bytes(s), s.size(), d.data());
  return d;
}

bool SameBytes(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  // A length mismatch answers false at once; only equal-length inputs go to CRYPTO_memcmp, whose
  // time does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// RAND_bytes takes an int length, hence the cast.
bool RandomBytes(std::span<unsigned char> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

core::Result<void> GcmSeal(std::string_view key, std::span<const unsigned char> nonce, std::string_view plain,
                           unsigned char* ct, unsigned char* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::Fail("cipher set-up failed");
  int len = 0;
  // The cipher is set first and the nonce length next, because the nonce length must be known
  // before the key and nonce are loaded in the third call.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce.data()) != 1)
    return core::Fail("cipher set-up failed");
  // EVP lengths are int: feed large contents in pieces.
  std::size_t done = 0;
  while (done < plain.size()) {
    // Pieces of at most 1 GiB (1 << 30) keep each length within int: 3 GiB of plaintext takes
    // three updates. GCM adds no padding, so len equals the piece, done advances by it, and ct
    // needs plain.size() bytes.
    const std::size_t piece = std::min<std::size_t>(plain.size() - done, 1u << 30);
    if (EVP_EncryptUpdate(ctx.get(), ct + done, &len, Bytes(plain) + done, static_cast<int>(piece)) != 1)
      return core::Fail("encryption failed");
    done += static_cast<std::size_t>(len);
  }
  // GCM's final step writes no further ciphertext; it completes the tag, which can only be taken
  // after it.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + done, &len) != 1) return core::Fail("encryption failed");
  // Always asks for 16 tag bytes, so tag must point to at least 16 bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) return core::Fail("cannot take the tag");
  return {};
}

bool GcmOpen(std::string_view key, std::string_view nonce, std::string_view ct, std::string_view tag,
             std::string& plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1)
    return false;
  // GCM output is as long as its input, so plain is sized to ct before the pieces are written into
  // it.
  plain.assign(ct.size(), '\0');
  int len = 0;
  std::size_t done = 0;
  while (done < ct.size()) {
    const std::size_t piece = std::min<std::size_t>(ct.size() - done, 1u << 30);
    if (EVP_DecryptUpdate(ctx.get(), Bytes(plain) + done, &len, Bytes(ct) + done, static_cast<int>(piece)) != 1)
      return false;
    done += static_cast<std::size_t>(len);
  }
  // The tag is copied because the SET_TAG call takes a writable pointer; its length is whatever
  // the caller passed.
  std::string t(tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(t.size()), Bytes(t)) != 1) return false;
  // The tag is checked here.
  return EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + done, &len) == 1;
}

core::Result<void> CheckPemPair(const std::string& cert_file, const std::string& key_file) {
  // An empty name fails with the text an open of an empty path would give.
  if (cert_file.empty() || key_file.empty()) return core::Fail("open : no such file or directory");
  auto cf = OpenRead(cert_file);
  if (!cf) return std::unexpected(cf.error());
  std::unique_ptr<X509, X509Free> cert(PEM_read_X509(cf->get(), nullptr, nullptr, nullptr));
  // The library's first error is appended in parentheses.
  if (!cert) return core::Fail("tls: failed to find any PEM data in certificate input (" + FirstError() + ")");
  auto kf = OpenRead(key_file);
  if (!kf) return std::unexpected(kf.error());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_PrivateKey(kf->get(), nullptr, nullptr, nullptr));
  if (!key) return core::Fail("tls: failed to find any PEM data in key input (" + FirstError() + ")");
  // Compares the private key with the public key inside the certificate.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return core::Fail("tls: private key does not match public key");
  return {};
}

core::Result<int> CountPemCertificates(const std::string& file) {
  auto f = OpenRead(file);
  if (!f) return std::unexpected(f.error());
  int count = 0;
  // Reads until PEM_read_X509 returns null, at end of file or at the first block that does not
  // parse; an empty file counts 0.
  while (X509* x = PEM_read_X509(f->get(), nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++count;
  }
  // Drops the error that ended the loop so it is not reported by a later call.
  ERR_clear_error();
  return count;
}

core::Result<void> ConfigureServer(ssl_ctx_st& ctx, const std::string& certfile, const std::string& keyfile) {
  // Rejects any protocol below TLS 1.3.
  SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Loads the leaf certificate and any intermediates that follow it in the file.
  if (SSL_CTX_use_certificate_chain_file(&ctx, certfile.c_str()) != 1)
    return core::Fail("certificate file " + certfile + ": " + AllErrors());
  if (SSL_CTX_use_PrivateKey_file(&ctx, keyfile.c_str(), SSL_FILETYPE_PEM) != 1)
    return core::Fail("key file " + keyfile + ": " + AllErrors());
  if (SSL_CTX_check_private_key(&ctx) != 1)
    return core::Fail("key file " + keyfile + " does not match " + certfile + ": " + AllErrors());
  return {};
}

// ok_ is false when SSL_new fails or the socket cannot be attached.
TlsSession::TlsSession(int fd, ssl_ctx_st* ctx) : ssl_(SSL_new(ctx)) { ok_ = ssl_ != nullptr && SSL_set_fd(ssl_, fd) == 1; }

TlsSession::~TlsSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TlsSession::ok() const { return ok_; }

bool TlsSession::Accept() {
  int r = SSL_accept(ssl_);
  // On anything but 1, Stopped records what the handshake waits for; after WANT_READ, for example,
  // the caller polls for readability and calls Accept again.
  if (r == 1) return true;
  Stopped(r);
  return false;
}

int TlsSession::Read(char* ptr, int size) {
  int r = SSL_read(ssl_, ptr, size);
  if (r > 0) return r;
  Stopped(r);
  return 0;
}

int TlsSession::Write(const char* ptr, int size) {
  int r = SSL_write(ssl_, ptr, size);
  if (r > 0) return r;
  Stopped(r);
  return 0;
}

// Decrypted bytes already buffered inside the session, which polling the socket would not show.
bool TlsSession::Pending() const { return SSL_pending(ssl_) > 0; }

void TlsSession::Finish() {
  // Sends a close alert only after a completed handshake and does not wait for the peer's.
  if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
}

void TlsSession::Stopped(int r) {
  // SSL_get_error reads the error queue, so it runs before the queue is cleared; clearing leaves
  // the next call's errors its own.
  const int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN)
    need_ = TlsNeed::kClosed;
  else if (e == SSL_ERROR_WANT_READ)
    need_ = TlsNeed::kRead;
  else if (e == SSL_ERROR_WANT_WRITE)
    need_ = TlsNeed::kWrite;
  else
    need_ = TlsNeed::kFailed;
}

}  // namespace store::crypto
