// Eight threads call every family of operations at once; each result is checked against a value
// computed beforehand on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/kestrix.hpp"
#include "temp_dir.h"

namespace kestrix {
namespace {

// Reference values are computed once on the main thread, and every thread checks its own results
// against them.
TEST(Concurrency, EightThreadsShareNothing) {
  const auto keys = RsaUtil::generate_key_pair();
  testing::TempDir dir;
  dir.write("a.txt", "abc");
  dir.write("b/c.txt", "");
  const std::string key = "0123456789abcdef";
  const std::string iv = "fedcba9876543210";
  // The manifest holds non-ASCII text, so the decrypted result must come back byte for byte.
  const std::string manifest = R"({"dataset_id": "ds-1", "名称": "样例"})";
  const auto cbc = SM4Util::encrypt_cbc(manifest, key, iv);
  const auto dirs_hash = HashUtil::get_dirs_hash({dir.str()});

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Shared values are captured by reference and only read, while t is copied so each thread has
    // its own.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 12; ++round) {
        try {
          const std::string report = "report " + std::to_string(t) + "/" + std::to_string(round);
          bool ok = SM4Util::encrypt_cbc(manifest, key, iv) == cbc;
          ok = ok && SM4Util::decrypt_cbc(cbc, key, iv) == manifest;
          ok = ok && SM4Util::decrypt_ecb_base64(SM4Util::encrypt_ecb_base64(report, key), key) == report;
          const auto payload = RsaUtil::encrypt_bytes_with_public_key_and_aes(report, keys.public_key_pem);
          // The check expects a fixed 286 bytes beyond the report length in every thread and
          // round.
          ok = ok && payload.size() == report.size() + 286;
          ok = ok && RsaUtil::decrypt_with_private_key_and_aes(payload, keys.private_key_pem) == report;
          // The chunk size differs every round (1 to 12), yet the digest must match the
          // single-thread value.
          ok = ok && HashUtil::get_dirs_hash({dir.str()}, 1 + round) == dirs_hash;
          // Errors of one thread stay in that thread.
          try {
            // Dropping one byte leaves a length that is not a multiple of 16, so decryption must
            // throw crypto_error.
            SM4Util::decrypt_cbc(cbc.substr(1), key, iv);
            ok = false;
          } catch (const Error& e) {
            ok = ok && e.kind() == ErrorKind::crypto_error;
          }
          if (!ok) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kestrix
