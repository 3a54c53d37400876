// SM4Util: SM4-ECB/CBC over whole messages (the cipher pads on encryption and unpads on decryption),
// hexadecimal and Base64 conversions, and the PKCS#7 padding pair. Each call makes its own cipher
// context, so nothing survives from one call to the next.
#include <openssl/evp.h>

#include "internal.h"

namespace kestrix::detail {
namespace {

// SM4 works on 16-byte blocks, and 16 is also the length required of both the key and the IV.
constexpr std::size_t kBlock = 16;

// One whole message through SM4 in ECB (iv empty, unused) or CBC mode, with PKCS#7 padding (the cipher
// context's default).
std::string sm4(bool encrypt, bool cbc, std::string_view key, std::string_view iv, std::string_view data) {
  // The key length is checked in every mode before any OpenSSL call, so a bad key is reported with
  // its actual size rather than as an OpenSSL failure.
  if (key.size() != kBlock)
    fail(KX_CRYPTO_ERROR, "SM4 key must be 16 bytes long, not " + std::to_string(key.size()));
  // The IV is checked only for CBC. In ECB whatever is passed is ignored, and the ECB callers
  // below pass an empty view.
  if (cbc && iv.size() != kBlock)
    fail(KX_CRYPTO_ERROR, "SM4 IV must be 16 bytes long, not " + std::to_string(iv.size()));
  // The message is chosen once up front, so every OpenSSL failure below reports which direction
  // failed.
  const char* what = encrypt ? "SM4 encryption failed" : "SM4 decryption failed";
  CipherContext ctx(EVP_CIPHER_CTX_new());
  // Allocating the context can fail, so it is tested before any use.
  if (!ctx) fail_openssl(what);
  const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
  // ECB takes no IV, so null is passed rather than a pointer into the empty view.
  const auto* iv_bytes = cbc ? reinterpret_cast<const unsigned char*>(iv.data()) : nullptr;
  // The last argument selects the direction on the same cipher (1 encrypts, 0 decrypts), which is
  // why one function serves both.
  if (EVP_CipherInit_ex(ctx.get(), cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key_bytes, iv_bytes,
                        encrypt ? 1 : 0) != 1)
    fail_openssl(what);
  // PKCS#7 adds 1 to 16 bytes on encryption, and decryption only shrinks, so the input length plus
  // one block always fits. For example, 5 bytes need 16 and 16 bytes need 32.
  std::string out(data.size() + kBlock, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The returned count marks where the final block goes, so EVP_CipherFinal_ex writes right after
  // it.
  const std::size_t written = cipher_update(ctx.get(), data, dst, what);
  int last = 0;
  // On decryption the final step checks and strips the padding. A wrong key, altered data or a
  // length that is not a multiple of 16 usually fails here.
  if (EVP_CipherFinal_ex(ctx.get(), dst + written, &last) != 1) fail_openssl(what);
  // The buffer is trimmed from its worst-case size to what was written. Encrypting 5 bytes gives 0
  // from the update plus 16 from the final step.
  out.resize(written + static_cast<std::size_t>(last));
  return out;
}

}  // namespace
}  // namespace kestrix::detail

using namespace kestrix::detail;

extern "C" {

// Unlike kx_sm4_hex_str_to_byte, empty input gives a buffer with null data rather than an empty
// one, as abi_test checks.
int kx_sm4_bytes_to_hex_str(const uint8_t* data, size_t size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto bytes = bytes_arg(data, size, "data");
    // This call is made only to check out; its result is unused because put below is given out
    // directly.
    out_arg(out, "out");
    if (!bytes.empty()) put(out, hex_upper(bytes));  // no bytes: a null result
  });
}

int kx_sm4_hex_str_to_byte(const char* hex, size_t size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto text = text_arg(hex, size, "hex_str");
    put(out_arg(out, "out"), hex_decode(text));
  });
}

int kx_sm4_base64_to_str(const uint8_t* data, size_t size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto bytes = bytes_arg(data, size, "data_bytes");
    put(out_arg(out, "out"), base64_encode(bytes));
  });
}

// The call always appends n bytes, each of value n, with n from 1 to 16. For example, 3 bytes get
// 13 bytes of 0x0D (16 in total), 16 bytes get a whole block of 0x10 (32 in total), and empty
// input becomes 16 bytes of 0x10.
int kx_sm4_pkcs7_padding(const uint8_t* data, size_t size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto bytes = bytes_arg(data, size, "data");
    const std::size_t n = kBlock - bytes.size() % kBlock;
    put(out_arg(out, "out"), std::string(bytes) + std::string(n, static_cast<char>(n)));
  });
}

int kx_sm4_pkcs7_unpadding(const uint8_t* data, size_t size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto bytes = bytes_arg(data, size, "data");
    out_arg(out, "out");
    // Empty input has no last byte to read, so it fails with an index error instead of returning
    // empty.
    if (bytes.empty()) fail(KX_INDEX_ERROR, "string index out of range");
    // The pad length is read from the last byte alone; the bytes before it are not compared with
    // it.
    const auto n = static_cast<std::size_t>(static_cast<unsigned char>(bytes.back()));
    // A pad length of 0, or one longer than the data, gives an empty result rather than an error:
    // "abc" ends in 0x63, which is 99 and exceeds 3. Otherwise "ab" followed by fourteen 0x0E
    // bytes gives "ab".
    put(out, n == 0 || n > bytes.size() ? std::string_view() : bytes.substr(0, bytes.size() - n));
  });
}

int kx_sm4_encrypt_ecb_base64(const char* plaintext, size_t plaintext_size, const uint8_t* key,
                              size_t key_size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto text = text_arg(plaintext, plaintext_size, "plaintext");
    const auto key_bytes = bytes_arg(key, key_size, "key");
    out_arg(out, "out");
    // ECB output is returned as Base64 text, the form that kx_sm4_decrypt_ecb_base64 takes back.
    put(out, base64_encode(sm4(true, false, key_bytes, {}, text)));
  });
}

int kx_sm4_decrypt_ecb_base64(const char* ciphertext, size_t ciphertext_size, const uint8_t* key,
                              size_t key_size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    // The Base64 text goes through bytes_arg, not text_arg, before it is decoded.
    const auto text = bytes_arg(ciphertext, ciphertext_size, "ciphertext");
    const auto key_bytes = bytes_arg(key, key_size, "key");
    out_arg(out, "out");
    // The steps run decode, then decrypt, then require_utf8, so the recovered plaintext must be
    // UTF-8 text or the call fails.
    put(out, require_utf8(sm4(false, false, key_bytes, {}, base64_decode(text))));
  });
}

int kx_sm4_encrypt_cbc(const char* plaintext, size_t plaintext_size, const uint8_t* key, size_t key_size,
                       const uint8_t* iv, size_t iv_size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto text = text_arg(plaintext, plaintext_size, "plaintext");
    const auto key_bytes = bytes_arg(key, key_size, "key");
    const auto iv_bytes = bytes_arg(iv, iv_size, "iv");
    out_arg(out, "out");
    // The result is raw cipher bytes, not Base64; kx_sm4_decrypt_cbc takes them back.
    put(out, sm4(true, true, key_bytes, iv_bytes, text));
  });
}

int kx_sm4_encrypt_cbc_base64(const char* plaintext, size_t plaintext_size, const uint8_t* key,
                              size_t key_size, const uint8_t* iv, size_t iv_size, kx_buffer* out,
                              char** error) {
  return guarded(error, [&] {
    const auto text = text_arg(plaintext, plaintext_size, "plaintext");
    const auto key_bytes = bytes_arg(key, key_size, "key");
    const auto iv_bytes = bytes_arg(iv, iv_size, "iv");
    out_arg(out, "out");
    put(out, base64_encode(sm4(true, true, key_bytes, iv_bytes, text)));
  });
}

int kx_sm4_decrypt_cbc(const uint8_t* cipher, size_t cipher_size, const uint8_t* key, size_t key_size,
                       const uint8_t* iv, size_t iv_size, kx_buffer* out, char** error) {
  return guarded(error, [&] {
    const auto cipher_bytes = bytes_arg(cipher, cipher_size, "cipher_bytes");
    const auto key_bytes = bytes_arg(key, key_size, "key");
    const auto iv_bytes = bytes_arg(iv, iv_size, "iv");
    out_arg(out, "out");
    // As in the Base64 variants, the decrypted bytes must pass require_utf8.
    put(out, require_utf8(sm4(false, true, key_bytes, iv_bytes, cipher_bytes)));
  });
}

int kx_sm4_decrypt_cbc_base64(const char* ciphertext, size_t ciphertext_size, const uint8_t* key,
                              size_t key_size, const uint8_t* iv, size_t iv_size, kx_buffer* out,
                              char** error) {
  return guarded(error, [&] {
    const auto text = bytes_arg(ciphertext, ciphertext_size, "ciphertext");
    const auto key_bytes = bytes_arg(key, key_size, "key");
    const auto iv_bytes = bytes_arg(iv, iv_size, "iv");
    out_arg(out, "out");
    // This is the same chain as the ECB Base64 decrypt, with the IV supplied.
    put(out, require_utf8(sm4(false, true, key_bytes, iv_bytes, base64_decode(text))));
  });
}

}  // extern "C"
