// The one place where corvane touches the kestrix library: it finds and loads the library at run
// time (by name through the system loader first, then the file beside the program) and offers
// decryption of encrypted manifests and encryption of reports. A failed load is not remembered,
// so a library put in place later is found by the next call; a loaded library stays loaded.
// Thread-safe.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvane::core {

// The library could not be loaded; the text starts with "无法加载 kestrix，".
class CryptoModuleLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An error of the library, with its kind (kx_error_kind) and its own text.
class KestrixError : public std::runtime_error {
 public:
  KestrixError(int kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  int kind() const { return kind_; }

 private:
  int kind_;
};

struct KestrixModule;  // the loaded library's entry points

// The SM4 key and IV (hex text) that encrypted manifests are decrypted with: the SM4_KEY and
// SM4_IV_HEX settings. Secret: never logged or shown.
struct Sm4Key {
  std::string key;
  std::string iv_hex;
};

// Loads kestrix: first by name through the system loader, then the file beside the program.
const KestrixModule& _load_sdk_module();

// Reads the whole file (read errors pass through) and decrypts it.
std::string decrypt_manifest_file(const std::filesystem::path& path, const Sm4Key& sm4);
// SM4-CBC under `sm4`; returns the manifest text.
std::string decrypt_manifest_bytes(const std::string& cipher_bytes, const Sm4Key& sm4);
// Hybrid RSA-OAEP / AES-256-GCM encryption of the report to the platform's public key.
std::string encrypt_report_bytes(const std::string& payload_bytes, const std::string& public_key_pem);

// Where the loader looks: the name for the system loader and the folder of the file beside the
// program. Tests point them elsewhere; an empty value restores the default. Forgets a loaded
// library (it stays mapped).
void set_kestrix_locations_for_testing(const std::string& soname, const std::filesystem::path& beside_dir);

}  // namespace corvane::core
