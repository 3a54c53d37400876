#include "api/upload_sessions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/web_shell.h"
#include "core/settings.h"
#include "store/task_store.h"
#include "support/api_server.h"
#include "support/held_upload.h"
#include "support/serve_process.h"
#include "support/test_support.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

const std::string kUploads = "/api/v1/checkers/browser-upload-sessions";
using Overrides = std::map<std::string, std::string>;

// The application's server with the upload requests at hand.
class UploadServer : public testing::ApiServer {
 public:
  explicit UploadServer(const Overrides& overrides = {}) : ApiServer(overrides) {}

  std::string new_session() const {
    const auto res = client().Post(kUploads);
    if (!res || res->status != 200) throw std::runtime_error("session not created");
    return core::Json::parse(res->body)["session_id"].get<std::string>();
  }
  httplib::Result put_file(const std::string& session, const std::string& relative_path,
                           const std::string& body) const {
    return client().Put(file_url(session, relative_path), body, "application/octet-stream");
  }
  httplib::Result put_config(const std::string& session, const std::string& name,
                             const std::string& body) const {
    return client().Put(
        kUploads + "/" + session + "/config?filename=" + httplib::detail::encode_query_param(name), body,
        "application/octet-stream");
  }
  static std::string file_url(const std::string& session, const std::string& relative_path) {
    return kUploads + "/" + session +
           "/dataset?relative_path=" + httplib::detail::encode_query_param(relative_path);
  }
  // The session's folder (the upload root in its resolved form).
  static fs::path session_dir(const std::string& session) {
    return fs::weakly_canonical(core::settings().BROWSER_UPLOAD_DIR) / session;
  }

};

std::string detail_of(const httplib::Result& res) {
  if (!res) return "<no answer>";
  const auto body = core::Json::parse(res->body, nullptr, false);
  return body.is_object() && body.contains("detail") && body["detail"].is_string()
             ? body["detail"].get<std::string>()
             : res->body;
}

using testing::eventually;
using testing::part_files;

TEST(UploadSessions, RefusesBadSessionsNamesAndPathsWithTheirTexts) {
  UploadServer server;
  const auto id = server.new_session();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // A link inside the dataset area that leads out of the session.
  testing::TempDir outside;
  fs::create_directories(UploadServer::session_dir(id) / "dataset");
  fs::create_directory_symlink(outside.path(), UploadServer::session_dir(id) / "dataset" / "out");
  // A session folder that is itself a link is no session.
  const auto linked = std::string(32, 'c');
  fs::create_directory_symlink(UploadServer::session_dir(id), UploadServer::session_dir(linked));

  const std::string invalid = "无效的浏览器上传会话";
  const std::string missing = "浏览器上传会话不存在或已过期";
  const std::string bad_name = "配置文件必须是普通的 .enc 文件名";
  const std::string bad_path = "无效的数据集相对路径";
  struct Case {
    std::string method;
    std::string url;
    int status;
    std::string detail;  // "" for a 422 list
  };
  const auto file = [&](const std::string& session, const std::string& path) {
    return UploadServer::file_url(session, path);
  };
  const auto config = [&](const std::string& name) {
    return kUploads + "/" + id + "/config?filename=" + httplib::detail::encode_query_param(name);
  };
  const std::vector<Case> cases = {
      {"PUT", file(std::string(32, 'A'), "a.txt"), 400, invalid},
      {"PUT", file(std::string(31, 'a'), "a.txt"), 400, invalid},
      {"PUT", file(std::string(32, 'a') + "/../" + id, "a.txt"), 404, "Not Found"},
      {"GET", kUploads + "/" + std::string(32, 'g') + "/dataset", 400, invalid},
      {"PUT", file(std::string(32, 'b'), "a.txt"), 400, missing},
      {"PUT", file(linked, "a.txt"), 400, missing},
      {"DELETE", kUploads + "/" + std::string(32, 'b'), 400, missing},
      {"DELETE", kUploads + "/" + std::string(32, 'b') + "/dataset", 400, missing},
      {"PUT", config("dir/m.enc"), 400, bad_name},
      {"PUT", config("dir\\m.enc"), 400, bad_name},
      {"PUT", config("m.json"), 400, bad_name},
      {"PUT", config(".enc"), 400, bad_name},
      {"PUT", config(""), 400, bad_name},
      {"PUT", file(id, "../x.txt"), 400, bad_path},
      {"PUT", file(id, "a/../../x.txt"), 400, bad_path},
      {"PUT", file(id, "a\\..\\..\\x.txt"), 400, bad_path},
      {"PUT", file(id, "/etc/x.txt"), 400, bad_path},
      {"PUT", file(id, "\\x.txt"), 400, bad_path},
      {"PUT", file(id, "C:/x.txt"), 400, bad_path},
      {"PUT", file(id, "c:x.txt"), 400, bad_path},
      {"PUT", file(id, "."), 400, bad_path},
      {"PUT", file(id, "././/."), 400, bad_path},
      {"PUT", file(id, ""), 400, bad_path},
      {"PUT", file(id, std::string("a\0b", 3)), 400, bad_path},
      {"PUT", file(id, "out/x.txt"), 400, "上传路径超出会话目录"},
      {"PUT", kUploads + "/" + id + "/dataset", 422, ""},
      {"PUT", kUploads + "/" + id + "/config", 422, ""},
      {"DELETE", kUploads + "/" + id + "/other", 422, ""},
  };
  for (const auto& c : cases) {
    auto client = server.client();
    const auto res = c.method == "PUT"      ? client.Put(c.url, "abc", "application/octet-stream")
                     : c.method == "DELETE" ? client.Delete(c.url)
                                            : client.Get(c.url);
    ASSERT_TRUE(res) << c.url;
    EXPECT_EQ(res->status, c.status) << c.url << " " << res->body;
    if (c.detail.empty()) {
      EXPECT_TRUE(core::Json::parse(res->body)["detail"].is_array()) << c.url;
    } else {
      EXPECT_EQ(detail_of(res), c.detail) << c.url;
    }
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(UploadServer::session_dir(id) / "config"));
  EXPECT_TRUE(part_files(UploadServer::session_dir(id)).empty());
}

TEST(UploadSessions, LimitsHoldWhileBytesArriveAndARefusedUploadChangesNothing) {
  UploadServer server({{"BROWSER_UPLOAD_MAX_FILE_BYTES", "10"},
                       {"BROWSER_UPLOAD_MAX_TOTAL_BYTES", "25"},
                       {"BROWSER_UPLOAD_MAX_FILES", "3"}});
  const auto id = server.new_session();
  const auto area = UploadServer::session_dir(id) / "dataset";
  struct Step {
    std::string path;
    std::string body;
    int status;
    std::string detail;
  };
  const std::string file_limit = "单个上传文件不能超过 10 字节";
  const std::string total_limit = "数据集总大小不能超过 25 字节";
  const std::string count_limit = "数据集文件数不能超过 3";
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
      EXPECT_EQ(res->body, R"({"ok": true, "size": )" + std::to_string(step.body.size()) + "}");
    } else {
      EXPECT_EQ(detail_of(res), step.detail) << step.path;
    }
  }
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
  const auto area = UploadServer::session_dir(id) / "dataset";
  write_file(area / "x.bin", std::string(20, 'x'));
  write_file(area / (".y.bin." + std::string(32, '0') + ".part"), std::string(100, 'p'));  // a crashed upload
  EXPECT_EQ(detail_of(server.put_file(id, "y.bin", "123456")), "数据集总大小不能超过 25 字节");
  EXPECT_EQ(server.put_file(id, "y.bin", "12345")->status, 200);
  EXPECT_EQ(server.put_file(id, "x.bin", std::string(15, 'z'))->status, 200);  // 20 of x replaced by 15
  EXPECT_EQ(detail_of(server.put_file(id, "z.bin", "123456")), "数据集总大小不能超过 25 字节");
  const auto dataset = core::Json::parse(server.client().Get(kUploads + "/" + id + "/dataset")->body);
  EXPECT_EQ(dataset["file_count"], 2);
}

// An upload of "12345678" whose second half is sent only by finish(); started at construction,
// it holds its target from the moment its temporary file exists.
// An upload held in flight that has begun once a temporary file exists in its session.
class HeldUpload : public testing::HeldUpload {
 public:
  HeldUpload(const UploadServer& server, const std::string& session, const std::string& relative_path)
      : testing::HeldUpload(server.port(), UploadServer::file_url(session, relative_path),
                            [session] { return !part_files(UploadServer::session_dir(session)).empty(); }) {}
  bool started() const { return begun(); }
};

TEST(UploadSessions, ASecondUploadOfTheSameFileAtOnceIsRefused) {
  UploadServer server;
  const auto id = server.new_session();
  const auto area = UploadServer::session_dir(id) / "dataset";
  HeldUpload first(server, id, "d/same.bin");
  ASSERT_TRUE(first.started());
  const auto second = server.put_file(id, "d/same.bin", "other");
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(detail_of(second), "同一文件正在上传");
  EXPECT_EQ(server.put_file(id, "d/other.bin", "other")->status, 200);  // another file of the session goes on
  const auto res = first.finish();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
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

// Sends `request` on a raw connection and answers the first line of the answer ("" on time-out).
std::string raw_status_line(int port, const std::string& request) {
  const int fd = testing::connect_loopback(port, 2);
  std::string answer;
  if (fd >= 0 && send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buffer[256];
    const auto n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(UploadSessions, ARequestWithoutLengthHasAnEmptyBody) {
  UploadServer server;
  const auto host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(raw_status_line(server.port(), "POST " + kUploads + " HTTP/1.1\r\n" + host + "\r\n"),
            "HTTP/1.1 200 OK");
  const auto id = server.new_session();
  EXPECT_EQ(raw_status_line(server.port(),
                            "PUT " + UploadServer::file_url(id, "e.txt") + " HTTP/1.1\r\n" + host + "\r\n"),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(fs::file_size(UploadServer::session_dir(id) / "dataset" / "e.txt"), 0u);
}

TEST(UploadSessions, ABodyCutOffMidUploadLeavesNoFileAndTheTotalAsBefore) {
  UploadServer server(Overrides{{"BROWSER_UPLOAD_MAX_TOTAL_BYTES", "100"}});
  const auto id = server.new_session();
  const auto area = UploadServer::session_dir(id) / "dataset";
  ASSERT_EQ(server.put_file(id, "a.bin", std::string(60, 'a'))->status, 200);
  send_cut_off(server.port(), UploadServer::file_url(id, "a.bin"), 40, std::string(30, 'b'));
  send_cut_off(server.port(), UploadServer::file_url(id, "new.bin"), 40, std::string(30, 'n'));
  // 60 + 40 fits only once both broken uploads have given their bytes back.
  std::string last;
  ASSERT_TRUE(eventually([&] {
    const auto res = server.put_file(id, "c.bin", std::string(40, 'c'));
    last = detail_of(res);
    return res && res->status == 200;
  })) << last;
  EXPECT_EQ(read_file(area / "a.bin"), std::string(60, 'a'));
  EXPECT_FALSE(fs::exists(area / "new.bin"));
  EXPECT_TRUE(part_files(area).empty());
  EXPECT_EQ(detail_of(server.put_file(id, "d.bin", "d")), "数据集总大小不能超过 100 字节");
}

// Sends `requests` at once on one raw connection and answers all the server sent back until it
// closed the connection (or went quiet for 5 s).
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(UploadSessions, OneConnectionCarriesAnUploadAndFurtherRequestsPipelinedOrNot) {
  UploadServer server;
  const auto id = server.new_session();
  const auto area = UploadServer::session_dir(id) / "dataset";
  const auto dataset_url = kUploads + "/" + id + "/dataset";
  auto client = server.client();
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
      for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 0x9E3779B97F4A7C15ULL) >> 56);
      std::string framed = "Content-Length: " + std::to_string(size) + "\r\n\r\n" + body;
      if (chunked) {
        framed = "Transfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < size; at += 100000) {
          const auto piece = body.substr(at, 100000);
          framed += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
        }
        framed += "0\r\n\r\n";
      }
      const auto answer = testing::raw_exchange(server.port(), "PUT " + UploadServer::file_url(id, "b.bin") +
                                                          " HTTP/1.1\r\n" + host + framed + "GET " + dataset_url +
                                                          " HTTP/1.1\r\n" + host + "\r\n" + "GET " + dataset_url +
                                                          " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
      EXPECT_EQ(count_of(answer, "HTTP/1.1 200 OK\r\n"), 3u) << size << " " << chunked << "\n" << answer;
      EXPECT_EQ(count_of(answer, R"({"ok": true, "size": )" + std::to_string(size) + "}"), 1u) << size;
      EXPECT_EQ(count_of(answer, R"("file_count": 2})"), 2u) << size;
      EXPECT_TRUE(read_file(area / "b.bin") == body) << size << " " << chunked;
    }
  }
}

std::int64_t peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

TEST(UploadSessions, AMultiGigabyteBodyIsStreamedAndStoppedAtTheFileLimit) {
  constexpr std::size_t kLimit = 64 << 20;
  constexpr std::size_t kBody = std::size_t{3} << 30;
  UploadServer server(Overrides{{"BROWSER_UPLOAD_MAX_FILE_BYTES", std::to_string(kLimit)}});
  const auto id = server.new_session();
  const auto area = UploadServer::session_dir(id) / "dataset";
  const std::string piece(1 << 20, 'z');  // the body is made on the fly from this one piece
  const auto rss_before = peak_rss_kib();
  const auto started = std::chrono::steady_clock::now();
  auto client = server.client();
  client.set_write_timeout(30s);
  client.set_read_timeout(30s);
  const auto res = client.Put(
      UploadServer::file_url(id, "big/huge.bin"), kBody,
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(piece.data(), std::min({length, piece.size(), kBody - offset}));
      },
      "application/octet-stream");
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(detail_of(res), "单个上传文件不能超过 67108864 字节");
  EXPECT_FALSE(fs::exists(area / "big" / "huge.bin"));
  EXPECT_TRUE(part_files(area).empty());
  EXPECT_LT(peak_rss_kib() - rss_before, 256 * 1024) << "the body was held in memory";
  // The limit leaves the session as it was: a file of exactly the limit still fits, and arrives
  // byte for byte (a pattern without period, so that a block written twice or out of order shows).
  const auto pattern = [](std::size_t i) { return static_cast<char>((i * 0x9E3779B97F4A7C15ULL) >> 56); };
  std::string block;
  const auto exact = server.client().Put(
      UploadServer::file_url(id, "big/huge.bin"), kLimit,
      [&](size_t offset, size_t length, httplib::DataSink& sink) {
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
  for (std::size_t i = 0; i < stored.size(); ++i) wrong += stored[i] != pattern(i) ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
  std::cout << "3 GiB refused body streamed in " << seconds << " s\n";
}

TEST(UploadSessions, DatasetRootAreaResetAndSessionDeletion) {
  UploadServer server;
  const auto id = server.new_session();
  const auto area = UploadServer::session_dir(id) / "dataset";
  const auto dataset = [&] { return server.client().Get(kUploads + "/" + id + "/dataset"); };
  EXPECT_EQ(detail_of(dataset()), "上传的数据集为空");

  ASSERT_EQ(server.put_file(id, "photos/a.jpg", "a")->status, 200);
  ASSERT_EQ(server.put_file(id, "photos/sub/b.jpg", "b")->status, 200);
  auto res = dataset();
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, R"({"ok": true, "path": ")" + (area / "photos").string() +
                           R"(", "name": "photos", "file_count": 2})");
  ASSERT_EQ(server.put_file(id, "other/c.jpg", "c")->status, 200);
  EXPECT_EQ(core::Json::parse(dataset()->body)["path"], area.string());
  ASSERT_EQ(server.put_file(id, "loose.txt", "d")->status, 200);
  res = dataset();
  EXPECT_EQ(core::Json::parse(res->body)["name"], "dataset");
  EXPECT_EQ(core::Json::parse(res->body)["file_count"], 4);

  EXPECT_EQ(server.client().Delete(kUploads + "/" + id + "/dataset")->body, R"({"ok": true})");
  EXPECT_TRUE(fs::is_directory(area));
  EXPECT_TRUE(fs::is_empty(area));
  EXPECT_EQ(detail_of(dataset()), "上传的数据集为空");

  EXPECT_EQ(server.client().Delete(kUploads + "/" + id)->body, R"({"ok": true})");
  EXPECT_FALSE(fs::exists(UploadServer::session_dir(id)));
  EXPECT_EQ(detail_of(server.client().Delete(kUploads + "/" + id)), "浏览器上传会话不存在或已过期");
}

TEST(UploadSessions, ConfigUploadStoresOnlyALoadableManifest) {
  UploadServer server;
  const auto id = server.new_session();
  const auto config = UploadServer::session_dir(id) / "config";
  // A manifest that does not decrypt is never stored.
  auto res = server.put_config(id, "bad.enc", "not encrypted");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(detail_of(res).rfind("配置文件解析失败: ", 0), 0u) << res->body;
  EXPECT_FALSE(fs::exists(config / "bad.enc"));
  // Over the manifest limit: 413, and nothing is stored.
  res = server.put_config(id, "big.enc", std::string(kConfigMaxBytes + 1, 'm'));
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(detail_of(res), "单个上传文件不能超过 10485760 字节");
  EXPECT_TRUE(part_files(config).empty());
#ifdef KESTRIX_TOOL
  testing::TempDir work;
  write_file(work / "m.json", testing::manifest_json());
  const auto& s = core::settings();
  ASSERT_EQ(testing::run_kestrix_tool({"encrypt-manifest", (work / "m.json").string(), (work / "m.enc").string(),
                                        "--key", s.SM4_KEY, "--iv-hex", s.SM4_IV_HEX})
                .exit_code,
            0);
  const auto cipher = read_file(work / "m.enc");
  res = server.put_config(id, "Manifest.ENC", cipher);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto stored = (config / "Manifest.ENC").string();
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

void age(const fs::path& dir, std::chrono::seconds by) {
  fs::last_write_time(dir, fs::file_time_type::clock::now() - by);
}

TEST(UploadSessions, ExpiredSessionsAreSweptWhenASessionIsCreated) {
  UploadServer server(Overrides{{"BROWSER_UPLOAD_SESSION_TTL_SECONDS", "60"}});
  const auto expired = server.new_session();
  const auto renewed = server.new_session();
  const auto fresh = server.new_session();
  const auto writing = server.new_session();
  write_file(UploadServer::session_dir(expired) / "dataset" / "a.txt", "a");
  // An upload still arriving keeps its session, however old the folder looks.
  HeldUpload slow(server, writing, "slow.bin");
  ASSERT_TRUE(slow.started());
  age(UploadServer::session_dir(writing), 120s);
  age(UploadServer::session_dir(expired), 120s);
  age(UploadServer::session_dir(renewed), 120s);
  ASSERT_EQ(server.put_file(renewed, "a.txt", "a")->status, 200);  // a write renews the session
  const auto root = UploadServer::session_dir(expired).parent_path();
  testing::TempDir elsewhere;
  age(elsewhere.path(), 120s);
  fs::create_directory_symlink(elsewhere.path(), root / std::string(32, 'f'));  // a link is never removed
  fs::create_directory(root / "not-a-session");
  age(root / "not-a-session", 120s);

  server.new_session();
  EXPECT_FALSE(fs::exists(UploadServer::session_dir(expired)));
  EXPECT_EQ(detail_of(server.put_file(expired, "b.txt", "b")), "浏览器上传会话不存在或已过期");
  EXPECT_TRUE(fs::exists(UploadServer::session_dir(renewed) / "dataset" / "a.txt"));
  EXPECT_TRUE(fs::exists(UploadServer::session_dir(fresh)));
  EXPECT_TRUE(fs::exists(elsewhere.path()));
  EXPECT_TRUE(fs::is_symlink(root / std::string(32, 'f')));
  EXPECT_TRUE(fs::exists(root / "not-a-session"));
  const auto res = slow.finish();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(read_file(UploadServer::session_dir(writing) / "dataset" / "slow.bin"), "12345678");
}

TEST(UploadSessions, FilesWithTheLongestNamesUpload) {
  UploadServer server;
  const auto id = server.new_session();
  std::string chinese = "a";  // 253 bytes, mostly 3-byte characters
  for (int i = 0; i < 84; ++i) chinese += "数";
  for (const auto& name : {std::string(255, 'n'), chinese}) {
    const auto res = server.put_file(id, "long/" + name, "abc");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(read_file(UploadServer::session_dir(id) / "dataset" / "long" / name), "abc");
  }
  const auto listed = server.client().Get(kUploads + "/" + id + "/dataset");
  ASSERT_TRUE(listed);
  EXPECT_EQ(core::Json::parse(listed->body)["file_count"], 2) << listed->body;
}

// `corvane serve` started as the leader of its own process group, with a stand-in child process
// that joined that group; the start-up hook sweeps expired sessions and the files of unfinished
// uploads, and the stop sequence ends the child with the program.
TEST(ServeStartup, SweepsExpiredSessionsAndEndsItsProcessGroupAtExit) {
  testing::TempDir data;
  const auto uploads = data / "browser_uploads";
  const auto expired = uploads / std::string(32, 'a');
  const auto kept = uploads / std::string(32, 'b');
  write_file(expired / "dataset" / "x.txt", "x");
  write_file(kept / "dataset" / "y.txt", "y");
  // An upload cut off by a killed program left its temporary file.
  const auto stray = kept / "dataset" / (".z.bin." + std::string(32, 'c') + ".part");
  write_file(stray, "partial");
  // A session whose removal a killed program cut short.
  const auto moved_away = uploads / ("." + std::string(32, 'd') + ".removing");
  write_file(moved_away / "dataset" / "w.txt", "w");
  age(expired, 2h);

  const int port = testing::free_loopback_port();
  testing::ServeProcess serve(data.path(), port, {{"BROWSER_UPLOAD_SESSION_TTL_SECONDS", "3600"}}, true);
  ASSERT_EQ(serve.line(), "Corvane is serving at http://127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(kept / "dataset" / "y.txt"));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(moved_away));

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setpgroup(&attr, serve.pid());  // the stand-in child joins the program's group
  const char* sleep_args[] = {"sleep", "60", nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawnp(&child, "sleep", &quiet, &attr, const_cast<char**>(sleep_args), environ), 0);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&quiet);

  EXPECT_EQ(serve.terminate(), 0);
  auto waited = std::async(std::launch::async, [child] {
    int s = 0;
    waitpid(child, &s, 0);
    return s;
  });
  if (waited.wait_for(10s) != std::future_status::ready) {
    kill(child, SIGKILL);
    FAIL() << "the child in the program's group outlived it";
  }
  const int status = waited.get();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace corvane::api
