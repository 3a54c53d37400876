// Memory of our own image readers, measured in a child process with a limited address space: it
// stays bounded whatever a header claims.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "media/image_codec.h"
#include "media/integrity.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using testing::append_dib_header;
using testing::Bytes;
using testing::put_le;
using testing::TempDir;

// Runs `work` in a child process whose address space is limited to what this one uses plus
// `extra_mib` (so a decoder that allocates from a header fails instead of exhausting the machine);
// answers its exit code and how far its resident memory rose above where it started.
struct ChildRun {
  int exit_code = -1;
  long extra_peak_mib = -1;
  double seconds = 0;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

ChildRun run_in_child(const std::function<int()>& work, long extra_mib) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_ends[0]);
    const rlim_t limit = rlim_t(status_kib("VmSize") * 1024 + extra_mib * 1024 * 1024);
    const rlimit as{limit, limit};
    setrlimit(RLIMIT_AS, &as);
    const long before = status_kib("VmRSS");
    int code = 99;
    try {
      code = work();
    } catch (...) {
    }
    const long extra = (status_kib("VmHWM") - before) / 1024;
    if (write(pipe_ends[1], &extra, sizeof extra) != sizeof extra) code = 98;
    _exit(code);
  }
  close(pipe_ends[1]);
  ChildRun run;
  if (read(pipe_ends[0], &run.extra_peak_mib, sizeof run.extra_peak_mib) != sizeof run.extra_peak_mib) {
    run.extra_peak_mib = -1;
  }
  close(pipe_ends[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

// One image row of hundreds of megabytes (and files that claim one): refused, found cut, or read
// through, all within a few megabytes.
TEST(OwnImageFormatLimits, OneHugeRowNeedsNoHugeBuffer) {
  struct Case {
    std::string name;
    Bytes header;
    std::uint64_t full_size;  // extended (sparse) to this size; 0: the header alone
    IntegrityStatus status;
    std::string code;
  };
  const std::uint32_t wide = 89'000'000;  // just under the pixel limit in one row
  Bytes bmp = {'B', 'M'};
  put_le(bmp, 0, 4);
  put_le(bmp, 0, 4);
  put_le(bmp, 14 + 40, 4);
  append_dib_header(bmp, wide, 1, 32);
  Bytes too_wide_bmp = {'B', 'M'};
  put_le(too_wide_bmp, 0, 12);
  too_wide_bmp[10] = 14 + 40;
  append_dib_header(too_wide_bmp, 100'000'000, 1, 32);
  const std::string pgm_text = "P5\n" + std::to_string(wide) + " 1\n255\n";
  const Bytes pgm(pgm_text.begin(), pgm_text.end());
  Bytes ico = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0};
  put_le(ico, 40 + 4ull * wide + (wide + 31) / 32 * 4, 4);
  put_le(ico, 22, 4);
  append_dib_header(ico, wide, 2, 32);
  Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x55, 0x05, 32, 8};  // 65535 × 1365
  // A PSB of 56 channels of 300000 × 290 whose row byte counts say nothing is there.
  Bytes psb = {'8', 'B', 'P', 'S',  0,    2, 0,    0,    0,    0, 0, 0, 0,
               56,  0,   0,   0x01, 0x22, 0, 0x04, 0x93, 0xE0, 0, 8, 0, 3};
  psb.resize(psb.size() + 4 + 4 + 8, 0);
  psb.insert(psb.end(), {0, 1});
  const Case cases[] = {
      {"cut.bmp", bmp, 0, IntegrityStatus::CORRUPTED, "image_decode_failed"},
      {"full.bmp", bmp, 14 + 40 + 4ull * wide, IntegrityStatus::NORMAL, ""},
      {"too-wide.bmp", too_wide_bmp, 0, IntegrityStatus::UNKNOWN, "image_resource_limit"},
      {"cut.pgm", pgm, 0, IntegrityStatus::CORRUPTED, "image_decode_failed"},
      {"full.pgm", pgm, pgm.size() + wide, IntegrityStatus::NORMAL, ""},
      {"full.ico", ico, 22 + 40 + 4ull * wide + (wide + 31) / 32 * 4, IntegrityStatus::NORMAL, ""},
      {"cut.tga", tga, 4096, IntegrityStatus::CORRUPTED, "image_decode_failed"},
      {"full.tga", tga, 18 + 4ull * 65535 * 1365, IntegrityStatus::NORMAL, ""},
      {"empty-rows.psb", psb, psb.size() + 4ull * 56 * 290 + 4096, IntegrityStatus::CORRUPTED,
       "image_decode_failed"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    testing::write_bytes(file, c.header);
    if (c.full_size > 0) fs::resize_file(file, c.full_size);
    const ChildRun run = run_in_child(
        [&] {
          const IntegrityOutcome outcome = check_image_integrity(file);
          if (outcome.status != c.status || outcome.code.value_or("") != c.code) {
            std::fprintf(stderr, "%s: %s %s\n", c.name.c_str(), outcome.code.value_or("normal").c_str(),
                         outcome.detail.value_or("").c_str());
            return 1;
          }
          return 0;
        },
        1024);
    EXPECT_EQ(run.exit_code, 0) << c.name;
    EXPECT_GE(run.extra_peak_mib, 0) << c.name;
    EXPECT_LT(run.extra_peak_mib, 32) << c.name;
    EXPECT_LT(run.seconds, 60) << c.name;
    std::printf("%-15s %6.2f s, peak %ld MiB above the parent\n", c.name.c_str(), run.seconds,
                run.extra_peak_mib);
    fs::remove(file);
  }
}

}  // namespace
}  // namespace corvane::media
