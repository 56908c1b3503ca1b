/*
 * Tests the model file envelope: a 12-byte nonce, then AES-256-GCM ciphertext, then a 16-byte tag,
 * keyed by the 32-character lowercase hex MD5 text of a passphrase. Files built by the test's own
 * OpenSSL helpers must open through DecryptFile, and files sealed by EncryptFile must open through
 * those helpers. Damaged, short or wrongly keyed files open as empty content rather than as an
 * error. A missing file, an empty passphrase or a failed write are errors, and ModelPassphrase is
 * checked reading its value from a settings file.
 */
#include "store/envelope.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "file_text.hpp"

namespace {

namespace fs = std::filesystem;

// Passphrase shared by all tests; its key text is pinned in the first test and reused below as a
// literal.
const std::string kPass = "Tqv5713#&";

// Test's own GCM, straight on OpenSSL, so the wrapper is checked against an
// independent implementation of the file layout.
std::string GcmSeal(const std::string& key, const std::string& nonce, const std::string& plain, std::string* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string ct(plain.size(), '\0');
  int len = 0;
  tag->assign(16, '\0');
  // The cipher is chosen first and the 12-byte nonce length set next, because the length must be
  // known before the nonce is given with the key.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr), 1);
  // The 32 characters of the hex key text serve directly as the 32 key bytes of AES-256.
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())),
            1);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ct.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // GCM has no padding, so finishing adds no bytes and ct keeps the plain size; the tag can only
  // be read after this call.
  EVP_EncryptFinal_ex(ctx, nullptr, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  EVP_CIPHER_CTX_free(ctx);
  return ct;
}

bool GcmOpen(const std::string& key, const std::string& file, std::string* plain) {
  // 28 bytes is the 12-byte nonce plus the 16-byte tag, the smallest file that can hold both.
  if (file.size() < 28) return false;
  // For a 1028-byte file, the nonce is bytes 0-11, the ciphertext bytes 12-1011 (1000 bytes), and
  // the tag the last 16 bytes.
  std::string nonce = file.substr(0, 12), ct = file.substr(12, file.size() - 28), tag = file.substr(file.size() - 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  plain->assign(ct.size(), '\0');
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
  EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain->data()), &len,
                    reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size()));
  // The expected tag must be set before finishing, and EVP_DecryptFinal_ex returns 1 only when it
  // matches.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  bool ok = EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

using testfiles::Slurp;
using testfiles::Spit;

class EnvelopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named by process id so separate test processes do not share it, and leftovers
    // from an earlier run are cleared first.
    dir_ = fs::temp_directory_path() / ("envelope_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(EnvelopeKey, DefaultPassphraseKeyIsLowerHexMd5Text) {
  // md5("Tqv5713#&") computed outside the program.
  EXPECT_EQ(store::encryption::KeyText(kPass), "184da338ee1cbac8a0440c75c2448ea7");
}

TEST_F(EnvelopeTest, OpensAFileBuiltWithOpenSslDirectly) {
  const std::string key = "184da338ee1cbac8a0440c75c2448ea7";
  const std::string nonce = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
  const std::string plain = "coefficients: 1.5, -2.25\n\x00\xff binary";
  std::string tag;
  const std::string ct = GcmSeal(key, nonce, plain, &tag);
  Spit(dir_ / "m", nonce + ct + tag);
  auto got = store::encryption::DecryptFile((dir_ / "m").string(), kPass);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, plain);
}

TEST_F(EnvelopeTest, SealedFileHasTheLayoutAndOpensIndependently) {
  const std::string plain(1000, 'x');
  const auto path = (dir_ / "sales_jsonrdg").string();
  ASSERT_TRUE(store::encryption::EncryptFile(path, plain, kPass).has_value());
  const std::string first = Slurp(path);
  // 1000 plain bytes become 1028: the ciphertext keeps the plain size, and the nonce and tag add
  // 28 bytes.
  ASSERT_EQ(first.size(), plain.size() + 28);
  std::string opened;
  ASSERT_TRUE(GcmOpen("184da338ee1cbac8a0440c75c2448ea7", first, &opened));
  EXPECT_EQ(opened, plain);
  // A second seal uses a fresh nonce; both open.
  ASSERT_TRUE(store::encryption::EncryptFile(path, plain, kPass).has_value());
  const std::string second = Slurp(path);
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_EQ(*store::encryption::DecryptFile(path, kPass), plain);
  // Permission bits 0666 before umask; no temporary file is left behind.
  const mode_t um = ::umask(0);
  ::umask(um);
  // umask can only be read by setting it, so the lines above set it to 0 and restore it; the
  // expected mode is 0666 with the umask bits cleared.
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0666 & ~um));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(EnvelopeTest, ChangingAnyByteGivesEmptyContent) {
  const auto path = (dir_ / "m").string();
  const std::string plain = "0.25,0.5,0.75";
  ASSERT_TRUE(store::encryption::EncryptFile(path, plain, kPass).has_value());
  const std::string good = Slurp(path);
  // Thirteen plain bytes give a 41-byte file, so each of the 41 positions (nonce, ciphertext and
  // tag alike) is flipped once.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    Spit(path, bad);
    auto got = store::encryption::DecryptFile(path, kPass);
    // A failed check still returns a value; only its content is empty.
    ASSERT_TRUE(got.has_value()) << "byte " << i;
    EXPECT_EQ(*got, "") << "byte " << i;
  }
}

TEST_F(EnvelopeTest, ShortWrongAndEmptyContentOpenEmptyWithoutError) {
  const auto path = (dir_ / "m").string();
  ASSERT_TRUE(store::encryption::EncryptFile(path, "plain", kPass).has_value());
  const std::string good = Slurp(path);
  struct Case {
    const char* name;
    std::string content;
    std::string pass;
  };
  const Case cases[] = {
      {"zero-length file", "", kPass},
      {"shorter than the nonce", good.substr(0, 11), kPass},
      {"truncated tag", good.substr(0, good.size() - 1), kPass},
      {"wrong passphrase", good, "other"},
  };
  for (const auto& c : cases) {
    Spit(path, c.content);
    auto got = store::encryption::DecryptFile(path, c.pass);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, "") << c.name;
  }
}

TEST_F(EnvelopeTest, EmptyPlainContentRoundTrips) {
  const auto path = (dir_ / "m").string();
  ASSERT_TRUE(store::encryption::EncryptFile(path, "", kPass).has_value());
  // Even empty content carries a nonce and a tag.
  EXPECT_EQ(Slurp(path).size(), 28u);
  EXPECT_EQ(*store::encryption::DecryptFile(path, kPass), "");
}

TEST_F(EnvelopeTest, MissingFileIsAReadErrorWithTheConsoleLine) {
  const auto path = (dir_ / "nothing").string();
  testing::internal::CaptureStdout();
  auto got = store::encryption::DecryptFile(path, kPass);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(got.has_value());
  // The output must begin with this text, two spaces included, and must also contain the path.
  EXPECT_EQ(out.rfind("ERROR: Cannot read file:  ", 0), 0u) << out;
  EXPECT_NE(out.find(path), std::string::npos) << out;
}

TEST_F(EnvelopeTest, EmptyPassphraseIsRefusedAndWritesNothing) {
  const auto path = (dir_ / "m").string();
  EXPECT_FALSE(store::encryption::EncryptFile(path, "data", "").has_value());
  EXPECT_FALSE(fs::exists(path));
  // An existing file is still refused when the passphrase is empty.
  Spit(path, "anything");
  EXPECT_FALSE(store::encryption::DecryptFile(path, "").has_value());
}

TEST_F(EnvelopeTest, WriteErrorIsReported) {
  // The folder does not exist: the write fails and says so.
  EXPECT_FALSE(store::encryption::EncryptFile((dir_ / "no" / "m").string(), "data", kPass).has_value());
}

TEST_F(EnvelopeTest, ModelPassphraseFromTheSettingsFile) {
  // MODELPASSPHRASE is cleared before each call so that the result depends on the settings file
  // alone.
  const auto env = (dir_ / "avlo.env").string();
  ::unsetenv("MODELPASSPHRASE");
  Spit(env, "MODELPASSPHRASE=Tqv5713#&\n");
  auto got = store::encryption::ModelPassphrase(env);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, kPass);

  ::unsetenv("MODELPASSPHRASE");
  Spit(env, "OTHER=1\n");
  // A file without the name gives no passphrase, and so does a missing file below.
  EXPECT_FALSE(store::encryption::ModelPassphrase(env).has_value());

  ::unsetenv("MODELPASSPHRASE");
  EXPECT_FALSE(store::encryption::ModelPassphrase((dir_ / "missing.env").string()).has_value());
}

}  // namespace
