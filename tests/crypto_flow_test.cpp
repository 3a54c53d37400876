// The encrypted flow end to end, as the platform and a provider meet it: a manifest encrypted
// with the platform's SM4 key, a check in the encrypted flow, and a report the platform decrypts
// with its private key.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "store/task_store.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using testing::read_file;
using testing::run_corvane;
using testing::write_file;

class CryptoFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    tool({"keygen", (work_ / "private.pem").string(), (work_ / "public.pem").string()});
    write_file(work_ / "data" / "a.txt", "abc");
    write_file(work_ / "data" / "b" / "c.txt", "");
  }

  void tool(const std::vector<std::string>& args) {
    const auto result = testing::run_kestrix_tool(args);
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  // Writes the manifest with `public_key` and encrypts it under the program's SM4 key and IV.
  std::string encrypted_manifest(const std::string& name, const std::string& public_key) {
    auto doc = nlohmann::ordered_json::parse(testing::manifest_json());
    doc["security"]["public_key"] = public_key;
    write_file(work_ / (name + ".json"), doc.dump());
    const auto s = testing::process_settings();
    const auto out = work_ / (name + ".enc");
    tool({"encrypt-manifest", (work_ / (name + ".json")).string(), out.string(), "--key", s.SM4_KEY, "--iv-hex",
          s.SM4_IV_HEX});
    return out.string();
  }

  // The first line the tool prints for `args`.
  std::string first_line(const std::vector<std::string>& args) {
    const std::string out = testing::run_kestrix_tool(args).out;
    return out.substr(0, out.find_first_of("\r\n"));
  }

  std::map<std::string, std::string> env() const { return {{"APP_DATA_DIR", (work_ / "app").string()}}; }

  std::vector<std::string> event_types(const std::string& task_id) {
    store::Session session(work_ / "app" / "checker.db");
    std::vector<std::string> out;
    for (const auto& e : session.events(task_id)) out.push_back(e.event_type);
    return out;
  }

  testing::TempDir work_;
};

TEST_F(CryptoFlow, EncryptedManifestInEncryptedReportOut) {
  const auto manifest = encrypted_manifest("m", read_file(work_ / "public.pem"));
  const auto preview = run_corvane({"manifest", "--crypto", manifest}, env());
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  EXPECT_NE(preview.out.find("\"dataset_id\": \"ds-1\""), std::string::npos);

  const auto check = run_corvane({"check", "--crypto", manifest, (work_ / "data").string(), "--json"}, env());
  ASSERT_EQ(check.exit_code, 0) << check.err;
  const auto out = nlohmann::ordered_json::parse(check.out);
  ASSERT_TRUE(out["encrypted_file_path"].is_string()) << check.out;
  const std::string report_path = out["result_file_path"];
  const std::string encrypted_path = out["encrypted_file_path"];
  EXPECT_EQ(encrypted_path.substr(encrypted_path.size() - 11), ".result.enc");
  tool({"decrypt-report", encrypted_path, (work_ / "private.pem").string(), (work_ / "decrypted.json").string()});
  EXPECT_EQ(read_file(work_ / "decrypted.json"), read_file(report_path));
  const auto report = nlohmann::ordered_json::parse(read_file(report_path));
  EXPECT_EQ(report["dataset_hash"], "be1623c5ccb6c3b0ed6071a3cef75044024a91222c5601fdcf6452704e9fffc7");
  const auto events = event_types(out["task_id"]);
  EXPECT_NE(std::find(events.begin(), events.end(), "report_encrypted"), events.end());

  // The library's directory hash agrees with the report's dataset hash for readable regular files,
  // and parts from it for a folder without files.
  EXPECT_EQ(first_line({"dir-hash", (work_ / "data").string()}), report["dataset_hash"]);
  std::filesystem::create_directories(work_ / "empty" / "sub");
  EXPECT_NE(first_line({"dir-hash", (work_ / "empty").string()}),
            "cd372fb85148700fa88095e3492d3f9f5beb43e555e5ff26d95f5a6adc36f8e6");
}

TEST_F(CryptoFlow, UnusableKeySkipsTheEncryptedReportOnly) {
  const auto manifest = encrypted_manifest("bad-key", "-----BEGIN PUBLIC KEY-----\nbroken\n-----END PUBLIC KEY-----\n");
  const auto check = run_corvane({"check", "--crypto", manifest, (work_ / "data").string(), "--json"}, env());
  ASSERT_EQ(check.exit_code, 0) << check.err;
  const auto out = nlohmann::ordered_json::parse(check.out);
  EXPECT_EQ(out["status"], "success");
  EXPECT_TRUE(out["encrypted_file_path"].is_null());
  const auto events = event_types(out["task_id"]);
  EXPECT_NE(std::find(events.begin(), events.end(), "report_encrypt_skipped"), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), "report_encrypted"), events.end());
  // The user is told, on standard error and in the JSON outcome.
  ASSERT_EQ(out["warnings"].size(), 1u) << check.out;
  const std::string warning = out["warnings"][0];
  EXPECT_EQ(warning.rfind("the encrypted report was not written: ", 0), 0u) << warning;
  EXPECT_NE(check.err.find("warning: " + warning + "\n"), std::string::npos) << check.err;

  // A manifest encrypted under another key never loads.
  write_file(work_ / "other.json", testing::manifest_json());
  tool({"encrypt-manifest", (work_ / "other.json").string(), (work_ / "other.enc").string(), "--key",
        "0000000000000000", "--iv-hex", "00000000000000000000000000000000"});
  const auto wrong = run_corvane({"manifest", "--crypto", (work_ / "other.enc").string()}, env());
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_FALSE(wrong.err.empty());
}

}  // namespace
}  // namespace corvane
