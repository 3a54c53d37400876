// The one place where corvane touches the kestrix library: it finds and loads the library at run
// time and offers decryption of encrypted manifests and encryption of reports. Nothing is cached
// on failure, so a library put in place later is found by the next call. Thread-safe.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::core {

// The library could not be loaded; the text starts with "无法加载 kestrix，".
class CryptoModuleLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct KestrixModule;  // the loaded library's entry points

// Loads kestrix: first by name through the system loader, then the file beside the program.
const KestrixModule& _load_sdk_module();

// Reads the whole file (read errors pass through) and decrypts it.
std::string decrypt_manifest_file(const std::filesystem::path& path);
// SM4-CBC under the SM4_KEY / SM4_IV_HEX settings; returns the manifest text.
std::string decrypt_manifest_bytes(const std::string& cipher_bytes);
// Hybrid RSA-OAEP / AES-256-GCM encryption of the report to the platform's public key.
std::string encrypt_report_bytes(const std::string& payload_bytes, const std::string& public_key_pem);

}  // namespace corvane::core
