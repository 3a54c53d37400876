/*
 * Buffers findings under one mutex and rewrites their paths relative to the dataset root. Each
 * full batch goes through write_buffer on a session that is opened on first use, and the write is
 * retried while the database is locked. Errors met during add are held in error_ and thrown by the
 * next flush, which also writes whatever is still buffered.
 */
#include "engine/finding_recorder.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "core/logging.h"
#include "store/finding_store.h"
#include "store/lock_retry.h"

namespace corvane::engine {
namespace {

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.engine.finding_recorder"); }

}  // namespace

FindingRecorder::FindingRecorder(std::filesystem::path database_path, std::string task_id, std::string dataset_root,
                                 std::size_t batch)
    : database_path_(std::move(database_path)),
      task_id_(std::move(task_id)), batch_(batch == 0 ? 1 : batch), paths_(std::move(dataset_root)) {}

void FindingRecorder::clear() {
  std::lock_guard lock(mutex_);
  // Buffered findings are dropped unwritten, then the task's stored rows are deleted in one
  // commit, retried while the database is locked.
  buffer_.clear();
  if (!session_) session_.emplace(database_path_);
  store::retry_when_locked(*session_, [&] {
    store::delete_findings(*session_, task_id_);
    session_->commit();
  });
}

void FindingRecorder::add(model::Finding finding) {
  std::lock_guard lock(mutex_);
  try {
    if (finding.file_path) finding.file_path = paths_.relative(*finding.file_path);
    for (auto& path : finding.related_paths) path = paths_.relative(path);
    buffer_.push_back(std::move(finding));
    // write_buffer runs here under mutex_, so add calls from other threads wait for the database
    // write to finish.
    if (buffer_.size() >= batch_) write_buffer();
  } catch (const std::exception& e) {
    // Only the first error is kept, so flush reports the earliest failure and later ones are
    // dropped.
    if (!error_) error_ = e.what();
  }
}

void FindingRecorder::flush() {
  std::lock_guard lock(mutex_);
  if (!buffer_.empty()) {
    try {
      write_buffer();
    } catch (const std::exception& e) {
      if (!error_) error_ = e.what();
    }
  }
  if (error_) {
    // The error is moved out and reset before the throw, so it is reported once and a later flush
    // with nothing new returns quietly.
    const std::string error = std::move(*error_);
    error_.reset();
    throw std::runtime_error("findings not stored: " + error);
  }
}

std::int64_t FindingRecorder::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

void FindingRecorder::write_buffer() {
  std::vector<model::Finding> batch;
  // Swapping first leaves buffer_ empty whether or not the write succeeds, so no later add or
  // flush writes a failed batch again.
  batch.swap(buffer_);
  if (!session_) session_.emplace(database_path_);
  store::retry_when_locked(
      *session_,
      [&] {
        store::add_findings(*session_, task_id_, batch);
        session_->commit();
      },
      [&](int attempt, const store::DatabaseError&) {
        log()->warn("task={} findings write locked; retry={}", task_id_, attempt);
      });
  // The count grows only after retry_when_locked returns, so rows of a failed batch are never
  // counted.
  written_ += static_cast<std::int64_t>(batch.size());
  // buffer_ is a fresh vector after the swap. The reserve is capped at 1024, so a default batch of
  // 5000 does not preallocate the whole batch.
  buffer_.reserve(std::min<std::size_t>(batch_, 1024));
}

}  // namespace corvane::engine
