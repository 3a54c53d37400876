// Header-only C++ face of the kestrix C ABI: SM4Util, RsaUtil and HashUtil with their documented
// operation names. Bytes travel as std::string; text is UTF-8 in std::string. A failure throws
// kestrix::Error carrying the library's error kind and text. Every operation is static and keeps no
// state, so all of them are safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/kestrix.h"

namespace kestrix {

enum class ErrorKind : int {
  type_error = KX_TYPE_ERROR,
  value_error = KX_VALUE_ERROR,
  index_error = KX_INDEX_ERROR,
  decode_error = KX_DECODE_ERROR,
  crypto_error = KX_CRYPTO_ERROR,
  auth_error = KX_AUTH_ERROR,
  os_error = KX_OS_ERROR,
  not_found = KX_NOT_FOUND,
  not_a_directory = KX_NOT_A_DIRECTORY,
};

// An error reported by the library: its kind and its text.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

namespace detail {

// Owns one kx_buffer and releases it with the library.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { kx_buffer_free(&buffer_); }
  kx_buffer* get() noexcept { return &buffer_; }
  bool is_null() const noexcept { return buffer_.data == nullptr; }
  std::string str() const {
    return buffer_.data == nullptr ? std::string()
                                   : std::string(reinterpret_cast<const char*>(buffer_.data), buffer_.size);
  }

 private:
  kx_buffer buffer_{nullptr, 0};
};

// Turns a failed call's code and error text into kestrix::Error.
inline void check(int code, char* error) {
  if (code == KX_OK) return;
  std::string text =
      error != nullptr ? std::string(error) : std::string("kestrix error ") + std::to_string(code);
  kx_free(error);
  throw Error(static_cast<ErrorKind>(code), text);
}

inline const std::uint8_t* bytes(std::string_view data) noexcept {
  return reinterpret_cast<const std::uint8_t*>(data.data());
}

// Calls `function(args..., out, &error)` and returns the output bytes.
template <class Function, class... Args>
std::string call(Function function, Args... args) {
  Buffer out;
  char* error = nullptr;
  const int code = function(args..., out.get(), &error);
  check(code, error);
  return out.str();
}

// Calls `function(args..., first, second, &error)` and returns both output buffers' bytes.
template <class Function, class... Args>
std::pair<std::string, std::string> call_pair(Function function, Args... args) {
  Buffer first;
  Buffer second;
  char* error = nullptr;
  const int code = function(args..., first.get(), second.get(), &error);
  check(code, error);
  return {first.str(), second.str()};
}

}  // namespace detail

// SM4 (128-bit block and key) over whole messages in ECB and CBC mode with PKCS#7 padding, and small
// conversions between bytes, hexadecimal and Base64 text.
class SM4Util {
 public:
  SM4Util() = delete;

  // Two upper-case hexadecimal digits per byte; nullopt for empty input.
  static std::optional<std::string> bytes_to_hex_str(std::string_view data) {
    detail::Buffer out;
    char* error = nullptr;
    const int code = kx_sm4_bytes_to_hex_str(detail::bytes(data), data.size(), out.get(), &error);
    detail::check(code, error);
    if (out.is_null()) return std::nullopt;
    return out.str();
  }
  static std::string hex_str_to_byte(std::string_view hex_str) {
    return detail::call(kx_sm4_hex_str_to_byte, hex_str.data(), hex_str.size());
  }
  // Encodes `data_bytes` as standard Base64 text.
  static std::string base64_to_str(std::string_view data_bytes) {
    return detail::call(kx_sm4_base64_to_str, detail::bytes(data_bytes), data_bytes.size());
  }
  static std::string pkcs7_padding(std::string_view data) {
    return detail::call(kx_sm4_pkcs7_padding, detail::bytes(data), data.size());
  }
  static std::string pkcs7_unpadding(std::string_view data) {
    return detail::call(kx_sm4_pkcs7_unpadding, detail::bytes(data), data.size());
  }
  static std::string encrypt_ecb_base64(std::string_view plaintext, std::string_view key) {
    return detail::call(kx_sm4_encrypt_ecb_base64, plaintext.data(), plaintext.size(), detail::bytes(key),
                        key.size());
  }
  static std::string decrypt_ecb_base64(std::string_view ciphertext, std::string_view key) {
    return detail::call(kx_sm4_decrypt_ecb_base64, ciphertext.data(), ciphertext.size(), detail::bytes(key),
                        key.size());
  }
  static std::string encrypt_cbc(std::string_view plaintext, std::string_view key, std::string_view iv) {
    return detail::call(kx_sm4_encrypt_cbc, plaintext.data(), plaintext.size(), detail::bytes(key),
                        key.size(), detail::bytes(iv), iv.size());
  }
  static std::string encrypt_cbc_base64(std::string_view plaintext, std::string_view key,
                                        std::string_view iv) {
    return detail::call(kx_sm4_encrypt_cbc_base64, plaintext.data(), plaintext.size(), detail::bytes(key),
                        key.size(), detail::bytes(iv), iv.size());
  }
  static std::string decrypt_cbc(std::string_view cipher_bytes, std::string_view key, std::string_view iv) {
    return detail::call(kx_sm4_decrypt_cbc, detail::bytes(cipher_bytes), cipher_bytes.size(),
                        detail::bytes(key), key.size(), detail::bytes(iv), iv.size());
  }
  static std::string decrypt_cbc_base64(std::string_view ciphertext, std::string_view key,
                                        std::string_view iv) {
    return detail::call(kx_sm4_decrypt_cbc_base64, ciphertext.data(), ciphertext.size(), detail::bytes(key),
                        key.size(), detail::bytes(iv), iv.size());
  }
};

// An RSA key pair as PEM texts: PKCS#8 (unencrypted) and SubjectPublicKeyInfo.
struct RsaKeyPair {
  std::string private_key_pem;
  std::string public_key_pem;

  bool operator==(const RsaKeyPair&) const = default;
};

// RSA key pairs, RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) and the hybrid RSA-OAEP + AES-256-GCM
// layout: length of the encrypted key (2 bytes, big-endian), encrypted key, nonce (12), tag (16), ciphertext.
class RsaUtil {
 public:
  RsaUtil() = delete;

  static RsaKeyPair generate_key_pair(std::int64_t key_size = 2048, std::int64_t public_exponent = 65537) {
    auto [private_pem, public_pem] = detail::call_pair(kx_rsa_generate_key_pair, key_size, public_exponent);
    return {std::move(private_pem), std::move(public_pem)};
  }
  // Base64 text of the RSA-OAEP ciphertext of `plaintext` (text as UTF-8, or bytes).
  static std::string encrypt_with_public_key(std::string_view plaintext, std::string_view public_key_pem) {
    return detail::call(kx_rsa_encrypt_with_public_key, detail::bytes(plaintext), plaintext.size(),
                        detail::bytes(public_key_pem), public_key_pem.size());
  }
  static std::string encrypt_bytes_with_public_key(std::string_view plaintext,
                                                   std::string_view public_key_pem) {
    return detail::call(kx_rsa_encrypt_bytes_with_public_key, detail::bytes(plaintext), plaintext.size(),
                        detail::bytes(public_key_pem), public_key_pem.size());
  }
  static std::string encrypt_bytes_with_public_key_and_aes(std::string_view plaintext,
                                                           std::string_view public_key_pem) {
    return detail::call(kx_rsa_encrypt_bytes_with_public_key_and_aes, detail::bytes(plaintext),
                        plaintext.size(), detail::bytes(public_key_pem), public_key_pem.size());
  }
  static std::string decrypt_with_private_key(std::string_view ciphertext_b64,
                                              std::string_view private_key_pem) {
    return detail::call(kx_rsa_decrypt_with_private_key, ciphertext_b64.data(), ciphertext_b64.size(),
                        detail::bytes(private_key_pem), private_key_pem.size());
  }
  static std::string decrypt_with_private_key_and_aes(std::string_view payload,
                                                      std::string_view private_key_pem) {
    return detail::call(kx_rsa_decrypt_with_private_key_and_aes, detail::bytes(payload), payload.size(),
                        detail::bytes(private_key_pem), private_key_pem.size());
  }
  static void save_key_pair_to_files(const RsaKeyPair& key_pair, const std::string& private_key_path,
                                     const std::string& public_key_path) {
    char* error = nullptr;
    const int code = kx_rsa_save_key_pair_to_files(
        detail::bytes(key_pair.private_key_pem), key_pair.private_key_pem.size(),
        detail::bytes(key_pair.public_key_pem), key_pair.public_key_pem.size(), private_key_path.c_str(),
        public_key_path.c_str(), &error);
    detail::check(code, error);
  }
  // (private PEM bytes, public PEM bytes), read as they are.
  static std::pair<std::string, std::string> load_key_pair_from_files(const std::string& private_key_path,
                                                                      const std::string& public_key_path) {
    return detail::call_pair(kx_rsa_load_key_pair_from_files, private_key_path.c_str(),
                             public_key_path.c_str());
  }
};

// Content hashes (64 lower-case hexadecimal characters) of a directory tree and of a list of trees.
class HashUtil {
 public:
  HashUtil() = delete;

  static std::string get_dir_files_hash(const std::string& dir_path, std::int64_t chunk_size = 4096) {
    return detail::call(kx_hash_get_dir_files_hash, dir_path.c_str(), chunk_size);
  }
  static std::string get_dirs_hash(const std::vector<std::string>& dir_path_list,
                                   std::int64_t chunk_size = 4096) {
    std::vector<const char*> paths;
    paths.reserve(dir_path_list.size());
    for (const auto& path : dir_path_list) paths.push_back(path.c_str());
    return detail::call(kx_hash_get_dirs_hash, paths.data(), paths.size(), chunk_size);
  }
};

}  // namespace kestrix
