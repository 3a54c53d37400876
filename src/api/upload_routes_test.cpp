/*
 * Checks the upload routes at the HTTP level. A request without a length is handled as an empty
 * body, both for creating a session and for a dataset upload. One keep-alive connection carries an
 * upload and later requests, sent pipelined with bodies from 3 bytes to 3 MiB, framed by length or
 * in chunks. The config route stores a manifest only when it loads, and a refused replacement
 * keeps the one stored earlier. The stored-manifest part is built only with KESTRIX_TOOL, which
 * encrypts a manifest with the test server's key and IV.
 */
#include "api/upload_routes.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/test_support.h"
#include "support/upload_server.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::upload_test_names;

// Sends `request` on a raw connection and answers the first line of the answer ("" on time-out).
std::string raw_status_line(int port, const std::string& request) {
  const int fd = testing::connect_loopback(port, 2);
  std::string answer;
  // A single recv of up to 256 bytes is enough to hold the status line.
  if (fd >= 0 && send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[256];
    const auto n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // When no CRLF is found, find gives npos and the whole answer is kept. A failed exchange gives
  // "".
  return answer.substr(0, answer.find("\r\n"));
}

TEST(UploadSessions, ARequestWithoutLengthHasAnEmptyBody) {
  UploadServer server;
  const auto host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // The POST has neither a length nor a body, and a session is still created.
  EXPECT_EQ(raw_status_line(server.port(), "POST " + kUploads + " HTTP/1.1\r\n" + host + "\r\n"),
            "HTTP/1.1 200 OK");
  const auto id = server.new_session();
  EXPECT_EQ(raw_status_line(server.port(),
                            "PUT " + UploadServer::file_url(id, "e.txt") + " HTTP/1.1\r\n" + host + "\r\n"),
            "HTTP/1.1 200 OK");
  // The upload without a body still creates the file, with size 0.
  EXPECT_EQ(fs::file_size(server.session_dir(id) / "dataset" / "e.txt"), 0u);
}

// Sends `requests` at once on one raw connection and answers all the server sent back until it
// closed the connection (or went quiet for 5 s).
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Matches do not overlap, because each search restarts after the previous match.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(UploadSessions, OneConnectionCarriesAnUploadAndFurtherRequestsPipelinedOrNot) {
  UploadServer server;
  const auto id = server.new_session();
  const auto area = server.session_dir(id) / "dataset";
  const auto dataset_url = kUploads + "/" + id + "/dataset";
  auto client = server.client();
  // Keep-alive lets the PUT and the GET share one connection.
  client.set_keep_alive(true);
  const auto put = client.Put(UploadServer::file_url(id, "a.bin"), "hello", "application/octet-stream");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, R"({"ok": true, "size": 5})");
  const auto get = client.Get(dataset_url);
  ASSERT_TRUE(get);
  EXPECT_EQ(core::Json::parse(get->body)["file_count"], 1) << get->body;

  // Sent at once, so that the later requests already sit in the server's read buffer while the
  // upload before them is read; bodies from a few bytes to beyond that buffer, framed by their
  // length or in chunks.
  const auto host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  for (const bool chunked : {false, true}) {
    for (const std::size_t size : {std::size_t{3}, std::size_t{300000}, std::size_t{3} << 20}) {
      std::string body(size, '\0');
      // Each byte depends on its position, so a block that is repeated or out of order shows up in
      // the comparison.
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 0x9E3779B97F4A7C15ULL) >> 56);
      std::string framed = "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body;
      if (chunked) {
        framed = "Transfer-Encoding: chunked\r\n\r\n";
        // The body is cut into 100000-byte chunks with hex size lines: one chunk for 3 bytes,
        // three for 300000, and 32 for 3 MiB.
        for (std::size_t at = 0; at < size; at += 100000) {
          const auto piece = body.substr(at, 100000);
          framed += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
        }
        framed += "0\r\n\r\n";
      }
      // Three requests go out in one write. The last GET asks to close, so the server ends the
      // connection and raw_exchange returns.
      const auto answer = testing::raw_exchange(server.port(), "PUT " + UploadServer::file_url(id, "b.bin") +
                                                          " HTTP/1.1\r\n" + host + framed + "GET " + dataset_url +
                                                          " HTTP/1.1\r\n" + host + "\r\n" + "GET " + dataset_url +
                                                          " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
      // Three 200s and one size answer mean that neither GET was swallowed as part of the upload's
      // body. file_count 2 counts a.bin and b.bin.
      EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK\r\n"), 3u) << size << " " << chunked << "\n" << answer;
      EXPECT_EQ(count_of(answer, R"({"ok": true, "size": )" + std::to_string(size) + "}"), 1u) << size;
      EXPECT_EQ(count_of(answer, R"("file_count": 2})"), 2u) << size;
      EXPECT_TRUE(read_file(area / "b.bin") == body) << size << " " << chunked;
    }
  }
}

TEST(UploadSessions, ConfigUploadStoresOnlyALoadableManifest) {
  UploadServer server;
  const auto id = server.new_session();
  const auto config = server.session_dir(id) / "config";
  // A manifest that does not decrypt is never stored.
  auto res = server.put_config(id, "bad.enc", "not encrypted");
  EXPECT_EQ(res->status, 400);
  // rfind(prefix, 0) == 0 tests whether the text starts with the prefix.
  EXPECT_EQ(detail_of(res).rfind("配置文件解析失败: ", 0), 0u) << res->body;
  EXPECT_FALSE(fs::exists(config / "bad.enc"));
  // Over the manifest limit: 413, and nothing is stored.
  res = server.put_config(id, "big.enc", std::string(kConfigMaxBytes + 1, 'm'));
  EXPECT_EQ(res->status, 413);
  // An oversized manifest gets the file-limit text with the manifest limit, which is 10485760
  // bytes here.
  EXPECT_EQ(detail_of(res), "单个上传文件不能超过 10485760 字节");
  EXPECT_TRUE(part_files(config).empty());
#ifdef KESTRIX_TOOL
  testing::TempDir work;
  write_file(work / "m.json", testing::manifest_json());
  const auto& s = *server.settings();
  ASSERT_EQ(testing::run_kestrix_tool({"encrypt-manifest", (work / "m.json").string(), (work / "m.enc").string(),
                                        "--key", s.SM4_KEY, "--iv-hex", s.SM4_IV_HEX})
                .exit_code,
            0);
  const auto cipher = read_file(work / "m.enc");
  // A name with an upper-case ".ENC" is accepted and stored as given.
  res = server.put_config(id, "Manifest.ENC", cipher);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto stored = (config / "Manifest.ENC").string();
  // The answer carries the stored file's full server path and its name, along with the size.
  EXPECT_EQ(res->body, R"({"ok": true, "path": ")" + stored + R"(", "name": "Manifest.ENC", "size": )" +
                           std::to_string(cipher.size()) + "}");
  EXPECT_EQ(read_file(stored), cipher);
  // A refused replacement keeps the stored manifest, whether too large or not loadable.
  EXPECT_EQ(server.put_config(id, "Manifest.ENC", std::string(kConfigMaxBytes + 1, 'm'))->status, 413);
  EXPECT_EQ(read_file(stored), cipher);
  res = server.put_config(id, "Manifest.ENC", "not encrypted");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(detail_of(res).rfind("配置文件解析失败: ", 0), 0u) << res->body;
  EXPECT_EQ(read_file(stored), cipher);
  EXPECT_TRUE(part_files(config).empty());
#endif
}

}  // namespace
}  // namespace corvane::api
