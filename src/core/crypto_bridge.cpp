#include "core/crypto_bridge.h"

#include <fstream>
#include <mutex>
#include <system_error>

#include "core/platform/platform.h"

namespace corvane::core {

struct KestrixModule {
  void* handle = nullptr;
};

namespace {

std::mutex g_module_mutex;  // guards g_module: two first calls load the library once
KestrixModule g_module;

std::string load_failure_text(const std::string& first_error) {
  return "无法加载 kestrix，请确认运行的程序与库文件由同一版本构建且均为 64 位，"
         "并确认 SM4 与加密依赖已随程序一同打包。原始错误: " +
         first_error;
}

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), path.string());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(errno, std::generic_category(), path.string());
  return data;
}

[[noreturn]] void unsupported(const char* what) {
  throw std::runtime_error(std::string("kestrix does not offer ") + what);
}

}  // namespace

const KestrixModule& _load_sdk_module() {
  std::lock_guard lock(g_module_mutex);
  if (g_module.handle != nullptr) return g_module;
  std::string first_error;
  try {
    g_module.handle = platform::load_module(platform::kestrix_module_soname());
    return g_module;
  } catch (const std::exception& e) {
    first_error = e.what();
  }
  const auto beside = platform::executable_dir() / platform::kestrix_module_file_name();
  std::error_code ec;
  if (std::filesystem::exists(beside, ec)) {
    try {
      g_module.handle = platform::load_module(beside.string());
      return g_module;
    } catch (const std::exception&) {
      // the first attempt's error is the one reported
    }
  }
  throw CryptoModuleLoadError(load_failure_text(first_error));
}

std::string decrypt_manifest_file(const std::filesystem::path& path) {
  return decrypt_manifest_bytes(read_whole_file(path));
}

std::string decrypt_manifest_bytes(const std::string& cipher_bytes) {
  (void)cipher_bytes;
  _load_sdk_module();
  unsupported("SM4 decryption in this build");
}

std::string encrypt_report_bytes(const std::string& payload_bytes, const std::string& public_key_pem) {
  (void)payload_bytes;
  (void)public_key_pem;
  _load_sdk_module();
  unsupported("report encryption in this build");
}

}  // namespace corvane::core
