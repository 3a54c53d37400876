/*
 * Checks that the upload limits hold while bytes arrive and that a refused or broken upload
 * changes nothing. One test steps through uploads under small limits and checks each status, each
 * text and the files left on disk. Others show that usage is rebuilt from disk for a session
 * unknown in memory, and that a second upload to the same file at once is refused while other
 * files of the session go on. They also show that a cut-off body leaves no file and gives back its
 * bytes. The last streams a 3 GiB body that is stopped at the file limit without the server
 * holding it in memory.
 */
#include "api/upload_quota.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/upload_server.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::upload_test_names;

TEST(UploadSessions, LimitsHoldWhileBytesArriveAndARefusedUploadChangesNothing) {
  // The limits here are 10 bytes per file, 25 bytes in total and 3 files.
  UploadServer server({{"BROWSER_UPLOAD_MAX_FILE_BYTES", "10"},
                       {"BROWSER_UPLOAD_MAX_TOTAL_BYTES", "25"},
                       {"BROWSER_UPLOAD_MAX_FILES", "3"}});
  const auto id = server.new_session();
  const auto area = server.session_dir(id) / "dataset";
  struct Step {
    std::string path;
    std::string body;
    int status;
    std::string detail;
  };
  const std::string file_limit = "单个上传文件不能超过 10 字节";
  const std::string total_limit = "数据集总大小不能超过 25 字节";
  const std::string count_limit = "数据集文件数不能超过 3";
  // Trace: the total is 20 after c.txt. Then d.txt at 6 would make 26 > 25, and 11 bytes break the
  // 10-byte file limit. d.txt at 5 reaches exactly 25 with three files. e.txt is a fourth key even
  // when empty. c.txt fits again because its own 10 bytes come off first. Emptying c.txt leaves
  // 15, and e.txt is still refused by count rather than by bytes.
  const std::vector<Step> steps = {
      {"a\\b.jpg", "0123456789", 200, ""},       // stored as a/b.jpg
      {"a//./b.jpg", "abcdefghij", 200, ""},     // the same file again: counted once (10)
      {"c.txt", std::string(10, 'c'), 200, ""},  // 20
      {"d.txt", std::string(6, 'd'), 413, total_limit},
      {"a/b.jpg", std::string(11, 'x'), 413, file_limit},
      {"d.txt", std::string(5, 'd'), 200, ""},  // 25, three files
      {"e.txt", "", 413, count_limit},
      {"c.txt", std::string(10, 'C'), 200, ""},  // replacing needs no room beyond the file's own
      {"c.txt", "", 200, ""},                    // 15
      {"e.txt", std::string(10, 'e'), 413, count_limit},
  };
  for (const auto& step : steps) {
    const auto res = server.put_file(id, step.path, step.body);
    ASSERT_TRUE(res) << step.path;
    EXPECT_EQ(res->status, step.status) << step.path << " " << res->body;
    if (step.status == 200) {
      // A stored upload answers with exactly this JSON, with the size of the body sent.
      EXPECT_EQ(res->body, R"({"ok": true, "size": )" + std::to_string(step.body.size()) + "}");
    } else {
      EXPECT_EQ(detail_of(res), step.detail) << step.path;
    }
  }
  // a/b.jpg still holds the second upload; the refused 11-byte replacement did not touch it.
  EXPECT_EQ(read_file(area / "a" / "b.jpg"), "abcdefghij");  // the refused upload left it intact
  EXPECT_EQ(read_file(area / "d.txt"), "ddddd");
  EXPECT_EQ(read_file(area / "c.txt"), "");
  EXPECT_FALSE(fs::exists(area / "e.txt"));
  EXPECT_TRUE(part_files(area).empty());
  const auto dataset = core::Json::parse(server.client().Get(kUploads + "/" + id + "/dataset")->body);
  EXPECT_EQ(dataset["file_count"], 3);
}

TEST(UploadSessions, UsageIsRebuiltFromTheFilesOnDisk) {
  UploadServer server(Overrides{{"BROWSER_UPLOAD_MAX_TOTAL_BYTES", "25"}});
  // A session left by an earlier run: its files are on disk, its usage record is not in memory.
  const std::string id(32, 'e');
  const auto area = server.session_dir(id) / "dataset";
  write_file(area / "x.bin", std::string(20, 'x'));
  write_file(area / (".y.bin." + std::string(32, '0') + ".part"), std::string(100, 'p'));  // a crashed upload
  // 20 + 6 = 26 is over 25, while 5 bytes reach exactly 25. Both results show the part file was
  // left out of the rebuilt total.
  EXPECT_EQ(detail_of(server.put_file(id, "y.bin", "123456")), "数据集总大小不能超过 25 字节");
  EXPECT_EQ(server.put_file(id, "y.bin", "12345")->status, 200);
  // After the replacement the total is 25 − 20 + 15 = 20, so 6 more bytes for z.bin make 26 and
  // are refused.
  EXPECT_EQ(server.put_file(id, "x.bin", std::string(15, 'z'))->status, 200);  // 20 of x replaced by 15
  EXPECT_EQ(detail_of(server.put_file(id, "z.bin", "123456")), "数据集总大小不能超过 25 字节");
  const auto dataset = core::Json::parse(server.client().Get(kUploads + "/" + id + "/dataset")->body);
  // Only x.bin and y.bin are counted; the part file is not.
  EXPECT_EQ(dataset["file_count"], 2);
}

TEST(UploadSessions, ASecondUploadOfTheSameFileAtOnceIsRefused) {
  UploadServer server;
  const auto id = server.new_session();
  const auto area = server.session_dir(id) / "dataset";
  // The first upload stays open, holding the active claim on d/same.bin until finish().
  HeldUpload first(server, id, "d/same.bin");
  ASSERT_TRUE(first.started());
  const auto second = server.put_file(id, "d/same.bin", "other");
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(detail_of(second), "同一文件正在上传");
  EXPECT_EQ(server.put_file(id, "d/other.bin", "other")->status, 200);  // another file of the session goes on
  const auto res = first.finish();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The file holds the held upload's body, not the refused "other".
  EXPECT_EQ(read_file(area / "d" / "same.bin"), "12345678");
}

// Opens a raw connection, announces `announced` body bytes, sends only `body`, then closes.
void send_cut_off(int port, const std::string& target, std::size_t announced, const std::string& body) {
  const int fd = testing::connect_loopback(port, 2);
  ASSERT_GE(fd, 0);
  const std::string request = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" + body;
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(100ms);  // let the server take the first bytes
  close(fd);
}

TEST(UploadSessions, ABodyCutOffMidUploadLeavesNoFileAndTheTotalAsBefore) {
  UploadServer server(Overrides{{"BROWSER_UPLOAD_MAX_TOTAL_BYTES", "100"}});
  const auto id = server.new_session();
  const auto area = server.session_dir(id) / "dataset";
  // a.bin holds 60 of the 100 bytes allowed.
  ASSERT_EQ(server.put_file(id, "a.bin", std::string(60, 'a'))->status, 200);
  // A replacement of a.bin cut off after 30 bytes must leave the old 60 bytes in place and its
  // count in the total.
  send_cut_off(server.port(), UploadServer::file_url(id, "a.bin"), 40, std::string(30, 'b'));
  send_cut_off(server.port(), UploadServer::file_url(id, "new.bin"), 40, std::string(30, 'n'));
  // 60 + 40 fits only once both broken uploads have given their bytes back.
  std::string last;
  // The server notices the closed connections on its own threads, so the upload is retried until
  // it is accepted. `last` keeps the latest refusal text for the failure message.
  ASSERT_TRUE(eventually([&] {
    const auto res = server.put_file(id, "c.bin", std::string(40, 'c'));
    last = detail_of(res);
    return res && res->status == 200;
  })) << last;
  EXPECT_EQ(read_file(area / "a.bin"), std::string(60, 'a'));
  EXPECT_FALSE(fs::exists(area / "new.bin"));
  EXPECT_TRUE(part_files(area).empty());
  // After c.bin the total is exactly 100, so one more byte is refused. This shows the released
  // claims were not counted twice.
  EXPECT_EQ(detail_of(server.put_file(id, "d.bin", "d")), "数据集总大小不能超过 100 字节");
}

// Returns the process's peak resident size from the VmHWM line of /proc/self/status, in kB, or -1
// when the line is missing. stoll skips the blanks after the label.
std::int64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

TEST(UploadSessions, AMultiGigabyteBodyIsStreamedAndStoppedAtTheFileLimit) {
  // 64 << 20 = 67108864 bytes, the number in the expected refusal text. The body is 3 GiB.
  constexpr std::size_t kLimit = 64 << 20;
  constexpr std::size_t kBody = std::size_t{3} << 30;
  UploadServer server(Overrides{{"BROWSER_UPLOAD_MAX_FILE_BYTES", std::to_string(kLimit)}});
  const auto id = server.new_session();
  const auto area = server.session_dir(id) / "dataset";
  const std::string piece(1 << 20, 'z');  // the body is made on the fly from this one piece
  const auto rss_before = peak_rss_kib();
  const auto started = std::chrono::steady_clock::now();
  auto client = server.client();
  client.set_write_timeout(30s);
  client.set_read_timeout(30s);
  const auto res = client.Put(
      UploadServer::file_url(id, "big/huge.bin"), kBody,
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        // Each call writes at most 1 MiB from the one buffer, clipped at the body's end by kBody −
        // offset. The client never builds the body.
        return sink.write(piece.data(), std::min({length, piece.size(), kBody - offset}));
      },
      "application/octet-stream");
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  // The server answers 413 while the rest of the body is still being sent.
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(detail_of(res), "单个上传文件不能超过 67108864 字节");
  EXPECT_FALSE(fs::exists(area / "big" / "huge.bin"));
  EXPECT_TRUE(part_files(area).empty());
  // VmHWM is the whole process's peak, client included. Growth under 256 MiB (256 × 1024 kB) shows
  // the 3 GiB body was never held.
  EXPECT_LT(peak_rss_kib() - rss_before, 256 * 1024) << "the body was held in memory";
  // The limit leaves the session as it was: a file of exactly the limit still fits, and arrives
  // byte for byte (a pattern without period, so that a block written twice or out of order shows).
  const auto pattern = [](std::size_t i) { return static_cast<char>((i * 0x9E3779B97F4A7C15ULL) >> 56); };
  std::string block;
  const auto exact = server.client().Put(
      UploadServer::file_url(id, "big/huge.bin"), kLimit,
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        // Blocks of up to 300000 bytes are filled from their offset, so each byte's value depends
        // only on its position in the file.
        block.resize(std::min<std::size_t>(length, 300000));
        for (std::size_t j = 0; j < block.size(); ++j) block[j] = pattern(offset + j);
        return sink.write(block.data(), block.size());
      },
      "application/octet-stream");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200) << exact->body;
  const auto stored = read_file(area / "big" / "huge.bin");
  ASSERT_EQ(stored.size(), kLimit);
  std::size_t wrong = 0;
  // Counting mismatches avoids an EXPECT_EQ on two 64 MiB strings, whose failure output would
  // print both strings.
  for (std::size_t i = 0; i < stored.size(); ++i) wrong += stored[i] != pattern(i) ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
  // The time is printed only; no limit is asserted on it.
  std::cout << "3 GiB refused body streamed in " << seconds << " s\n";
}

}  // namespace
}  // namespace corvane::api
