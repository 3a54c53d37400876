/*
 * Turns environment lookups into one Settings value. Reader wraps the context's lookup with
 * parsers for text, paths, positive integers, choices and flags; each returns the fallback when
 * the variable is unset and throws SettingsError naming the variable when its value is unusable.
 * read_settings reads in a fixed order because later defaults are built from earlier results:
 * APP_NAME feeds APP_DATA_DIR, which feeds most paths, and DATABASE_PATH feeds the default
 * DATABASE_URL. The processor count scales the worker defaults, and folders are created only when
 * the context asks.
 */
#include "core/settings.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/text_util.h"
#include "corvane/build_config.h"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

// choice() compares the lowercased, trimmed value, so every entry here must be lowercase; its
// error lists them sorted.
const std::vector<std::string> kHwaccelChoices = {"amf",     "auto",  "cuda", "d3d11va",
                                                  "d3d12va", "dxva2", "off",  "qsv"};

class Reader {
 public:
  explicit Reader(const SettingsContext& context) : context_(context) {}

  std::optional<std::string> raw(const std::string& name) const { return context_.env(name); }

  std::string text(const std::string& name, const std::string& fallback) const {
    auto value = raw(name);
    return value ? *value : fallback;
  }

  fs::path path(const std::string& name, const fs::path& fallback) const {
    auto value = raw(name);
    return value ? fs::path(*value) : fallback;
  }

  // A leading '+' and surrounding ASCII whitespace are accepted, so "  +42 " gives 42; "-1",
  // "0.5", "5x", "+", blank, zero and values beyond int64 all throw.
  std::int64_t positive_integer(const std::string& name, std::int64_t fallback) const {
    auto value = raw(name);
    if (!value) return fallback;
    std::string_view digits = trim_ascii(*value);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t parsed = 0;
    const auto* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, parsed);
    // from_chars alone would accept a leading '-', so every remaining character must be a decimal
    // digit.
    const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                           [](char c) { return c >= '0' && c <= '9'; });
    // A value beyond int64 makes from_chars report result_out_of_range, caught by the ec test.
    if (!all_digits || ec != std::errc() || ptr != end || parsed <= 0)
      throw SettingsError(name + " must be a positive integer");
    return parsed;
  }

  // The fallback is normalised and checked too, so it must be in the list; a variable set to blank
  // is not replaced by the fallback and fails.
  std::string choice(const std::string& name, const std::string& fallback,
                     const std::vector<std::string>& allowed) const {
    const std::string value = ascii_lower(trim_ascii(text(name, fallback)));
    if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
      std::vector<std::string> sorted = allowed;
      std::sort(sorted.begin(), sorted.end());
      std::string list;
      for (const auto& item : sorted) list += (list.empty() ? "" : ", ") + item;
      throw SettingsError(name + " must be one of: " + list);
    }
    return value;
  }

  // A set value that is none of the four words reads as false rather than as an error or the
  // fallback: "enabled" gives false even where the fallback is true.
  bool flag(const std::string& name, bool fallback) const {
    auto value = raw(name);
    if (!value) return fallback;
    const std::string v = ascii_lower(trim_ascii(*value));
    return v == "1" || v == "true" || v == "yes" || v == "on";
  }

 private:
  const SettingsContext& context_;
};

// The file a task store URL names: "sqlite:///" followed by the path ("sqlite:////abs/file.db",
// "sqlite:///relative.db", "sqlite:///C:/x.db"). The store is an SQLite file, so any other URL,
// an in-memory database or URL parameters are refused with the setting's name.
fs::path database_file_of(const std::string& url) {
  constexpr std::string_view kPrefix = "sqlite:///";
  if (!url.starts_with("sqlite:"))
    throw SettingsError(
        "DATABASE_URL must be an SQLite URL (sqlite:///PATH); the task store supports no other "
        "database, not " +
        url);
  const std::string path = url.starts_with(kPrefix) ? url.substr(kPrefix.size()) : std::string();
  if (path.empty() || path == ":memory:" || path.find('?') != std::string::npos)
    throw SettingsError("DATABASE_URL must name the task store's file as sqlite:///PATH, not " + url);
  return fs::path(path);
}

std::string forward_slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Creates missing parents too; a failure throws std::filesystem::filesystem_error, which
// read_settings lets propagate.
void make_folder(const fs::path& path) { fs::create_directories(path); }

}  // namespace

SettingsContext process_settings_context() {
  SettingsContext context;
  context.env = platform::process_env;
  context.cpu_count = platform::logical_cpu_count();
  context.resource_dir = platform::executable_dir();
  return context;
}

Settings read_settings(const SettingsContext& context) {
  const Reader r(context);
  // An unknown count of 0 is taken as 2 for every worker formula below.
  const std::int64_t cpu = context.cpu_count == 0 ? 2 : context.cpu_count;
  const fs::path& res = context.resource_dir;
  Settings s;
  s.APP_NAME = r.text("APP_NAME", "corvane");
  // The default data folder depends on APP_NAME, so APP_NAME must be read first.
  s.APP_DATA_DIR = r.path("APP_DATA_DIR", platform::per_user_data_dir(context.env, s.APP_NAME));
  if (context.create_folders) make_folder(s.APP_DATA_DIR);
  s.FRONTEND_DIST_DIR = r.path("FRONTEND_DIST_DIR", res / "web" / "ui" / "dist");
  s.FFMPEG_BIN_DIR = r.path("FFMPEG_BIN_DIR", res / "third_party" / "ffmpeg" / "bin");
  s.MEDIA_PROBE_TIMEOUT_SECONDS = r.positive_integer("MEDIA_PROBE_TIMEOUT_SECONDS", 30);
  s.MEDIA_DECODE_TIMEOUT_SECONDS = r.positive_integer("MEDIA_DECODE_TIMEOUT_SECONDS", 1800);
  s.MEDIA_VIDEO_HWACCEL = r.choice("MEDIA_VIDEO_HWACCEL", "auto", kHwaccelChoices);
  s.MEDIA_HWACCEL_PROBE_TIMEOUT_SECONDS = r.positive_integer("MEDIA_HWACCEL_PROBE_TIMEOUT_SECONDS", 3);
  // Half the processors, clamped to 2..8: 8 processors give 4, 32 give 8.
  s.MEDIA_IMAGE_WORKERS = r.positive_integer("MEDIA_IMAGE_WORKERS",
                                             std::min<std::int64_t>(8, std::max<std::int64_t>(2, cpu / 2)));
  s.MEDIA_IMAGE_PROBE_WORKERS = r.positive_integer(
      "MEDIA_IMAGE_PROBE_WORKERS", std::min<std::int64_t>(12, std::max<std::int64_t>(2, cpu * 3 / 4)));
  s.MEDIA_IMAGE_PROBE_BATCH_SIZE = r.positive_integer("MEDIA_IMAGE_PROBE_BATCH_SIZE", 64);
  s.MEDIA_IMAGE_BATCH_SIZE = r.positive_integer("MEDIA_IMAGE_BATCH_SIZE", 8);
  s.MEDIA_AV_PROBE_WORKERS = r.positive_integer("MEDIA_AV_PROBE_WORKERS", 4);
  // Two decodes at once from two processors on: an FFmpeg decode leaves a processor idle while it
  // starts, reads and ends, so a second one fills those gaps.
  s.MEDIA_AV_WORKERS = r.positive_integer(
      "MEDIA_AV_WORKERS", std::min<std::int64_t>(4, std::max<std::int64_t>(std::min<std::int64_t>(cpu, 2), cpu / 2)));
  s.MEDIA_AUDIO_BATCH_SIZE = r.positive_integer("MEDIA_AUDIO_BATCH_SIZE", 64);
  // One per processor, clamped to 2..12: 1 processor gives 2, 16 give 12.
  s.TEXT_INSPECTION_WORKERS = r.positive_integer("TEXT_INSPECTION_WORKERS",
                                                 std::min<std::int64_t>(12, std::max<std::int64_t>(2, cpu)));
  // Integer three quarters, clamped to 2..12: 4 processors give 3, 8 give 6.
  s.FILE_HASH_WORKERS = r.positive_integer(
      "FILE_HASH_WORKERS", std::min<std::int64_t>(12, std::max<std::int64_t>(2, cpu * 3 / 4)));
  s.FILE_HASH_BATCH_SIZE = r.positive_integer("FILE_HASH_BATCH_SIZE", 32);
  s.CHECK_CACHE = r.flag("CHECK_CACHE", true);
  // 536870912 bytes is 512 MiB.
  s.CHECK_CACHE_MAX_BYTES = r.positive_integer("CHECK_CACHE_MAX_BYTES", 536870912LL);
  s.TASK_PROGRESS_MIN_INTERVAL_MS = r.positive_integer("TASK_PROGRESS_MIN_INTERVAL_MS", 250);
  s.BROWSER_UPLOAD_DIR = r.path("BROWSER_UPLOAD_DIR", s.APP_DATA_DIR / "browser_uploads");
  s.BROWSER_UPLOAD_SESSION_TTL_SECONDS = r.positive_integer("BROWSER_UPLOAD_SESSION_TTL_SECONDS", 86400);
  // 21474836480 bytes is 20 GiB per file; the total below, 107374182400, is 100 GiB.
  s.BROWSER_UPLOAD_MAX_FILE_BYTES = r.positive_integer("BROWSER_UPLOAD_MAX_FILE_BYTES", 21474836480LL);
  s.BROWSER_UPLOAD_MAX_TOTAL_BYTES = r.positive_integer("BROWSER_UPLOAD_MAX_TOTAL_BYTES", 107374182400LL);
  s.BROWSER_UPLOAD_MAX_FILES = r.positive_integer("BROWSER_UPLOAD_MAX_FILES", 100000);
  s.SM4_KEY = r.text("SM4_KEY", build::kSm4KeyDefault);
  s.SM4_IV_HEX = r.text("SM4_IV_HEX", build::kSm4IvHexDefault);
  s.USE_CRYPTO_FLOW_DEFAULT = r.flag("USE_CRYPTO_FLOW_DEFAULT", false);
  // DATABASE_PATH is read only to build the default URL; the final path is always parsed back out
  // of DATABASE_URL, so a set URL overrides a set path.
  s.DATABASE_PATH = r.path("DATABASE_PATH", s.APP_DATA_DIR / "checker.db");
  s.DATABASE_URL = r.text("DATABASE_URL", "sqlite:///" + forward_slashes(s.DATABASE_PATH.string()));
  s.DATABASE_PATH = database_file_of(s.DATABASE_URL);
  s.QUEUE_DB_PATH = r.path("QUEUE_DB_PATH", s.APP_DATA_DIR / "queue.db");
  s.OUTPUT_DIR = r.path("OUTPUT_DIR", s.APP_DATA_DIR / "output");
  s.LOG_DIR = r.path("LOG_DIR", s.APP_DATA_DIR / "logs");
  s.APP_LOG_FILE = r.path("APP_LOG_FILE", s.LOG_DIR / "app.log");
  // These are created only once every value has parsed, so a bad setting stops before they exist;
  // APP_DATA_DIR was already made above.
  if (context.create_folders) {
    make_folder(s.OUTPUT_DIR);
    make_folder(s.LOG_DIR);
    make_folder(s.BROWSER_UPLOAD_DIR);
  }
  return s;
}

}  // namespace corvane::core
