/*
 * Drives a live UploadServer to check how the upload routes treat session ids, manifest names and
 * dataset relative paths. The first test makes one session and adds two links: one inside its
 * dataset area that points to a temporary folder outside it, and one session folder that is itself
 * a link. It then sends a table of requests, each with the status and refusal text it expects.
 * Afterwards it checks that no refusal wrote anything: the outside folder is empty, there is no
 * config folder and no part file is left. The second test uploads files whose names take 255 and
 * 253 bytes and checks that both are stored and counted.
 */
#include "api/upload_paths.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/upload_server.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::upload_test_names;

TEST(UploadSessions, RefusesBadSessionsNamesAndPathsWithTheirTexts) {
  UploadServer server;
  const auto id = server.new_session();
  // Session ids are 32 lowercase hex characters. The cases below depend on that shape: 32 'A', 31
  // 'a' and 32 'g' are all malformed ids.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // A link inside the dataset area that leads out of the session.
  testing::TempDir outside;
  fs::create_directories(server.session_dir(id) / "dataset");
  fs::create_directory_symlink(outside.path(), server.session_dir(id) / "dataset" / "out");
  // A session folder that is itself a link is no session.
  const auto linked = std::string(32, 'c');
  // The name is a well-formed id (32 'c'). It is refused because its folder is a link, so it gets
  // the missing-session text rather than the invalid one.
  fs::create_directory_symlink(server.session_dir(id), server.session_dir(linked));

  const std::string invalid = "无效的浏览器上传会话";
  const std::string missing = "浏览器上传会话不存在或已过期";
  const std::string bad_name = "配置文件必须是普通的 .enc 文件名";
  const std::string bad_path = "无效的数据集相对路径";
  struct Case {
    std::string method;
    std::string url;
    int status;
    // An empty detail means the test only checks that the body's "detail" is a JSON array.
    std::string detail;  // "" for a 422 list
  };
  const auto file = [&](const std::string& session, const std::string& path) {
    return UploadServer::file_url(session, path);
  };
  const auto config = [&](const std::string& name) {
    return kUploads + "/" + id + "/config?filename=" + httplib::detail::encode_query_param(name);
  };
  // A malformed id gets the invalid text, and a well-formed id without a real folder gets the
  // missing text. An id carrying "/../" matches no route, so the answer is the server's plain 404.
  // Names are refused for either separator, a suffix other than .enc, a bare ".enc" or an empty
  // name. Paths are refused when they climb out with either separator, are absolute or carry a
  // drive letter, reduce to nothing, or hold a NUL byte. The last three requests lack the required
  // query value or name an unknown area.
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
  // Every case gets its own client. A PUT sends the 3-byte body "abc"; a DELETE or GET sends none.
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
  // These checks show that no refused request left anything behind.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(server.session_dir(id) / "config"));
  EXPECT_TRUE(part_files(server.session_dir(id)).empty());
}

TEST(UploadSessions, FilesWithTheLongestNamesUpload) {
  UploadServer server;
  const auto id = server.new_session();
  std::string chinese = "a";  // 253 bytes, mostly 3-byte characters
  // The name is 1 + 84 × 3 = 253 bytes. The 'n' name is exactly 255 bytes, the usual limit for one
  // name on Linux file systems.
  for (int i = 0; i < 84; ++i) chinese += "数";
  for (const auto& name : {std::string(255, 'n'), chinese}) {
    const auto res = server.put_file(id, "long/" + name, "abc");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(read_file(server.session_dir(id) / "dataset" / "long" / name), "abc");
  }
  const auto listed = server.client().Get(kUploads + "/" + id + "/dataset");
  ASSERT_TRUE(listed);
  // Both files sit under "long/", so file_count counts the files of subfolders too.
  EXPECT_EQ(core::Json::parse(listed->body)["file_count"], 2) << listed->body;
}

}  // namespace
}  // namespace corvane::api
