// The kestrix tool run as a program: key generation, manifest encryption read back by the library,
// report decryption of a library-made payload, directory hashes and the exit status of errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "kestrix/kestrix.hpp"
#include "temp_dir.h"

namespace kestrix {
namespace {

using testing::read_all;
using testing::TempDir;

class Tool : public ::testing::Test {
 protected:
  // Runs the tool with `args` (already quoted where needed); stdout and stderr go to files.
  int run(const std::string& args) {
    const std::string command = std::string(KESTRIX_TOOL) + " " + args + " >" + (dir_ / "stdout").string() +
                                " 2>" + (dir_ / "stderr").string();
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string out() const { return read_all(dir_ / "stdout"); }
  std::string err() const { return read_all(dir_ / "stderr"); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
};

TEST_F(Tool, KeygenThenManifestThenReport) {
  ASSERT_EQ(run("keygen " + path("private.pem") + " " + path("public.pem") + " --bits 1024"), 0) << err();
  const auto [private_pem, public_pem] =
      RsaUtil::load_key_pair_from_files(path("private.pem"), path("public.pem"));
  EXPECT_EQ(private_pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(public_pem.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u);

  const std::string manifest = R"({"dataset_id": "ds-1", "security": {"public_key": "…"}, "名称": "样例"})";
  dir_.write("m.json", manifest);
  ASSERT_EQ(run("encrypt-manifest " + path("m.json") + " " + path("m.enc") +
                " --key corvane-dev-key0 --iv-hex 00112233445566778899aabbccddeeff"),
            0)
      << err();
  const auto iv = SM4Util::hex_str_to_byte("00112233445566778899aabbccddeeff");
  EXPECT_EQ(SM4Util::decrypt_cbc(read_all(dir_ / "m.enc"), "corvane-dev-key0", iv), manifest);

  std::string report = "{\"report\": true}\n";
  report += std::string("\x00\xff\r\n", 4);
  dir_.write("r.enc", RsaUtil::encrypt_bytes_with_public_key_and_aes(report, public_pem));
  ASSERT_EQ(run("decrypt-report " + path("r.enc") + " " + path("private.pem")), 0) << err();
  EXPECT_EQ(out(), report);
  ASSERT_EQ(run("decrypt-report " + path("r.enc") + " " + path("private.pem") + " " + path("r.json")), 0)
      << err();
  EXPECT_EQ(read_all(dir_ / "r.json"), report);
  EXPECT_EQ(out(), "");
}

TEST_F(Tool, DirHash) {
  TempDir data;
  data.write("a.txt", "abc");
  data.write("b/c.txt", "");
  ASSERT_EQ(run("dir-hash " + data.str()), 0) << err();
  EXPECT_EQ(out(),
            "be1623c5ccb6c3b0ed6071a3cef75044024a91222c5601fdcf6452704e9fffc7\n"
            "dir_files_hash: cbd809772c4557c3ca14e0b97f91dac026973d2440ee06dee9562a4334d18e26\n");
  ASSERT_EQ(run("dir-hash " + data.str() + " " + data.str()), 0) << err();
  EXPECT_EQ(out(), HashUtil::get_dirs_hash({data.str(), data.str()}) + "\n");
}

TEST_F(Tool, ErrorsExitWithTwoAndATextOnStderr) {
  const std::vector<std::string> failing = {
      "",
      "no-such-command",
      "keygen only-one.pem",
      "keygen a.pem b.pem --bits many",
      "keygen " + path("a.pem") + " " + path("b.pem") + " --bits 100",
      "encrypt-manifest " + path("missing.json") + " " + path("out.enc") +
          " --key 0123456789abcdef --iv-hex 00",
      "encrypt-manifest in.json out.enc --key 0123456789abcdef",
      "decrypt-report " + path("missing.enc") + " " + path("missing.pem"),
      "dir-hash",
      "dir-hash " + path("missing"),
  };
  for (const auto& args : failing) {
    EXPECT_EQ(run(args), 2) << args;
    EXPECT_FALSE(err().empty()) << args;
  }
  EXPECT_EQ(run("dir-hash " + path("missing")), 2);
  EXPECT_NE(err().find("目录不存在: " + path("missing")), std::string::npos) << err();
  dir_.write("m.json", "{}");
  EXPECT_EQ(run("encrypt-manifest " + path("m.json") + " " + path("m.enc") + " --key short --iv-hex 00"), 2);
  EXPECT_EQ(run("--help"), 0);
}

}  // namespace
}  // namespace kestrix
