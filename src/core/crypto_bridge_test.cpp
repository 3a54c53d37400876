#include "core/crypto_bridge.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/platform.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Runs the kestrix tool; returns its exit status.
int kestrix_tool(const std::vector<std::string>& args) { return testing::run_kestrix_tool(args).exit_code; }

class CryptoBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kestrix_tool({"keygen", (tmp_ / "private.pem").string(), (tmp_ / "public.pem").string()}), 0);
    public_pem_ = read_file(tmp_ / "public.pem");
  }
  void TearDown() override { set_kestrix_locations_for_testing("", ""); }

  std::string load_error() {
    try {
      encrypt_report_bytes("{}", public_pem_);
    } catch (const CryptoModuleLoadError& e) {
      return e.what();
    }
    return "";
  }

  testing::TestSettings settings_;
  TempDir tmp_;
  std::string public_pem_;
};

TEST_F(CryptoBridge, LoadsByNameFirstThenBesideTheProgramAndRemembersNoFailure) {
  const auto beside = tmp_ / "bin";
  fs::create_directories(beside);
  set_kestrix_locations_for_testing("libkestrix-absent.so.1", beside);
  const std::string text = load_error();
  EXPECT_EQ(text.rfind("无法加载 kestrix，", 0), 0u) << text;
  const auto tail = text.find("原始错误: libkestrix-absent.so.1");
  EXPECT_NE(tail, std::string::npos) << text;
  EXPECT_THROW(decrypt_manifest_bytes("x", {settings_->SM4_KEY, settings_->SM4_IV_HEX}), CryptoModuleLoadError);

  // A damaged file beside the program: still the first attempt's error.
  write_file(beside / platform::kestrix_module_file_name(), "not a library");
  EXPECT_EQ(load_error(), text);

  // The real library put in place: the next call works without a restart.
  fs::copy_file(KESTRIX_LIBRARY, beside / platform::kestrix_module_file_name(), fs::copy_options::overwrite_existing);
  const std::string encrypted = encrypt_report_bytes("{\"a\": 1}", public_pem_);
  EXPECT_EQ(encrypted.size(), 8u + 286u);

  // Found by name, the library wins over a damaged file beside the program.
  write_file(tmp_ / "other" / platform::kestrix_module_file_name(), "not a library");
  set_kestrix_locations_for_testing(KESTRIX_LIBRARY, tmp_ / "other");
  EXPECT_NO_THROW(encrypt_report_bytes("{}", public_pem_));
}

TEST_F(CryptoBridge, DecryptsManifestsAndEncryptsReportsThroughTheLibrary) {
  const auto manifest = tmp_ / "m.json";
  write_file(manifest, "{\"名称\": \"数据集\"}");
  const auto& s = *settings_;
  ASSERT_EQ(kestrix_tool({"encrypt-manifest", manifest.string(), (tmp_ / "m.enc").string(), "--key", s.SM4_KEY,
                          "--iv-hex", s.SM4_IV_HEX}),
            0);
  const Sm4Key sm4{s.SM4_KEY, s.SM4_IV_HEX};
  EXPECT_EQ(decrypt_manifest_file(tmp_ / "m.enc", sm4), "{\"名称\": \"数据集\"}");
  EXPECT_THROW(decrypt_manifest_file(tmp_ / "missing.enc", sm4), std::system_error);

  // Two first calls at once both get the library.
  set_kestrix_locations_for_testing("", "");
  std::string a, b;
  std::thread t1([&] { a = encrypt_report_bytes("same", public_pem_); });
  std::thread t2([&] { b = encrypt_report_bytes("same", public_pem_); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);  // fresh AES key and nonce every time
  write_file(tmp_ / "report.enc", a);
  ASSERT_EQ(kestrix_tool({"decrypt-report", (tmp_ / "report.enc").string(), (tmp_ / "private.pem").string(),
                          (tmp_ / "report.json").string()}),
            0);
  EXPECT_EQ(read_file(tmp_ / "report.json"), "same");

  // The library's own errors pass through with their kind and text.
  EXPECT_THROW(encrypt_report_bytes("x", "not a pem"), KestrixError);
  EXPECT_THROW(decrypt_manifest_bytes(std::string(32, '\x01'), sm4), KestrixError);
}

}  // namespace
}  // namespace corvane::core
