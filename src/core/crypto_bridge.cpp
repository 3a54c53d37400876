/*
 * Loads the kestrix library at run time into one process-wide KestrixModule, keeps it once a load
 * succeeds, and sends manifest decryption and report encryption through it. Under a mutex,
 * _load_sdk_module tries the configured or platform library name, then a file beside the program.
 * If both fail it throws CryptoModuleLoadError carrying the first attempt's error. Each public
 * operation first gets the module, then runs library calls through call(), which copies the output
 * buffer into a std::string, frees what the library allocated and turns a nonzero return into
 * KestrixError.
 */
#include "core/crypto_bridge.h"

#include <cstdint>
#include <mutex>
#include <system_error>

#include <kestrix/kestrix.h>

#include "core/file_util.h"
#include "core/platform/platform.h"

namespace corvane::core {

// The entry points the bridge calls, typed from the library's C header; the program never links
// the library, it loads it and looks the symbols up.
struct KestrixModule {
  using AbiVersion = decltype(&kx_abi_version);
  using Free = decltype(&kx_free);
  using BufferFree = decltype(&kx_buffer_free);
  using HexToBytes = decltype(&kx_sm4_hex_str_to_byte);
  using DecryptCbc = decltype(&kx_sm4_decrypt_cbc);
  using HybridEncrypt = decltype(&kx_rsa_encrypt_bytes_with_public_key_and_aes);

  // Non-null in g_module only after open_module succeeded, because a failed open never assigns
  // g_module; _load_sdk_module reads non-null as already loaded.
  void* handle = nullptr;
  Free free = nullptr;
  BufferFree buffer_free = nullptr;
  HexToBytes hex_str_to_byte = nullptr;
  DecryptCbc decrypt_cbc = nullptr;
  HybridEncrypt encrypt_bytes_with_public_key_and_aes = nullptr;
};

namespace {

// The ABI the header was built for; open_module rejects a library that reports any other value.
constexpr int kAbiVersion = KESTRIX_ABI_VERSION;

std::mutex g_module_mutex;  // guards g_module, g_soname, g_beside_dir
KestrixModule g_module;
std::string g_soname;
std::filesystem::path g_beside_dir;

std::string load_failure_text(const std::string& first_error) {
  return "无法加载 kestrix，请确认运行的程序与库文件由同一版本构建（ABI " + std::to_string(kAbiVersion) +
         "）且均为 64 位，并确认 SM4 与加密依赖（OpenSSL）已随程序一同打包。原始错误: " + first_error;
}

// Throws when the symbol is absent, so a library lacking any entry point is rejected before the
// module is returned.
template <typename Fn>
void bind(void* handle, const char* name, Fn& target) {
  void* symbol = platform::module_symbol(handle, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("kestrix: missing symbol ") + name);
  target = reinterpret_cast<Fn>(symbol);
}

// Opens the library at `name_or_path` and resolves the entry points the bridge uses.
KestrixModule open_module(const std::string& name_or_path) {
  KestrixModule module;
  module.handle = platform::load_module(name_or_path);
  KestrixModule::AbiVersion abi_version = nullptr;
  // The ABI is checked before the other symbols are bound, so a library of another ABI fails with
  // both version numbers rather than a missing-symbol message.
  bind(module.handle, "kx_abi_version", abi_version);
  if (abi_version() != kAbiVersion)
    throw std::runtime_error(name_or_path + ": kestrix ABI " + std::to_string(abi_version()) + ", expected " +
                             std::to_string(kAbiVersion));
  bind(module.handle, "kx_free", module.free);
  bind(module.handle, "kx_buffer_free", module.buffer_free);
  bind(module.handle, "kx_sm4_hex_str_to_byte", module.hex_str_to_byte);
  bind(module.handle, "kx_sm4_decrypt_cbc", module.decrypt_cbc);
  bind(module.handle, "kx_rsa_encrypt_bytes_with_public_key_and_aes", module.encrypt_bytes_with_public_key_and_aes);
  return module;
}

// Runs one library call; a failure becomes a KestrixError with the library's kind and text.
template <typename Call>
std::string call(const KestrixModule& module, Call&& fn) {
  kx_buffer out{nullptr, 0};
  char* error = nullptr;
  const int kind = fn(&out, &error);
  // A nonzero result is the library's error kind. The error text and the output buffer are both
  // released before throwing, and a null text falls back to a generic message.
  if (kind != 0) {
    std::string text = error != nullptr ? error : "kestrix error";
    if (error != nullptr) module.free(error);
    module.buffer_free(&out);
    throw KestrixError(kind, text);
  }
  // A null data pointer gives an empty string whatever size was reported; the bytes are copied
  // before the buffer is freed.
  std::string bytes(reinterpret_cast<const char*>(out.data), out.data != nullptr ? out.size : 0);
  module.buffer_free(&out);
  return bytes;
}

const std::uint8_t* bytes_of(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

const KestrixModule& _load_sdk_module() {
  std::lock_guard lock(g_module_mutex);
  // A loaded module is returned at once; failures leave handle null, so every later call retries
  // the whole load.
  if (g_module.handle != nullptr) return g_module;
  std::string first_error;
  try {
    g_module = open_module(g_soname.empty() ? platform::kestrix_module_soname() : g_soname);
    return g_module;
  } catch (const std::exception& e) {
    first_error = e.what();
  }
  // With no override this is the program's own directory joined with the platform file name. The
  // fallback runs only if that file exists, and its own error is dropped.
  const auto dir = g_beside_dir.empty() ? platform::executable_dir() : g_beside_dir;
  const auto beside = dir / platform::kestrix_module_file_name();
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) {
    try {
      g_module = open_module(beside.string());
      return g_module;
    } catch (const std::exception&) {
      // the first attempt's error is the one reported
    }
  }
  throw CryptoModuleLoadError(load_failure_text(first_error));
}

std::string decrypt_manifest_file(const std::filesystem::path& path, const Sm4Key& sm4) {
  return decrypt_manifest_bytes(read_whole_file(path), sm4);
}

std::string decrypt_manifest_bytes(const std::string& cipher_bytes, const Sm4Key& sm4) {
  const auto& module = _load_sdk_module();
  const std::string& key = sm4.key;
  const std::string& iv_hex = sm4.iv_hex;
  // The IV arrives as hex text; the library converts it to raw bytes, which then go with the raw
  // key into CBC decryption.
  const std::string iv = call(module, [&](kx_buffer* out, char** error) {
    return module.hex_str_to_byte(iv_hex.data(), iv_hex.size(), out, error);
  });
  return call(module, [&](kx_buffer* out, char** error) {
    return module.decrypt_cbc(bytes_of(cipher_bytes), cipher_bytes.size(), bytes_of(key), key.size(), bytes_of(iv),
                              iv.size(), out, error);
  });
}

std::string encrypt_report_bytes(const std::string& payload_bytes, const std::string& public_key_pem) {
  const auto& module = _load_sdk_module();
  return call(module, [&](kx_buffer* out, char** error) {
    return module.encrypt_bytes_with_public_key_and_aes(bytes_of(payload_bytes), payload_bytes.size(),
                                                        bytes_of(public_key_pem), public_key_pem.size(), out, error);
  });
}

void set_kestrix_locations_for_testing(const std::string& soname, const std::filesystem::path& beside_dir) {
  std::lock_guard lock(g_module_mutex);
  g_soname = soname;
  g_beside_dir = beside_dir;
  // An empty module makes the next call reload from the new locations; the old handle is not
  // closed.
  g_module = KestrixModule{};
}

}  // namespace corvane::core
