// Emptying an upload area while files are being uploaded into it, over real HTTP on loopback:
// no request fails with 500, an upload the reset overtook answers 410 with its reason, and what
// the area holds afterwards is exactly what was uploaded after the last reset.

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/api_server.h"
#include "support/held_upload.h"
#include "support/test_support.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kUploads = "/api/v1/checkers/browser-upload-sessions";
const std::string kAreaCleared = "上传区域已被清空，本次上传已作废";

std::string file_url(const std::string& session, const std::string& relative_path) {
  return kUploads + "/" + session + "/dataset?relative_path=" + httplib::detail::encode_query_param(relative_path);
}

std::string detail_of(const httplib::Result& res) {
  if (!res) return "<no answer>";
  const auto body = core::Json::parse(res->body, nullptr, false);
  return body.is_object() && body.contains("detail") && body["detail"].is_string()
             ? body["detail"].get<std::string>()
             : "<no detail: " + res->body + ">";
}

// The bytes of file `name`, `size` long and different from file to file.
std::string content_of(const std::string& name, std::size_t size) {
  std::string body(size, '\0');
  std::uint64_t state = std::hash<std::string>{}(name) | 1;
  for (auto& byte : body) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<char>(state >> 56);
  }
  return body;
}

// Every file and folder below `dir`, as paths relative to it.
std::set<std::string> entries_below(const fs::path& dir) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    found.insert(entry.path().lexically_relative(dir).generic_string());
  return found;
}

// How many temporary ".part" files lie below `dir`.
int part_file_count(const fs::path& dir) { return static_cast<int>(testing::part_files(dir).size()); }

// An upload held in flight that has begun once its temporary file exists below `area`.
std::unique_ptr<testing::HeldUpload> held_upload(int port, const std::string& url, const fs::path& area) {
  const int before = part_file_count(area);
  return std::make_unique<testing::HeldUpload>(port, url, [area, before] { return part_file_count(area) > before; });
}

TEST(UploadRace, ResetsRacingUploadsLeaveExactlyTheFilesUploadedAfterTheLastReset) {
  constexpr std::int64_t kTotalLimit = 8 << 20;
  testing::ApiServer server({{"BROWSER_UPLOAD_MAX_TOTAL_BYTES", std::to_string(kTotalLimit)}});
  const auto session =
      core::Json::parse(server.client().Post(kUploads)->body)["session_id"].get<std::string>();
  const auto upload_root = fs::weakly_canonical(server.settings()->BROWSER_UPLOAD_DIR);
  const auto session_dir = upload_root / session;
  const auto area = session_dir / "dataset";
  const auto dataset_reset = kUploads + "/" + session + "/dataset";
  const auto config_reset = kUploads + "/" + session + "/config";

  // Uploaders share folders (so that folders are made while resets take them away) and send
  // bodies both small enough to arrive with the request's head and large enough to stream.
  constexpr int kUploaders = 6;
  constexpr int kUploadsEach = 40;
  std::mutex answers_mutex;
  std::map<int, int> upload_statuses;
  std::vector<std::string> unexpected;  // answers other than 200 and 410 with its reason
  std::atomic<int> uploaders_left{kUploaders};
  std::vector<std::thread> uploaders;
  for (int t = 0; t < kUploaders; ++t) {
    uploaders.emplace_back([&, t] {
      httplib::Client client(kHost, server.port());
      client.set_keep_alive(t % 2 == 0);
      for (int i = 0; i < kUploadsEach; ++i) {
        const auto name = "d" + std::to_string(t % 3) + "/s" + std::to_string(i % 4) + "/f" + std::to_string(t) +
                          "_" + std::to_string(i) + ".bin";
        const std::size_t size = i % 5 == 0 ? 300000 : 1 + static_cast<std::size_t>((t * 7919 + i * 104729) % 40000);
        const auto res = client.Put(file_url(session, name), content_of(name, size), "application/octet-stream");
        std::lock_guard lock(answers_mutex);
        const int status = res ? res->status : -1;
        ++upload_statuses[status];
        if (status != 200 && !(status == 410 && detail_of(res) == kAreaCleared))
          unexpected.push_back("PUT " + name + ": " + std::to_string(status) + " " + detail_of(res));
      }
      --uploaders_left;
    });
  }
  int resets = 0;
  {
    httplib::Client client(kHost, server.port());
    client.set_keep_alive(true);
    while (uploaders_left > 0) {
      const auto& url = resets % 5 == 4 ? config_reset : dataset_reset;
      const auto res = client.Delete(url);
      ++resets;
      std::lock_guard lock(answers_mutex);
      if (!res || res->status != 200)
        unexpected.push_back("DELETE " + url + ": " + (res ? std::to_string(res->status) : "-1") + " " +
                             detail_of(res));
      std::this_thread::sleep_for(2ms);
    }
  }
  for (auto& uploader : uploaders) uploader.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " unexpected answers, first: " << unexpected.front();
  std::cout << resets << " resets; upload answers:";
  for (const auto& [status, count] : upload_statuses) std::cout << " " << status << "×" << count;
  std::cout << "\n";
  EXPECT_EQ(part_file_count(session_dir), 0);

  // Uploads begun before the last reset, one of them to a path uploaded again after it, and one
  // into the config area, which is emptied too.
  std::vector<std::unique_ptr<testing::HeldUpload>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(held_upload(server.port(), file_url(session, "late/h" + std::to_string(i) + ".bin"),
                                                area));
    ASSERT_TRUE(held.back()->begun()) << i;
  }
  const auto held_config =
      held_upload(server.port(), kUploads + "/" + session + "/config?filename=m.enc", session_dir / "config");
  ASSERT_TRUE(held_config->begun());

  ASSERT_EQ(server.client().Delete(dataset_reset)->status, 200);
  ASSERT_EQ(server.client().Delete(config_reset)->status, 200);
  std::map<std::string, std::string> uploaded_after;  // relative path -> content
  std::int64_t after_bytes = 0;
  for (int i = 0; i < 12; ++i) {
    const auto name = i == 0 ? std::string("late/h0.bin") : "d" + std::to_string(i % 3) + "/new" + std::to_string(i) + ".bin";
    const auto body = content_of("after " + name, 100 + static_cast<std::size_t>(i) * 997);
    const auto res = server.client().Put(file_url(session, name), body, "application/octet-stream");
    ASSERT_TRUE(res) << name;
    ASSERT_EQ(res->status, 200) << name << " " << res->body;
    uploaded_after[name] = body;
    after_bytes += static_cast<std::int64_t>(body.size());
  }
  for (auto& upload : held) {
    const auto res = upload->finish();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 410) << res->body;
    EXPECT_EQ(detail_of(res), kAreaCleared);
  }
  const auto config_res = held_config->finish();
  ASSERT_TRUE(config_res);
  EXPECT_EQ(config_res->status, 410) << config_res->body;
  EXPECT_EQ(detail_of(config_res), kAreaCleared);

  // The area holds exactly the files uploaded after the reset, with their folders and nothing else.
  std::set<std::string> expected;
  for (const auto& [name, body] : uploaded_after) {
    expected.insert(name);
    for (auto folder = fs::path(name).parent_path(); !folder.empty(); folder = folder.parent_path())
      expected.insert(folder.generic_string());
    EXPECT_EQ(testing::read_file(area / name), body) << name;
  }
  EXPECT_EQ(entries_below(area), expected);
  EXPECT_TRUE(fs::is_empty(session_dir / "config"));
  for (const auto& entry : fs::directory_iterator(upload_root))
    EXPECT_EQ(entry.path().filename().string().find(".removing"), std::string::npos) << entry.path();
  const auto dataset = server.client().Get(kUploads + "/" + session + "/dataset");
  ASSERT_TRUE(dataset);
  EXPECT_EQ(core::Json::parse(dataset->body)["file_count"], uploaded_after.size()) << dataset->body;

  // The session's total counts those files alone: the rest of the limit fits to the byte.
  const auto filler = server.client().Put(file_url(session, "filler.bin"),
                                          std::string(static_cast<std::size_t>(kTotalLimit - after_bytes), 'f'),
                                          "application/octet-stream");
  ASSERT_TRUE(filler);
  EXPECT_EQ(filler->status, 200) << filler->body;
  EXPECT_EQ(detail_of(server.client().Put(file_url(session, "one.bin"), "1", "application/octet-stream")),
            "数据集总大小不能超过 " + std::to_string(kTotalLimit) + " 字节");
}

}  // namespace
}  // namespace corvane::api
