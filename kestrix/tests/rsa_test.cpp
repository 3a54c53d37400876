// RsaUtil: key generation defaults, OAEP limits and parameters, the hybrid layout and its refusal of
// damaged data, key loading rules and the key-file round trip.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrix/kestrix.hpp"
#include "temp_dir.h"

namespace kestrix {
namespace {

using testing::kind_of;

// One 2048-bit pair for the whole suite: key generation is the slow part.
class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new RsaKeyPair(RsaUtil::generate_key_pair());
    other_ = new RsaKeyPair(RsaUtil::generate_key_pair(1024));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }
  static const RsaKeyPair& keys() { return *keys_; }
  static const RsaKeyPair& other() { return *other_; }

 private:
  static inline RsaKeyPair* keys_ = nullptr;
  static inline RsaKeyPair* other_ = nullptr;
};

// The key as OpenSSL reads it, independently of the library.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> openssl_key(const std::string& pem, bool is_private) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  EVP_PKEY* key = is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                             : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  return {key, EVP_PKEY_free};
}

TEST_F(Rsa, GenerateKeyPairDefaults) {
  EXPECT_EQ(keys().private_key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(keys().public_key_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  const auto key = openssl_key(keys().private_key_pem, true);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  const auto pub = openssl_key(keys().public_key_pem, false);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pub.get()), 1);
  EXPECT_NE(keys(), other());
  EXPECT_EQ(keys(), (RsaKeyPair{keys().private_key_pem, keys().public_key_pem}));
}

TEST_F(Rsa, GenerateKeyPairRefusesBadParameters) {
  EXPECT_EQ(kind_of([] { RsaUtil::generate_key_pair(100); }), ErrorKind::crypto_error);
  EXPECT_EQ(kind_of([] { RsaUtil::generate_key_pair(-2048); }), ErrorKind::crypto_error);
  EXPECT_EQ(kind_of([] { RsaUtil::generate_key_pair(1024, 4); }), ErrorKind::crypto_error);
  EXPECT_EQ(kind_of([] { RsaUtil::generate_key_pair(1024, 1); }), ErrorKind::crypto_error);
  const auto pair = RsaUtil::generate_key_pair(1024, 3);
  EXPECT_EQ(RsaUtil::decrypt_with_private_key(RsaUtil::encrypt_with_public_key("e=3", pair.public_key_pem),
                                              pair.private_key_pem),
            "e=3");
}

TEST_F(Rsa, OaepBlockLimitAndTextEqualsBytes) {
  const std::string max(190, 'm');
  const auto b64 = RsaUtil::encrypt_with_public_key(max, keys().public_key_pem);
  EXPECT_EQ(RsaUtil::decrypt_with_private_key(b64, keys().private_key_pem), max);
  EXPECT_EQ(kind_of([&] { RsaUtil::encrypt_with_public_key(max + "m", keys().public_key_pem); }),
            ErrorKind::crypto_error);
  EXPECT_EQ(kind_of([&] { RsaUtil::encrypt_bytes_with_public_key(max + "m", keys().public_key_pem); }),
            ErrorKind::crypto_error);
  const auto raw = RsaUtil::encrypt_bytes_with_public_key("", keys().public_key_pem);
  EXPECT_EQ(raw.size(), 256u);
  EXPECT_EQ(RsaUtil::decrypt_with_private_key(SM4Util::base64_to_str(raw), keys().private_key_pem), "");

  const std::string text = "报告 report ✓";
  const auto from_text = RsaUtil::encrypt_with_public_key(text, keys().public_key_pem);
  EXPECT_EQ(RsaUtil::decrypt_with_private_key(from_text, keys().private_key_pem), text);
  // OAEP is randomised: two encryptions differ and both decrypt.
  EXPECT_NE(from_text, RsaUtil::encrypt_with_public_key(text, keys().public_key_pem));
  // Base64 decoding skips stray characters.
  EXPECT_EQ(RsaUtil::decrypt_with_private_key(from_text.substr(0, 64) + "\n" + from_text.substr(64),
                                              keys().private_key_pem),
            text);
  EXPECT_EQ(kind_of([&] { RsaUtil::decrypt_with_private_key(from_text.substr(1), keys().private_key_pem); }),
            ErrorKind::value_error);
  EXPECT_EQ(kind_of([&] { RsaUtil::decrypt_with_private_key(from_text, other().private_key_pem); }),
            ErrorKind::crypto_error);
}

TEST_F(Rsa, OaepUsesSha256AndMgf1Sha256) {
  const auto raw = RsaUtil::encrypt_bytes_with_public_key("parameters", keys().public_key_pem);
  const auto key = openssl_key(keys().private_key_pem, true);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 1);
  std::string out(256, '\0');
  std::size_t size = out.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                             reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
            1);
  out.resize(size);
  EXPECT_EQ(out, "parameters");
}

TEST_F(Rsa, HybridLayout) {
  for (const std::size_t n : {0, 1, 15, 16, 1000, 70000}) {
    std::string message(n, '\0');
    for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<char>(i * 7 + 3);
    const auto payload = RsaUtil::encrypt_bytes_with_public_key_and_aes(message, keys().public_key_pem);
    ASSERT_EQ(payload.size(), n + 286) << n;
    EXPECT_EQ(payload[0], '\x01');
    EXPECT_EQ(payload[1], '\x00');
    EXPECT_EQ(RsaUtil::decrypt_with_private_key_and_aes(payload, keys().private_key_pem), message) << n;
    EXPECT_NE(payload, RsaUtil::encrypt_bytes_with_public_key_and_aes(message, keys().public_key_pem));
  }
  // The key field holds the AES key under OAEP; the length field follows the modulus.
  const auto small = RsaUtil::encrypt_bytes_with_public_key_and_aes("abc", other().public_key_pem);
  EXPECT_EQ(small.size(), 3u + 2 + 128 + 12 + 16);
  EXPECT_EQ(small.substr(0, 2), std::string("\x00\x80", 2));
  EXPECT_EQ(RsaUtil::decrypt_with_private_key_and_aes(small, other().private_key_pem), "abc");
}

TEST_F(Rsa, HybridRefusesDamagedData) {
  const std::string message = "final report";
  const auto payload = RsaUtil::encrypt_bytes_with_public_key_and_aes(message, keys().public_key_pem);
  // Offsets: length 0-1, encrypted key 2-257, nonce 258-269, tag 270-285, ciphertext 286-.
  for (std::size_t at = 258; at < payload.size(); ++at) {
    auto damaged = payload;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
    EXPECT_EQ(kind_of([&] { RsaUtil::decrypt_with_private_key_and_aes(damaged, keys().private_key_pem); }),
              ErrorKind::auth_error)
        << at;
  }
  for (const std::size_t at : {2, 3, 100, 200, 257}) {
    auto damaged = payload;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x80);
    EXPECT_EQ(kind_of([&] { RsaUtil::decrypt_with_private_key_and_aes(damaged, keys().private_key_pem); }),
              ErrorKind::crypto_error)
        << at;
  }
  // Shortened data: short or empty fields fail in the RSA or the GCM step, never crash.
  for (const std::size_t size : {0, 1, 2, 100, 258, 270, 285, 286}) {
    EXPECT_THROW(RsaUtil::decrypt_with_private_key_and_aes(payload.substr(0, size), keys().private_key_pem),
                 Error)
        << size;
  }
  EXPECT_EQ(kind_of([&] { RsaUtil::decrypt_with_private_key_and_aes(payload, other().private_key_pem); }),
            ErrorKind::crypto_error);
  auto wrong_length = payload;
  wrong_length[1] = '\x01';
  EXPECT_EQ(kind_of([&] { RsaUtil::decrypt_with_private_key_and_aes(wrong_length, keys().private_key_pem); }),
            ErrorKind::crypto_error);
}

TEST_F(Rsa, KeyLoading) {
  const std::vector<std::string> bad_public = {
      "", "not a key", keys().public_key_pem.substr(0, 100),
      "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"};
  for (const auto& pem : bad_public) {
    EXPECT_EQ(kind_of([&] { RsaUtil::encrypt_bytes_with_public_key_and_aes("x", pem); }),
              ErrorKind::crypto_error);
    EXPECT_EQ(kind_of([&] { RsaUtil::encrypt_with_public_key("x", pem); }), ErrorKind::crypto_error);
  }
  const auto payload = RsaUtil::encrypt_bytes_with_public_key_and_aes("x", keys().public_key_pem);
  for (const auto& pem : {std::string(), keys().public_key_pem, keys().private_key_pem.substr(0, 200)}) {
    EXPECT_EQ(kind_of([&] { RsaUtil::decrypt_with_private_key_and_aes(payload, pem); }),
              ErrorKind::crypto_error);
  }

  // An encrypted private key is refused without asking for a password.
  const auto key = openssl_key(keys().private_key_pem, true);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  char password[] = "secret";
  ASSERT_EQ(
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), password, 6, nullptr, nullptr),
      1);
  char* data = nullptr;
  const long pem_size = BIO_get_mem_data(bio.get(), &data);
  const std::string encrypted(data, static_cast<std::size_t>(pem_size));
  ASSERT_EQ(encrypted.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(kind_of([&] { RsaUtil::decrypt_with_private_key_and_aes(payload, encrypted); }),
            ErrorKind::crypto_error);

  // The PKCS#1 forms of both keys are accepted too.
  const auto pkcs1 = [&](int selection) {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, "PEM", "type-specific", nullptr),
        OSSL_ENCODER_CTX_free);
    unsigned char* out = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(encoder.get(), &out, &size), 1);
    std::string pem(reinterpret_cast<char*>(out), size);
    OPENSSL_free(out);
    return pem;
  };
  const auto public_pkcs1 = pkcs1(EVP_PKEY_PUBLIC_KEY);
  const auto private_pkcs1 = pkcs1(EVP_PKEY_KEYPAIR);
  ASSERT_EQ(public_pkcs1.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
  ASSERT_EQ(private_pkcs1.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  const auto via_pkcs1 = RsaUtil::encrypt_bytes_with_public_key_and_aes("pkcs1", public_pkcs1);
  EXPECT_EQ(RsaUtil::decrypt_with_private_key_and_aes(via_pkcs1, private_pkcs1), "pkcs1");
}

TEST_F(Rsa, SaveAndLoadKeyPairFiles) {
  testing::TempDir dir;
  const auto private_path = (dir / "private.pem").string();
  const auto public_path = (dir / "public.pem").string();
  // The private key file is 0600, both when it is created and when it replaces a 0644 file; the public
  // one stays readable.
  namespace fs = std::filesystem;
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  const auto world_readable = owner_only | fs::perms::group_read | fs::perms::others_read;
  for (const bool replaces_0644 : {false, true}) {
    if (replaces_0644) fs::permissions(private_path, world_readable);
    RsaUtil::save_key_pair_to_files(keys(), private_path, public_path);
    EXPECT_EQ(fs::status(private_path).permissions() & fs::perms::all, owner_only) << replaces_0644;
    EXPECT_NE(fs::status(public_path).permissions() & fs::perms::owner_read, fs::perms::none);
  }
  EXPECT_EQ(testing::read_all(private_path), keys().private_key_pem);
  const auto [private_pem, public_pem] = RsaUtil::load_key_pair_from_files(private_path, public_path);
  EXPECT_EQ(private_pem, keys().private_key_pem);
  EXPECT_EQ(public_pem, keys().public_key_pem);

  // Files are written as they are and truncated first; contents are not checked when loading.
  RsaUtil::save_key_pair_to_files({"a", ""}, private_path, public_path);
  EXPECT_EQ(RsaUtil::load_key_pair_from_files(private_path, public_path),
            std::make_pair(std::string("a"), std::string()));

  // A failure on the private file leaves the public file untouched.
  RsaUtil::save_key_pair_to_files(keys(), private_path, public_path);
  const auto missing = (dir / "no-such-folder" / "private.pem").string();
  EXPECT_EQ(kind_of([&] {
              RsaUtil::save_key_pair_to_files({"x", "y"}, missing, public_path);
            }),
            ErrorKind::os_error);
  EXPECT_EQ(testing::read_all(public_path), keys().public_key_pem);
  EXPECT_EQ(kind_of([&] { RsaUtil::load_key_pair_from_files(missing, public_path); }), ErrorKind::os_error);
  EXPECT_EQ(kind_of([&] { RsaUtil::load_key_pair_from_files(private_path, dir.str()); }),
            ErrorKind::os_error);
}

}  // namespace
}  // namespace kestrix
