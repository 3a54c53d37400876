// FindingRecorder: a task's finding sink. Every finding handed in gets dataset-relative paths (as
// the task's issues do) and waits in a buffer; each full batch is written to the task store's
// findings table on the recorder's own database session and committed, so the task's own session
// never holds findings and memory holds one batch at most. flush() writes what is buffered and
// reports a write failure met since the last flush (add never throws: a check's findings must not
// turn into a failure of the check).
//
// Thread-safe: add and flush may be called from any thread; one mutex serialises them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/issue_paths.h"
#include "model/finding.h"
#include "store/task_store.h"

namespace corvane::engine {

inline constexpr std::size_t kFindingBatch = 5000;

class FindingRecorder final : public model::FindingSink {
 public:
  // Writes to the task store at `database_path`.
  FindingRecorder(std::filesystem::path database_path, std::string task_id, std::string dataset_root,
                  std::size_t batch = kFindingBatch);

  // Removes every finding stored for the task (a task run again starts from an empty list).
  void clear();
  void add(model::Finding finding) override;
  // Writes the buffered findings. Throws the first write error met since the last flush; the
  // findings of a failed batch are lost, later ones are still written.
  void flush();

  std::int64_t written() const;

 private:
  void write_buffer();  // with mutex_ held

  std::filesystem::path database_path_;
  std::string task_id_;
  std::size_t batch_;
  mutable std::mutex mutex_;  // guards everything below
  IssuePathNormalizer paths_;
  std::optional<store::Session> session_;  // opened on the first write
  std::vector<model::Finding> buffer_;
  std::int64_t written_ = 0;
  std::optional<std::string> error_;
};

}  // namespace corvane::engine
