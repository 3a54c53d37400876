// `corvane serve` tried as a careless script or a hostile page would: raw requests with broken or
// smuggling framing, oversized heads and bodies, hundreds of connections that dribble their
// heads, upload names that clash, paths with NUL bytes, a store locked by another program. Each
// shape gets its answer, the server keeps answering a normal client, and its memory stays flat.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include "core/json_writer.h"
#include "core/settings.h"
#include "support/serve_process.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

const std::string kApi = "/api/v1/checkers";

// A raw loopback connection; closed at scope end.
class Raw {
 public:
  explicit Raw(int port) : fd_(testing::connect_loopback(port, 5)) {}
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool open() const { return fd_ >= 0; }

  // Sends what it can; a server that has answered and closed may refuse the rest.
  bool send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // All that arrives until the server closes (or 5 s of silence).
  std::string receive_all() {
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
  }
  // True when the server closes the connection within `wait_ms` (what it answered is read first).
  bool closed_by_server(int wait_ms) {
    pollfd entry{fd_, POLLIN, 0};
    char buffer[4096];
    while (::poll(&entry, 1, wait_ms) > 0) {
      if (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The server's resident memory in KiB.
long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class HostileClient : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::free_loopback_port();
    serve_ = std::make_unique<testing::ServeProcess>(settings_.data_dir(), port_);
    ASSERT_NE(serve_->line().find("serving at"), std::string::npos);
    host_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }
  void TearDown() override {
    if (serve_) {
      EXPECT_EQ(serve_->terminate(), 0);
    }
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }
  // A normal client is still answered.
  void expect_still_answering(const std::string& after) {
    const auto res = client().Get(kApi + "/runtime-options");
    ASSERT_TRUE(res) << "no answer after " << after;
    EXPECT_EQ(res->status, 200) << after;
  }
  std::string new_session() {
    const auto res = client().Post(kApi + "/browser-upload-sessions");
    return core::Json::parse(res->body)["session_id"].get<std::string>();
  }
  httplib::Result put_file(const std::string& session, const std::string& relative_path, const std::string& body) {
    return client().Put(kApi + "/browser-upload-sessions/" + session +
                            "/dataset?relative_path=" + httplib::detail::encode_query_param(relative_path),
                        body, "application/octet-stream");
  }

  testing::TestSettings settings_;
  int port_ = 0;
  std::string host_;
  std::unique_ptr<testing::ServeProcess> serve_;
};

// Every broken framing is answered once, with its status and a `detail`, and the connection ends:
// a request written after it (or hidden in its body) is never served.
TEST_F(HostileClient, BrokenFramingIsRefusedAndTheConnectionEnds) {
  const std::string hidden = "GET " + kApi + "/runtime-options HTTP/1.1\r\n" + host_ + "\r\n";
  const std::string post = "POST " + kApi + "/tasks HTTP/1.1\r\n" + host_;
  const std::string get = "GET " + kApi + "/tasks HTTP/1.1\r\n" + host_;
  const std::string many_fields = [] {
    std::string fields;
    for (int i = 0; i < 101; ++i) fields += "X-Field-" + std::to_string(i) + ": 1\r\n";
    return fields;
  }();
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"Content-Length with chunked", post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden, 400},
      {"two Content-Length", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}" + hidden, 400},
      {"negative length", post + "Content-Length: -1\r\n\r\n" + hidden, 400},
      {"overflowing length", post + "Content-Length: 18446744073709551617\r\n\r\n" + hidden, 400},
      {"two Host", "GET " + kApi + "/tasks HTTP/1.1\r\nHost: evil.example\r\n" + host_ + "\r\n" + hidden, 400},
      {"two Origin", get + "Origin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n" + hidden, 400},
      {"unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + hidden, 400},
      {"folded field", get + "X-A: 1\r\n  folded\r\n\r\n" + hidden, 400},
      {"bare line feed", "GET " + kApi + "/tasks HTTP/1.1\n" + host_ + "\r\n" + hidden, 400},
      {"malformed request line", "GARBAGE\r\n\r\n" + hidden, 400},
      {"request line with two blanks", "GET  /x HTTP/1.1\r\n" + host_ + "\r\n" + hidden, 400},
      {"too many fields", get + many_fields + "\r\n" + hidden, 431},
      {"body over the limit", post + "Content-Type: application/json\r\nContent-Length: 2147483648\r\n\r\n{", 413},
      {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host_ + "\r\n" + hidden, 414},
  };
  for (const auto& c : cases) {
    Raw raw(port_);
    ASSERT_TRUE(raw.open());
    raw.send(c.request);
    const auto answer = raw.receive_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status))) << c.name << "\n" << answer;
    EXPECT_NE(answer.find(R"({"detail": ")"), std::string::npos) << c.name << "\n" << answer;
    EXPECT_EQ(count_of(answer, "HTTP/1.1 "), 1u) << c.name << "\n" << answer;
    expect_still_answering(c.name);
  }
}

// What a client sends beyond the limits never reaches the server's memory: a huge body announced
// to a route that is not an upload is refused from its length (and its bytes dropped), a head of
// 20,000 fields is refused at its limit.
TEST_F(HostileClient, OversizedRequestsLeaveTheMemoryFlat) {
  expect_still_answering("start");
  const long before = rss_kib(serve_->pid());
  ASSERT_GT(before, 0);
  {
    Raw raw(port_);
    raw.send("POST " + kApi + "/tasks HTTP/1.1\r\n" + host_ + "Content-Length: 2147483648\r\n\r\n");
    const std::string chunk(1 << 20, '{');
    for (int i = 0; i < 16 && raw.send(chunk); ++i) {
    }
    EXPECT_TRUE(raw.receive_all().starts_with("HTTP/1.1 413")) << "body";
  }
  {
    Raw raw(port_);
    std::string head = "GET " + kApi + "/tasks HTTP/1.1\r\n" + host_;
    for (int i = 0; i < 20000; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(180, 'x') + "\r\n";
    raw.send(head + "\r\n");
    const auto answer = raw.receive_all();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 200);
  }
  {  // A chunked body is counted as it arrives.
    Raw raw(port_);
    raw.send("POST " + kApi + "/tasks HTTP/1.1\r\n" + host_ + "Transfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
    for (int i = 0; i < 8 && raw.send(chunk); ++i) {
    }
    EXPECT_TRUE(raw.receive_all().starts_with("HTTP/1.1 413")) << "chunked";
  }
  expect_still_answering("oversized requests");
  EXPECT_LT(rss_kib(serve_->pid()) - before, 16 * 1024) << "before " << before << " KiB";
}

// Clients that open connections and send their heads a few bytes at a time hold no request
// thread: with 300 of them open, a new client is answered.
TEST_F(HostileClient, DribblingConnectionsDoNotStopTheServer) {
  std::vector<std::unique_ptr<Raw>> dribblers;
  for (int i = 0; i < 300; ++i) {
    dribblers.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(dribblers.back()->open()) << i;
    dribblers.back()->send("GET " + kApi + "/tasks HTTP/1.1\r\n" + host_ + "X-Slow: ");
  }
  for (auto& raw : dribblers) raw->send("a");
  expect_still_answering("300 dribbling connections");
  // Keep-alive clients and pipelined requests are served alongside.
  Raw raw(port_);
  raw.send("GET " + kApi + "/runtime-options HTTP/1.1\r\n" + host_ + "\r\n" + "GET " + kApi +
           "/runtime-options HTTP/1.1\r\n" + host_ + "Connection: close\r\n\r\n");
  EXPECT_EQ(count_of(raw.receive_all(), "HTTP/1.1 200 OK"), 2u);
  // A dribbler that finally completes its head is served too.
  dribblers.front()->send("\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(dribblers.front()->receive_all().starts_with("HTTP/1.1 200"));
}

// Upload names that clash with uploaded files or folders, or that no file system takes, are
// refused with their own status and text; no answer shows the server's folders.
TEST_F(HostileClient, UploadNameClashesAndLongNamesAreRefused) {
  const auto session = new_session();
  ASSERT_EQ(put_file(session, "a/b.txt", "1")->status, 200);
  ASSERT_EQ(put_file(session, "c", "2")->status, 200);
  const std::string long_name(300, 'n');
  struct Case {
    std::string relative_path;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"a", 409, "上传路径与已上传的文件或文件夹同名"},
      {"c/d", 409, "上传路径与已上传的文件或文件夹同名"},
      {"c/d/e", 409, "上传路径与已上传的文件或文件夹同名"},
      {"x/" + long_name, 400, "上传文件名或路径过长"},
      {std::string("x\0y", 3), 400, "无效的数据集相对路径"},
  };
  for (const auto& c : cases) {
    const auto res = put_file(session, c.relative_path, "3");
    ASSERT_TRUE(res) << c.relative_path;
    EXPECT_EQ(res->status, c.status) << c.relative_path << " " << res->body;
    EXPECT_EQ(res->body, core::dump_json(core::Json{{"detail", c.detail}})) << c.relative_path;
  }
  const auto config = client().Put(kApi + "/browser-upload-sessions/" + session + "/config?filename=" + long_name + ".enc",
                                   "x", "application/octet-stream");
  EXPECT_EQ(config->status, 400);
  EXPECT_EQ(config->body, R"({"detail": "上传文件名或路径过长"})");
  const auto bad = client().Put(kApi + "/browser-upload-sessions/" + session + "/config?filename=m.enc", "not a manifest",
                                "application/octet-stream");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body.find(settings_.data_dir().string()), std::string::npos) << bad->body;
  expect_still_answering("upload clashes");
}

// A session deleted while one of its files arrives: the upload ends 410 and leaves nothing behind.
TEST_F(HostileClient, SessionDeletedDuringAnUploadIsGone) {
  const auto session = new_session();
  Raw raw(port_);
  raw.send("PUT " + kApi + "/browser-upload-sessions/" + session + "/dataset?relative_path=big.bin HTTP/1.1\r\n" +
           host_ + "Content-Length: 200000\r\nConnection: close\r\n\r\n" + std::string(100000, 'x'));
  // The server is writing the file when the session goes.
  const auto part_exists = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(settings_->BROWSER_UPLOAD_DIR, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->path().extension() == ".part") return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !part_exists(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto deleted = client().Delete(kApi + "/browser-upload-sessions/" + session);
  ASSERT_EQ(deleted->status, 200);
  raw.send(std::string(100000, 'x'));
  const auto answer = raw.receive_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 410")) << answer;
  EXPECT_NE(answer.find("浏览器上传会话不存在或已过期"), std::string::npos) << answer;
  EXPECT_FALSE(fs::exists(settings_->BROWSER_UPLOAD_DIR / session));
  expect_still_answering("deleted session");
}

// A body trickling in far below the minimum rate ends its connection after the grace time instead
// of holding a request thread for as long as the client likes; nothing of it stays on disk.
TEST_F(HostileClient, ABodyTricklingBelowTheMinimumRateIsCutOff) {
  const auto session = new_session();
  Raw raw(port_);
  raw.send("PUT " + kApi + "/browser-upload-sessions/" + session + "/dataset?relative_path=slow.bin HTTP/1.1\r\n" +
           host_ + "Content-Length: 1000000\r\n\r\n");
  bool cut = false;
  for (int second = 0; second < 30 && !cut; ++second) cut = !raw.send("x") || raw.closed_by_server(1000);
  EXPECT_TRUE(cut);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(settings_->BROWSER_UPLOAD_DIR, ec), end; !ec && it != end;
       it.increment(ec))
    EXPECT_FALSE(it->is_regular_file()) << it->path();
  expect_still_answering("trickling body");
}

// A path with a NUL byte would be stored whole and used cut short: refused, naming the field.
TEST_F(HostileClient, PathsWithNulBytesAreRefusedNamingTheField) {
  write_file(settings_.data_dir() / "m.json", testing::manifest_json());
  fs::create_directories(settings_.data_dir() / "ds");
  core::Json body = core::Json::object();
  body["config_path"] = (settings_.data_dir() / "m.json").string() + std::string("\0.enc", 5);
  body["dataset_path"] = (settings_.data_dir() / "ds").string();
  body["use_crypto"] = false;
  const auto created = client().Post(kApi + "/tasks", core::dump_json(body), "application/json");
  EXPECT_EQ(created->status, 422);
  EXPECT_NE(created->body.find(R"("loc": ["body", "config_path"])"), std::string::npos) << created->body;
  const auto preview =
      client().Get(kApi + "/config-preview?path=" + httplib::detail::encode_query_param(
                                                        (settings_.data_dir() / "m.json").string() + std::string("\0x", 2)));
  EXPECT_EQ(preview->status, 422);
  EXPECT_NE(preview->body.find(R"("loc": ["query", "path"])"), std::string::npos) << preview->body;
  const auto list = client().Get(kApi + "/tasks");
  EXPECT_EQ(core::Json::parse(list->body)["total"], 0);
}

// Another program holding the store's write lock: a task creation answers 503 with its reason,
// not 500, and works again once the lock is gone.
TEST_F(HostileClient, ALockedStoreAnswers503) {
  write_file(settings_.data_dir() / "m.json", testing::manifest_json());
  fs::create_directories(settings_.data_dir() / "ds");
  core::Json body = core::Json::object();
  body["config_path"] = (settings_.data_dir() / "m.json").string();
  body["dataset_path"] = (settings_.data_dir() / "ds").string();
  body["use_crypto"] = false;
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(settings_->DATABASE_PATH.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto locked = client().Post(kApi + "/tasks", core::dump_json(body), "application/json");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 503);
  EXPECT_EQ(locked->body, R"({"detail": "task store is busy (database is locked); try again"})");
  EXPECT_EQ(client().Post(kApi + "/tasks", core::dump_json(body), "application/json")->status, 200);
}

}  // namespace
}  // namespace corvane
