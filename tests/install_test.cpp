// `cmake --install` as a packager or a user runs it: the program lands under PREFIX/lib/corvane
// with its crypto library, window module, FFmpeg links and web UI beside it, PREFIX/bin/corvane
// starts it, and the menu finds its desktop entry and icon. The installed program serves its UI
// from where it lies.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/serve_process.h"
#include "support/test_support.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(Install, PutsTheProgramItsFilesAndItsMenuEntryInPlace) {
  const fs::path build_dir = fs::path(CORVANE_BINARY).parent_path();
  TempDir prefix;
  const auto installed = testing::run_program({"cmake", "--install", build_dir.string(), "--prefix", prefix.path().string()});
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  const auto bin = prefix / "bin" / "corvane";
  const auto version = testing::run_program({bin.string(), "--version"});
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out.rfind("corvane ", 0), 0u) << version.out;

  const auto entry = testing::read_file(prefix / "share" / "applications" / "corvane.desktop");
  for (const char* line : {"[Desktop Entry]\n", "\nType=Application\n", "\nExec=corvane\n", "\nIcon=corvane\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" / "corvane.svg"));
  // The window's module lies beside the program, where it looks for it.
  EXPECT_TRUE(fs::is_regular_file(prefix / "lib" / "corvane" / "libcorvane_gtk.so"));
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    const auto link = prefix / "lib" / "corvane" / "third_party" / "ffmpeg" / "bin" / tool;
    EXPECT_TRUE(fs::is_symlink(link)) << link;
  }

  // The installed program, started through its link, finds the UI installed beside it.
  if (!fs::exists(build_dir / "web" / "ui" / "dist" / "index.html")) GTEST_SKIP() << "the web UI is not built";
  TempDir data;
  const int port = testing::free_loopback_port();
  core::ProcessCommand command;
  command.argv = {bin.string(), "serve", "--port", std::to_string(port)};
  auto env = core::current_environment();
  env["APP_DATA_DIR"] = data.path().string();
  command.environment = env;
  command.stderr_mode = core::OutputMode::DISCARD;
  core::ChildProcess serve(command);
  EXPECT_EQ(serve.read_line(std::chrono::seconds(30)), "Corvane is serving at http://127.0.0.1:" + std::to_string(port));
  const auto page = testing::raw_exchange(
      port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("<div id=\"app\""), std::string::npos) << page.substr(0, 400);
  const auto outcome = serve.terminate(std::chrono::seconds(10));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 0);
}

}  // namespace
}  // namespace corvane
