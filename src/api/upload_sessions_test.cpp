/*
 * Tests the upload registry three ways: through an HTTP test server's upload routes, directly on
 * two registries over separate folders, and through a spawned serve process whose start-up sweep
 * and stop sequence are checked. Folder ages are set by hand with age(), because expiry compares a
 * session folder's modification time with the configured time-to-live. Each test builds its own
 * temporary folders, so none depends on another.
 */
#include "api/upload_sessions.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/serve_process.h"
#include "support/test_support.h"
#include "support/upload_server.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing::upload_test_names;

// Traces the dataset root rule in dataset_upload_path: "photos/a.jpg" and "photos/sub/b.jpg" share
// the first folder "photos", so the answer is area/photos with 2 files.
TEST(UploadSessions, DatasetRootAreaResetAndSessionDeletion) {
  UploadServer server;
  const auto id = server.new_session();
  const auto area = server.session_dir(id) / "dataset";
  const auto dataset = [&] { return server.client().Get(kUploads + "/" + id + "/dataset"); };
  EXPECT_EQ(detail_of(dataset()), "上传的数据集为空");

  ASSERT_EQ(server.put_file(id, "photos/a.jpg", "a")->status, 200);
  ASSERT_EQ(server.put_file(id, "photos/sub/b.jpg", "b")->status, 200);
  auto res = dataset();
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, R"({"ok": true, "path": ")" + (area / "photos").string() +
                           R"(", "name": "photos", "file_count": 2})");
  // A second first folder ("other") breaks the shared root, so the path falls back to the area
  // itself.
  ASSERT_EQ(server.put_file(id, "other/c.jpg", "c")->status, 200);
  EXPECT_EQ(core::Json::parse(dataset()->body)["path"], area.string());
  // A file lying directly in the area also clears the root; the name becomes the area's own,
  // "dataset", and all 4 files count.
  ASSERT_EQ(server.put_file(id, "loose.txt", "d")->status, 200);
  res = dataset();
  EXPECT_EQ(core::Json::parse(res->body)["name"], "dataset");
  EXPECT_EQ(core::Json::parse(res->body)["file_count"], 4);

  // Resetting the dataset area moves the old folder away and makes a new one, so the area still
  // exists but is empty and the listing refuses it again.
  EXPECT_EQ(server.client().Delete(kUploads + "/" + id + "/dataset")->body, R"({"ok": true})");
  EXPECT_TRUE(fs::is_directory(area));
  EXPECT_TRUE(fs::is_empty(area));
  EXPECT_EQ(detail_of(dataset()), "上传的数据集为空");

  // After deletion the session folder is gone, so a second deletion is refused with the
  // missing-session text.
  EXPECT_EQ(server.client().Delete(kUploads + "/" + id)->body, R"({"ok": true})");
  EXPECT_FALSE(fs::exists(server.session_dir(id)));
  EXPECT_EQ(detail_of(server.client().Delete(kUploads + "/" + id)), "浏览器上传会话不存在或已过期");
}

// Sets the folder's modification time back by `by`; cleanup_expired_sessions compares that time
// with the time-to-live.
void age(const fs::path& dir, std::chrono::seconds by) {
  fs::last_write_time(dir, fs::file_time_type::clock::now() - by);
}

TEST(UploadSessions, ExpiredSessionsAreSweptWhenASessionIsCreated) {
  // With a 60-second time-to-live, every folder aged by 120s counts as expired unless something
  // renews or holds it.
  UploadServer server(Overrides{{"BROWSER_UPLOAD_SESSION_TTL_SECONDS", "60"}});
  const auto expired = server.new_session();
  const auto renewed = server.new_session();
  const auto fresh = server.new_session();
  const auto writing = server.new_session();
  write_file(server.session_dir(expired) / "dataset" / "a.txt", "a");
  // An upload still arriving keeps its session, however old the folder looks.
  HeldUpload slow(server, writing, "slow.bin");
  // Waiting until the upload has started makes sure its ticket is counted, so the sweep's `uploads
  // > 0` check keeps this session despite its age.
  ASSERT_TRUE(slow.started());
  age(server.session_dir(writing), 120s);
  age(server.session_dir(expired), 120s);
  age(server.session_dir(renewed), 120s);
  // write_upload touches the session folder when it succeeds, undoing the aging just applied.
  ASSERT_EQ(server.put_file(renewed, "a.txt", "a")->status, 200);  // a write renews the session
  const auto root = server.session_dir(expired).parent_path();
  testing::TempDir elsewhere;
  age(elsewhere.path(), 120s);
  fs::create_directory_symlink(elsewhere.path(), root / std::string(32, 'f'));  // a link is never removed
  // A folder whose name is not a session id is skipped by the sweep, however old it is.
  fs::create_directory(root / "not-a-session");
  age(root / "not-a-session", 120s);

  // Creating a session runs cleanup_expired_sessions first, and that sweep is what this test
  // observes.
  server.new_session();
  EXPECT_FALSE(fs::exists(server.session_dir(expired)));
  EXPECT_EQ(detail_of(server.put_file(expired, "b.txt", "b")), "浏览器上传会话不存在或已过期");
  EXPECT_TRUE(fs::exists(server.session_dir(renewed) / "dataset" / "a.txt"));
  EXPECT_TRUE(fs::exists(server.session_dir(fresh)));
  EXPECT_TRUE(fs::exists(elsewhere.path()));
  EXPECT_TRUE(fs::is_symlink(root / std::string(32, 'f')));
  EXPECT_TRUE(fs::exists(root / "not-a-session"));
  // The held upload, left alone by the sweep, still completes and places all its bytes.
  const auto res = slow.finish();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(read_file(server.session_dir(writing) / "dataset" / "slow.bin"), "12345678");
}

// Two registries over two upload folders, as two served applications hold them: each knows only
// its own sessions, sweeps only its own folder and holds a dataset to its own limits.
TEST(UploadRegistry, EachRegistryServesOnlyItsOwnFolderWithItsOwnLimits) {
  testing::TempDir a_dir;
  testing::TempDir b_dir;
  // Registry a allows one dataset file and a 60-second time-to-live; registry b allows five and an
  // hour.
  const auto config = [](const fs::path& dir, std::int64_t ttl, std::int64_t max_files) {
    UploadConfig c;
    c.upload_dir = dir / "uploads";
    c.session_ttl_seconds = ttl;
    c.max_file_bytes = 100;
    c.max_total_bytes = 100;
    c.max_files = max_files;
    c.data_dir = dir;
    return c;
  };
  UploadRegistry a(config(a_dir.path(), 60, 1));
  UploadRegistry b(config(b_dir.path(), 3600, 5));
  const auto a_id = a.create_upload_session();
  const auto b_id = b.create_upload_session();
  ASSERT_TRUE(fs::is_directory(a.root() / a_id));
  ASSERT_TRUE(fs::is_directory(b.root() / b_id));
  // root() answers the upload folder in its resolved form, so comparisons use the canonical path.
  EXPECT_EQ(a.root().string(), fs::weakly_canonical(a_dir.path() / "uploads").string());

  const auto refusal = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const BrowserUploadError& e) {
      return std::to_string(e.status()) + " " + e.what();
    }
    return "accepted";
  };
  // A's session folder lies under a's root, not b's, so b refuses it as a missing session with
  // status 400.
  EXPECT_EQ(refusal([&] { b.dataset_upload_target(a_id, "x.txt"); }), std::string("400 ") + kMissingSessionText);
  EXPECT_EQ(refusal([&] { b.delete_upload_session(a_id); }), std::string("400 ") + kMissingSessionText);
  EXPECT_EQ(a.dataset_upload_target(a_id, "d/x.txt").string(), (a.root() / a_id / "dataset" / "d" / "x.txt").string());
  ASSERT_TRUE(a.upload_session_holding(a.root() / a_id / "dataset"));
  EXPECT_EQ(a.upload_session_holding(a.root() / a_id / "dataset")->id, a_id);
  EXPECT_FALSE(b.upload_session_holding(a.root() / a_id / "dataset"));

  // Two files in each session: too many for a, not for b.
  for (const auto& [registry, id] : {std::pair{&a, a_id}, std::pair{&b, b_id}}) {
    write_file(registry->root() / id / "dataset" / "set" / "1.txt", "1");
    write_file(registry->root() / id / "dataset" / "set" / "2.txt", "2");
  }
  // check_dataset_limits refuses two files against a's limit of one with status 413.
  EXPECT_EQ(refusal([&] { a.dataset_upload_path(a_id); }), "413 数据集文件数不能超过 1");
  const auto [b_dataset, b_count] = b.dataset_upload_path(b_id);
  // Both files lie in "set", so that shared first folder is b's dataset root.
  EXPECT_EQ(b_dataset.string(), (b.root() / b_id / "dataset" / "set").string());
  EXPECT_EQ(b_count, 2);

  // Both sessions two minutes old: only a's time-to-live has passed, and a sweeps only its folder.
  age(a.root() / a_id, 120s);
  age(b.root() / b_id, 120s);
  // 120 seconds exceeds a's 60-second time-to-live but not b's hour, so b removes nothing.
  EXPECT_EQ(b.cleanup_expired_sessions(), 0);
  EXPECT_EQ(a.cleanup_expired_sessions(), 1);
  EXPECT_FALSE(fs::exists(a.root() / a_id));
  EXPECT_TRUE(fs::exists(b.root() / b_id / "dataset" / "set" / "2.txt"));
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
  // Two hours exceeds the 3600-second time-to-live given below; the "kept" folder is fresh and
  // survives.
  age(expired, 2h);

  const int port = testing::free_loopback_port();
  testing::ServeProcess serve(data.path(), port, {{"BROWSER_UPLOAD_SESSION_TTL_SECONDS", "3600"}}, true);
  // The serving line appears only after start-up, so by then the sweeps have run and the checks
  // below are meaningful.
  ASSERT_EQ(serve.line(), "Corvane is serving at http://127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_TRUE(fs::exists(kept / "dataset" / "y.txt"));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(fs::exists(moved_away));

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // POSIX_SPAWN_SETPGROUP together with setpgroup(serve.pid()) places the spawned process in the
  // program's process group rather than the test's.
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
  // The child is waited for on another thread so that the wait can be bounded; a child still alive
  // after 10 seconds is killed and the test fails.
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
  // The child must have died from SIGTERM, which shows the program's stop sequence signalled its
  // whole group.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace corvane::api
