// In-process image checking against the djpeg yardstick: writes N noisy 1024 × 768 JPEGs into a
// fresh folder, reads them once to warm the cache, then times check_image_integrity over all of
// them on T threads and `find DIR -type f -print0 | xargs -0 -P2 -n1 djpeg -outfile /dev/null`
// over the same files. Then decodes one 80-megapixel JPEG in a fresh child process and prints its
// peak resident memory.
//
// Usage: image_decode_bench [--files N] [--threads T] [--dir PATH] [--skip-large]
//        image_decode_bench --peak-rss FILE   (the child: check FILE, print the peak RSS in KiB)
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>  // before jpeglib.h, which needs FILE and size_t
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "media/image_codec.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_jpeg(const fs::path& path, int width, int height, int components, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<JSAMPLE> row(std::size_t(width) * std::size_t(components));
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    std::perror(path.c_str());
    std::exit(2);
  }
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = components;
  cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < row.size(); ++x) row[x] = JSAMPLE((x / 4 + std::size_t(y) + random() % 32) & 0xFF);
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(file);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int peak_rss_child(const char* file) {
  const auto outcome = corvane::media::check_image_integrity(file);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld %s\n", usage.ru_maxrss, outcome.status == corvane::media::IntegrityStatus::NORMAL ? "normal" : "not-normal");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 2000;
  int threads = 2;
  fs::path dir = fs::temp_directory_path() / ("image_decode_bench." + std::to_string(getpid()));
  bool large = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--peak-rss" && i + 1 < argc) return peak_rss_child(argv[i + 1]);
    if (arg == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    else if (arg == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
    else if (arg == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (arg == "--skip-large") large = false;
    else {
      std::fprintf(stderr, "usage: image_decode_bench [--files N] [--threads T] [--dir PATH] [--skip-large]\n");
      return 2;
    }
  }
  const fs::path jpegs = dir / "jpegs";
  fs::create_directories(jpegs);
  std::vector<fs::path> paths;
  for (int i = 0; i < files; ++i) {
    paths.push_back(jpegs / ("img" + std::to_string(i) + ".jpg"));
    if (!fs::exists(paths.back())) write_jpeg(paths.back(), 1024, 768, 3, std::uint32_t(i));
  }
  for (const auto& p : paths) {  // warm the cache
    std::ifstream in(p, std::ios::binary);
    std::vector<char> sink(1 << 16);
    while (in.read(sink.data(), std::streamsize(sink.size()))) {
    }
  }

  std::atomic<std::size_t> next{0};
  std::atomic<int> bad{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < paths.size();) {
        if (corvane::media::check_image_integrity(paths[i]).status != corvane::media::IntegrityStatus::NORMAL) ++bad;
      }
    });
  }
  for (auto& t : pool) t.join();
  const double ours = seconds_since(start);

  start = Clock::now();
  const std::string loop = "find '" + jpegs.string() + "' -type f -print0 | xargs -0 -P2 -n1 djpeg -outfile /dev/null";
  const int rc = std::system(loop.c_str());
  const double yardstick = seconds_since(start);
  std::printf("files=%d threads=%d check_image_integrity=%.2fs (not normal: %d) djpeg_loop=%.2fs (rc %d) ratio=%.3f\n",
              files, threads, ours, bad.load(), yardstick, rc, ours / yardstick);

  if (large) {
    const fs::path big = dir / "large_80mp.jpg";
    if (!fs::exists(big)) write_jpeg(big, 10000, 8000, 3, 1);
    const std::string child = "'" + fs::read_symlink("/proc/self/exe").string() + "' --peak-rss '" + big.string() + "'";
    std::fflush(stdout);
    FILE* pipe = popen(child.c_str(), "r");
    char line[128] = {};
    if (pipe && std::fgets(line, sizeof line, pipe)) {
      long kib = 0;
      char verdict[32] = {};
      std::sscanf(line, "%ld %31s", &kib, verdict);
      std::printf("80 MP (10000 x 8000 RGB) JPEG: %s, peak RSS %.1f MiB\n", verdict, double(kib) / 1024.0);
    }
    if (pipe) pclose(pipe);
  }
  return 0;
}
