// TextVerdicts: one task's use of the text verdicts in the check cache. It answers the text
// inspection's look-ups by the scanned identity of each file (device, inode, size, times) and the
// task's context (the manifest's metadata schema and this program's build), and keeps the
// verdicts the inspection reached by reading, in batches. Every cache failure is logged and ends
// its part in the task (the files are then read), never the task.
//
// Thread-safe: find may be called from the inspection's threads; one mutex guards the connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inventory/file_inventory.h"
#include "model/platform_manifest.h"
#include "store/text_verdict_cache.h"
#include "text/text_inspection.h"

namespace corvane::engine {

// The context a text verdict is reached in: the metadata schema and the program build.
std::string text_verdict_context(const model::PlatformConfig& config);
// A verdict as the cache keeps it; record paths are kept relative to the file's own `path`, so a
// renamed file's verdict names its new path.
std::string encode_text_verdict(const text::TextFileVerdict& verdict, const std::string& path);
std::optional<text::TextFileVerdict> decode_text_verdict(const std::string& value, const std::string& path);

class TextVerdicts final : public text::TextVerdictStore {
 public:
  // `learnt_ns`: the wall clock before the scan. `inventory` (with identities) must outlive this.
  // `cache_file`: the check cache's file.
  TextVerdicts(const std::filesystem::path& cache_file, const inventory::FileInventory& inventory,
               const model::PlatformConfig& config, std::int64_t learnt_ns, std::string task_id);

  std::optional<text::TextFileVerdict> find(std::size_t index, const std::string& path) override;
  void keep(std::size_t index, const std::string& path, const text::TextFileVerdict& verdict) override;
  void done() override;

  std::int64_t served() const;

 private:
  std::optional<store::CacheKey> key_of(const std::string& path) const;
  void write_pending();  // with mutex_ held
  void give_up(const std::exception& e);  // with mutex_ held

  const inventory::FileInventory& inventory_;
  std::string context_;
  std::int64_t learnt_ns_;
  std::string task_id_;
  mutable std::mutex mutex_;  // guards everything below
  std::optional<store::TextVerdictCache> cache_;
  std::vector<store::TextVerdictWrite> pending_;
  std::int64_t served_ = 0;
  std::int64_t kept_ = 0;
};

}  // namespace corvane::engine
