// SM4Util: the standard's known answer, round trips in every mode, determinism, error kinds and the
// byte / hexadecimal / Base64 / PKCS#7 conversions.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kestrix/kestrix.hpp"
#include "temp_dir.h"

namespace kestrix {
namespace {

using testing::error_of;
using testing::kind_of;
using testing::Thrown;

using namespace std::string_literals;

const std::string kKey = "1234567890abcdef";
const std::string kIv = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"s;

// CBC with an all-zero IV encrypts its first block exactly as ECB does.
std::string ecb_block(const std::string& block, const std::string& key) {
  return SM4Util::encrypt_cbc(block, key, std::string(16, '\0')).substr(0, 16);
}

TEST(Sm4KnownAnswer, StandardVector) {
  const auto block = SM4Util::hex_str_to_byte("0123456789abcdeffedcba9876543210");
  const auto known = SM4Util::hex_str_to_byte("681edf34d206965e86b3e94f536e4246");
  EXPECT_EQ(ecb_block(block, block), known);
  // ECB of the 16 bytes: the known block, then the block of sixteen padding bytes of value 16.
  const auto padding_block = ecb_block(std::string(16, '\x10'), block);
  EXPECT_EQ(SM4Util::encrypt_ecb_base64(block, block), SM4Util::base64_to_str(known + padding_block));
  // CBC chains: with the plaintext as IV, sixteen zero bytes encrypt to the same known block.
  EXPECT_EQ(SM4Util::encrypt_cbc(std::string(16, '\0'), block, block).substr(0, 16), known);
}

struct RoundTripCase {
  const char* name;
  std::string text;
};
// Shown by its name in test listings, not as a dump of its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) { *out << c.name; }

class Sm4RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(Sm4RoundTrip, EveryModeGivesTheTextBack) {
  const auto& text = GetParam().text;
  EXPECT_EQ(SM4Util::decrypt_cbc(SM4Util::encrypt_cbc(text, kKey, kIv), kKey, kIv), text);
  EXPECT_EQ(SM4Util::decrypt_ecb_base64(SM4Util::encrypt_ecb_base64(text, kKey), kKey), text);
  EXPECT_EQ(SM4Util::decrypt_cbc_base64(SM4Util::encrypt_cbc_base64(text, kKey, kIv), kKey, kIv), text);
  const auto cipher = SM4Util::encrypt_cbc(text, kKey, kIv);
  EXPECT_EQ(cipher.size(), text.size() / 16 * 16 + 16);  // always one block of padding or more
  EXPECT_EQ(SM4Util::encrypt_cbc_base64(text, kKey, kIv), SM4Util::base64_to_str(cipher));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Sm4RoundTrip,
    ::testing::Values(RoundTripCase{"empty", ""}, RoundTripCase{"short", "a"},
                      RoundTripCase{"one_block", "0123456789abcdef"},
                      RoundTripCase{"two_blocks", "0123456789abcdef0123456789ABCDEF"},
                      RoundTripCase{"chinese", "数据集质量检查"},
                      RoundTripCase{"chinese_16_bytes", "你好世界你!"},
                      RoundTripCase{"json", R"({"dataset_id": "ds-1", "note": "é ü 🙂"})"},
                      RoundTripCase{"long", std::string(1000, 'x')}),
    [](const ::testing::TestParamInfo<RoundTripCase>& c) { return std::string(c.param.name); });

TEST(Sm4Modes, EcbRepeatsEqualBlocksCbcDoesNotAndBothAreDeterministic) {
  const std::string half = "ABCDEFGHIJKLMNOP";
  const auto ecb = SM4Util::encrypt_ecb_base64(half + half, kKey);
  const auto block = ecb_block(half, kKey);
  EXPECT_EQ(ecb, SM4Util::base64_to_str(block + block + ecb_block(std::string(16, '\x10'), kKey)));
  EXPECT_EQ(ecb, SM4Util::encrypt_ecb_base64(half + half, kKey));

  const auto cbc = SM4Util::encrypt_cbc(half + half, kKey, kIv);
  EXPECT_EQ(cbc, SM4Util::encrypt_cbc(half + half, kKey, kIv));
  EXPECT_NE(cbc.substr(0, 16), cbc.substr(16, 16));
  EXPECT_NE(cbc, SM4Util::encrypt_cbc(half + half, kKey, std::string(16, '\0')));
}

TEST(Sm4Errors, KindsOfFailure) {
  const auto cipher = SM4Util::encrypt_cbc("hello", kKey, kIv);
  EXPECT_EQ(kind_of([&] { SM4Util::encrypt_cbc("x", "short key", kIv); }), ErrorKind::crypto_error);
  EXPECT_EQ(kind_of([&] { SM4Util::encrypt_ecb_base64("x", kKey + "x"); }), ErrorKind::crypto_error);
  EXPECT_EQ(kind_of([&] { SM4Util::encrypt_cbc("x", kKey, "8 bytes!"); }), ErrorKind::crypto_error);
  EXPECT_EQ(kind_of([&] { SM4Util::decrypt_cbc(cipher, kKey, ""); }), ErrorKind::crypto_error);
  EXPECT_EQ(kind_of([&] { SM4Util::decrypt_cbc(cipher.substr(0, 15), kKey, kIv); }), ErrorKind::crypto_error);
  EXPECT_EQ(kind_of([&] { SM4Util::decrypt_cbc("", kKey, kIv); }), ErrorKind::crypto_error);
  // Bytes that are not UTF-8 encrypt as they are but do not decrypt to text.
  const auto not_utf8 = SM4Util::encrypt_cbc("\xff\xfe\xfd", kKey, kIv);
  EXPECT_EQ(kind_of([&] { SM4Util::decrypt_cbc(not_utf8, kKey, kIv); }), ErrorKind::decode_error);
  const auto surrogate = SM4Util::encrypt_cbc("\xed\xa0\x80", kKey, kIv);
  EXPECT_EQ(kind_of([&] { SM4Util::decrypt_cbc(surrogate, kKey, kIv); }), ErrorKind::decode_error);
}

TEST(Sm4Base64Decoding, LenientAboutStrayCharactersStrictAboutPadding) {
  const auto b64 = SM4Util::encrypt_cbc_base64("manifest", kKey, kIv);  // 16 bytes: 22 characters + "=="
  ASSERT_EQ(b64.substr(22), "==");
  const std::vector<std::string> accepted = {
      b64,
      b64.substr(0, 10) + "\n" + b64.substr(10),
      b64.substr(0, 4) + "*!\t" + b64.substr(4, 18) + " \r\n" + b64.substr(22),
      b64.substr(0, 22) + "=\n=",
      b64 + "trailing junk after padding",
  };
  for (const auto& text : accepted)
    EXPECT_EQ(SM4Util::decrypt_cbc_base64(text, kKey, kIv), "manifest") << text;
  const std::vector<std::string> refused = {
      b64.substr(0, 22),                            // padding missing
      b64.substr(0, 23),                            // half the padding
      b64.substr(0, 21),                            // one character beyond whole groups
      b64.substr(0, 10) + "é" + b64.substr(10),     // not ASCII
      b64.substr(0, 10) + "\xff" + b64.substr(10),  // not ASCII
  };
  for (const auto& text : refused)
    EXPECT_EQ(kind_of([&] { SM4Util::decrypt_cbc_base64(text, kKey, kIv); }), ErrorKind::value_error) << text;
  const auto ecb = SM4Util::encrypt_ecb_base64("x", kKey);
  EXPECT_EQ(SM4Util::decrypt_ecb_base64(" " + ecb + "\n", kKey), "x");
  EXPECT_EQ(kind_of([&] { SM4Util::decrypt_ecb_base64(ecb.substr(0, 22), kKey); }), ErrorKind::value_error);
}

TEST(Sm4Conversions, BytesToHexStr) {
  EXPECT_EQ(SM4Util::bytes_to_hex_str(""), std::nullopt);
  EXPECT_EQ(SM4Util::bytes_to_hex_str("\x00\xab"s), "00AB");
  EXPECT_EQ(SM4Util::bytes_to_hex_str("\x0a\x1b\xff"), "0A1BFF");
}

TEST(Sm4Conversions, HexStrToByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"ABC", "\x0a\xbc"},
      {"abc", "\x0a\xbc"},
      {"00ff10", "\x00\xff\x10"s},
      {"0A 1B FF", "\x0a\x1b\xff"},
      {"0A\t1B\nFF", "\x0a\x1b\xff"},
      {"0a1b  ", "\x0a\x1b"},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(SM4Util::hex_str_to_byte(text), bytes) << text;
  for (const std::string bad : {"0G", "zz", "12 3", "é1", "0x12", "-1"})
    EXPECT_EQ(kind_of([&] { SM4Util::hex_str_to_byte(bad); }), ErrorKind::value_error) << bad;
}

TEST(Sm4Conversions, Base64ToStrEncodes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SM4Util::base64_to_str(bytes), text);
}

TEST(Sm4Conversions, Pkcs7Padding) {
  EXPECT_EQ(SM4Util::pkcs7_padding(""), std::string(16, '\x10'));
  EXPECT_EQ(SM4Util::pkcs7_padding(std::string(15, 'a')), std::string(15, 'a') + "\x01");
  EXPECT_EQ(SM4Util::pkcs7_padding(std::string(16, 'a')), std::string(16, 'a') + std::string(16, '\x10'));
  EXPECT_EQ(SM4Util::pkcs7_padding("abc"), "abc" + std::string(13, '\x0d'));
}

TEST(Sm4Conversions, Pkcs7Unpadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc\x00"s, ""},                                      // n = 0: nothing is left
      {"\x01", ""},                                          // the whole data is padding
      {"abc\x02", "ab"},                                     // padding bytes are not compared with n
      {"abcd\x03\x03\x03", "abcd"},                          //
      {"ab\x05", ""},                                        // n beyond the length
      {std::string(20, 'x') + "\x11", std::string(4, 'x')},  // n above 16 is taken as it is
      {std::string(16, 'a') + std::string(16, '\x10'), std::string(16, 'a')},
  };
  for (const auto& [padded, data] : cases) EXPECT_EQ(SM4Util::pkcs7_unpadding(padded), data);
  EXPECT_EQ(error_of([] { SM4Util::pkcs7_unpadding(""); }),
            (Thrown{ErrorKind::index_error, "string index out of range"}));
}

}  // namespace
}  // namespace kestrix
