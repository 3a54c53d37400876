// corvane cache stats [--json] | clear: what the check cache holds, or an empty cache.
#include <iostream>
#include <memory>
#include <system_error>

#include "cli/commands.h"
#include "core/json_writer.h"
#include "store/check_cache.h"

namespace corvane::cli {
namespace {

namespace fs = std::filesystem;

// Opens the cache at the path derived from DATABASE_PATH and prints its figures, either as one
// JSON object or as four lines. The enabled flag and the off note come from CHECK_CACHE, not from
// the cache, so the figures print even when the cache is off. Always returns 0.
int print_stats(const core::Settings& config, bool json) {
  store::CheckCache cache(store::default_check_cache_path(config.DATABASE_PATH), config.CHECK_CACHE_MAX_BYTES);
  const auto stats = cache.stats();
  if (json) {
    core::Json out = core::Json::object();
    out["enabled"] = config.CHECK_CACHE;
    out["file"] = stats.file.string();
    out["entries"] = stats.entries;
    out["text_verdicts"] = stats.text_verdicts;
    out["live_bytes"] = stats.live_bytes;
    out["file_bytes"] = stats.file_bytes;
    out["max_bytes"] = stats.max_bytes;
    out["hits"] = stats.hits;
    out["reads"] = stats.reads;
    std::cout << core::dump_json(out) << '\n';
    return 0;
  }
  std::cout << "check cache: " << stats.file.string() << (config.CHECK_CACHE ? "" : " (off: CHECK_CACHE)") << '\n'
            << "entries: " << stats.entries << ", text file verdicts: " << stats.text_verdicts << '\n'
            << "size: " << stats.live_bytes << " bytes in use, " << stats.file_bytes << " bytes on disk, cap "
            << stats.max_bytes << '\n'
            << "files found in the cache: " << stats.hits << ", files read: " << stats.reads << '\n';
  return 0;
}

// Empties the cache, then deletes each file beside it whose name starts with the cache file's name
// plus .damaged-.
int clear_cache(const core::Settings& config) {
  const fs::path file = store::default_check_cache_path(config.DATABASE_PATH);
  store::CheckCache cache(file, config.CHECK_CACHE_MAX_BYTES);
  cache.clear();
  // Damaged copies set aside earlier go too.
  std::error_code ec;
  std::int64_t removed = 0;
  const std::string prefix = file.filename().string() + ".damaged-";
  // A bare file name has an empty parent, so the current directory is listed instead. A listing or
  // removal error only goes to ec and stops nothing, and removed counts only the files actually
  // deleted.
  for (const auto& item : fs::directory_iterator(file.parent_path().empty() ? "." : file.parent_path(), ec)) {
    if (item.path().filename().string().starts_with(prefix) && fs::remove(item.path(), ec)) ++removed;
  }
  std::cout << "check cache cleared: " << file.string();
  // A count of 1 prints copy; more prints copies.
  if (removed > 0) std::cout << " (" << removed << " damaged cop" << (removed == 1 ? "y" : "ies") << " removed)";
  std::cout << '\n';
  return 0;
}

}  // namespace

void register_cache_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("cache", "the check cache of file digests and verdicts");
  // Exactly one of stats or clear must follow cache.
  sub->require_subcommand(1);
  auto* stats = sub->add_subcommand("stats", "what the check cache holds");
  // The flag lives in a shared bool so that the table lambda, which runs after parsing, reads the
  // value the parser wrote.
  auto json = std::make_shared<bool>(false);
  stats->add_flag("--json", *json, "print the figures as one JSON object");
  auto* clear = sub->add_subcommand("clear", "empty the check cache (damaged copies set aside go too)");
  table[stats] = [json](const core::Settings& settings) -> int { return print_stats(settings, *json); };
  table[clear] = [](const core::Settings& settings) -> int { return clear_cache(settings); };
}

}  // namespace corvane::cli
