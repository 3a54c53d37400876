/*
 * Checks a dataset's text files: each one is read, hashed and checked as UTF-8, and JSON and JSONL
 * files are also parsed and their records validated against the compiled schema.
 * TextInspectionContext keeps the files with a text suffix in parallel path and suffix lists.
 * inspect() spreads those files over workers that borrow FileInspectors from a pool, and each
 * inspector reads through a HashingFileReader that passes the digest to the hash context. Each
 * file's FileFindings are merged into one summary, whose issue lists are cut to those of the
 * earliest files, and the summary is kept for later calls.
 */
#include "text/text_inspection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/bounded_executor.h"
#include "core/platform/file_reader.h"
#include "core/stopwatch.h"
#include "core/logging.h"
#include "core/sha256.h"
#include "core/text_util.h"
#include "model/record_validation.h"
#include "text/json_reader.h"

namespace corvane::text {

using model::IssueDetailDTO;
using model::IssueSeverity;

// Expects the suffix in lower case, dot included as in ".json". Membership in TEXT_EXTS alone
// decides.
bool is_text_suffix(std::string_view lower_suffix) {
  return std::find(TEXT_EXTS.begin(), TEXT_EXTS.end(), lower_suffix) != TEXT_EXTS.end();
}

bool is_json_suffix(std::string_view lower_suffix) { return lower_suffix == ".json" || lower_suffix == ".jsonl"; }

namespace {

constexpr const char* kLoggerName = "corvane.text.text_inspection";

// A file that could not be opened, read or decoded; the message is the issue's detail.
class FileReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_os_error(const char* what, const std::error_code& error) {
  throw FileReadError(std::string(what) + ": " + error.message());
}

// Reports the first bad sequence core::find_utf8_error finds in the piece, shifted by
// `base_offset`, the file offset of the piece's first byte, so the message points into the file.
// When the finder reports nothing, the piece's first byte is named as an invalid start byte.
[[noreturn]] void throw_decode_error(std::string_view bytes, std::size_t base_offset) {
  auto error = core::find_utf8_error(bytes).value_or(core::Utf8Error{0, 0, "invalid start byte"});
  error.offset += base_offset;
  throw FileReadError("file is not valid UTF-8: " + core::describe(error));
}

// The validator answers only yes or no; the location comes from throw_decode_error.
bool valid_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

// Reads one file with plain read(2) calls: the cancellation check before each, a running SHA-256
// over the bytes read, end of file noted when a read returns nothing. When it is closed after the
// end was reached, whether the reading succeeded or not, the digest goes to the hash context.
class HashingFileReader {
 public:
  // Runs the cancellation callback before opening. An open failure becomes a FileReadError, so
  // callers record it like any other read failure. `path`, `cancel` and `verdict` are held by
  // reference and must outlive the reader.
  HashingFileReader(const std::string& path, const core::CancellationCallback& cancel,
                    inventory::DatasetHashContext* hash_context, TextFileVerdict& verdict)
      : path_(path), cancel_(cancel), hash_context_(hash_context), verdict_(verdict) {
    if (cancel_) cancel_();
    std::error_code error;
    file_ = core::platform::FileReader(path, error);
    if (error) throw_os_error("cannot open file", error);
    file_.advise_sequential();
  }
  // The digest and size reach the verdict only when a read returned 0, so a reader destroyed
  // before end of file leaves them unset. The destructor also runs during unwinding, before a
  // handler outside the reader's scope looks at the findings.
  ~HashingFileReader() {
    file_.close();
    if (!eof_) return;
    verdict_.sha256 = sha_.finish();
    verdict_.size = bytes_;
    if (hash_context_) {
      try {
        hash_context_->cache_file_digest(path_, *verdict_.sha256, bytes_);
      } catch (...) {
        // Without the digest the file is hashed again from the disk; a file that changed while it
        // was read fails the task there, with its name.
      }
    }
  }
  HashingFileReader(const HashingFileReader&) = delete;
  HashingFileReader& operator=(const HashingFileReader&) = delete;

  // Size from the file's status (a hint: the file may change while it is read).
  std::size_t size_hint() const {
    try {
      return static_cast<std::size_t>(file_.size());
    } catch (const std::system_error&) {
      return 0;
    }
  }

  // Up to `size` bytes; 0 at end of file.
  std::size_t read(char* out, std::size_t size) {
    // The cancellation callback runs before every read, so it also runs between the pieces of a
    // large file.
    if (cancel_) cancel_();
    std::size_t got = 0;
    try {
      got = file_.read_some(out, size);
    } catch (const std::system_error& e) {
      throw_os_error("cannot read file", e.code());
    }
    // Only a zero-byte read marks end of file. A short read just returns fewer bytes, and the
    // caller reads again.
    if (got == 0) {
      eof_ = true;
      return 0;
    }
    sha_.update(out, got);
    bytes_ += static_cast<std::int64_t>(got);
    return got;
  }


 private:
  const std::string& path_;
  const core::CancellationCallback& cancel_;
  inventory::DatasetHashContext* hash_context_;
  TextFileVerdict& verdict_;
  core::platform::FileReader file_;
  bool eof_ = false;
  std::int64_t bytes_ = 0;
  core::Sha256 sha_;
};

// What one file added; merged into the task's summary on the calling thread.
struct FileFindings : TextFileVerdict {
  // Schema issues kept: _SCHEMA_ISSUE_LIMIT, or all when every finding is handed over or kept.
  std::size_t schema_limit = _SCHEMA_ISSUE_LIMIT;
  bool served = false;  // from the verdict store, not read
};

// Every file-level issue is an ERROR that carries the file's path.
IssueDetailDTO file_issue(std::string_view code, std::string detail, const std::string& path) {
  IssueDetailDTO issue;
  issue.severity = IssueSeverity::ERROR;
  issue.issue_code = std::string(code);
  issue.detail = std::move(detail);
  issue.file_path = path;
  return issue;
}

// Only a file's first quality failure is kept, and `corrupted` marks the file.
void add_quality_error(FileFindings& f, std::string_view code, std::string detail, const std::string& path) {
  if (f.corrupted) return;
  f.corrupted = true;
  f.quality_issue = file_issue(code, std::move(detail), path);
}

// Counts the failure both as a parse error and as a schema issue, and marks the file mismatched.
// The issue itself is stored only while the list is under schema_limit, so the counts can exceed
// the stored list.
void add_schema_parse_error(FileFindings& f, std::string_view code, std::string detail, const std::string& path) {
  ++f.schema_parse_errors;
  ++f.schema_issue_count;
  f.mismatched = true;
  if (f.schema_issues.size() < f.schema_limit) f.schema_issues.push_back(file_issue(code, std::move(detail), path));
}

// Every issue is counted, but only those under the limit are moved in. The vector is cleared
// either way, so the caller can reuse it for the next record.
void add_schema_issues(FileFindings& f, std::vector<IssueDetailDTO>& issues) {
  if (issues.empty()) return;
  f.schema_issue_count += static_cast<std::int64_t>(issues.size());
  f.mismatched = true;
  for (auto& issue : issues) {
    if (f.schema_issues.size() >= f.schema_limit) break;
    f.schema_issues.push_back(std::move(issue));
  }
  issues.clear();
}

// A blank line: empty, or only whitespace characters (Unicode whitespace, as trimming removes).
bool is_blank_line(std::string_view line) { return core::trim_unicode(line).empty(); }

// Length of the longest prefix of `bytes` that does not end inside a UTF-8 sequence.
std::size_t complete_utf8_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Looks back at most 3 bytes for the lead byte of the last sequence and stops the prefix before
  // it if it needs more bytes than remain. For a tail "\xE4\xB8", 0xB8 is a continuation byte and
  // 0xE4 needs 3 bytes with only 2 present, so n - 2 is returned. A complete "\xE4\xB8\xAD"
  // returns n, as do three trailing continuation bytes.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

// What every file's inspection shares; lives for one inspect() call.
struct InspectionInputs {
  const model::CompiledSchema& schema;
  inventory::DatasetHashContext* hash_context;
  const core::CancellationCallback& cancel;
  std::size_t schema_limit;  // per file
};

// Inspects files one at a time with buffers reused from file to file. One per thread at a time.
class FileInspector {
 public:
  explicit FileInspector(const InspectionInputs& in)
      : schema_(in.schema), hash_context_(in.hash_context), cancel_(in.cancel), schema_limit_(in.schema_limit) {}

  // Dispatches on the lower-case suffix. Only ".json" and ".jsonl" are parsed; every other suffix
  // is only read and checked as UTF-8.
  FileFindings inspect(const std::string& path, std::string_view suffix) {
    check_cancelled();
    FileFindings findings;
    findings.schema_limit = schema_limit_;
    if (suffix == ".json")
      inspect_json(path, findings);
    else if (suffix == ".jsonl")
      inspect_jsonl(path, findings);
    else
      inspect_plain_text(path, findings);
    return findings;
  }

 private:
  void check_cancelled() const {
    if (cancel_) cancel_();
  }

  // The buffer only grows, and it always keeps kJsonPadding bytes beyond `bytes`, so any text of
  // up to `bytes` in it can go to read_padded in place. Resizing can move the data, so pointers
  // into the buffer are taken again after each call.
  void ensure_capacity(std::size_t bytes) {
    if (buffer_.size() < bytes + kJsonPadding) buffer_.resize(bytes + kJsonPadding);
  }

  template <typename V>
  void validate(const V& record, std::string_view record_path, FileFindings& f) {
    // A record counts as checked whether or not it has issues. record_issues_ is filled here and
    // emptied again by add_schema_issues.
    ++f.checked_records;
    model::validate_record_into(record, schema_, record_path, record_issues_);
    add_schema_issues(f, record_issues_);
  }

  // Validates a document's records (see for_each_record).
  template <typename V>
  void validate_document(const V& root, std::string_view path, FileFindings& f, bool allow_array) {
    // record_path_ is a buffer separate from line_path_ and from any file path, as for_each_record
    // requires, because it rebuilds the buffer from `path` for each element.
    for_each_record(root, path, allow_array, record_path_, [&](const V& record, std::string_view record_path) {
      check_cancelled();
      validate(record, record_path, f);
    });
  }

  // Reads the whole file into buffer_ and checks it as UTF-8, then parses it in place as one
  // document. The records are the root object or the objects of a top-level array. A read or
  // decode failure, like a parse failure, adds both a quality issue and a schema parse error.
  void inspect_json(const std::string& path, FileFindings& f) {
    std::size_t size = 0;
    try {
      // The reader is scoped to this try block, so it closes and hands on its digest before
      // parsing starts.
      HashingFileReader reader(path, cancel_, hash_context_, f);
      // One byte beyond the size hint lets the read that returns 0 fit without growing the buffer.
      // With a hint of 100, the file's 100 bytes fill 100 of 101 places, and the next read,
      // offered 1 byte, returns 0. A wrong hint only costs doublings.
      ensure_capacity(reader.size_hint() + 1);
      while (true) {
        // Capacity is at least 1, so size is at least 1 whenever the buffer is full, and doubling
        // always grows it.
        if (size == buffer_.size() - kJsonPadding) ensure_capacity(2 * size);
        const std::size_t got = reader.read(buffer_.data() + size, buffer_.size() - kJsonPadding - size);
        if (got == 0) break;
        size += got;
      }
      const std::string_view text(buffer_.data(), size);
      // The whole text is checked before parsing, so a decode failure is reported with its offset
      // rather than as a parse error.
      if (!valid_utf8(text)) throw_decode_error(text, 0);
    } catch (const FileReadError& e) {
      add_quality_error(f, "text_read_failed", e.what(), path);
      add_schema_parse_error(f, "file_read_failed", e.what(), path);
      return;
    }
    try {
      // The buffer holds kJsonPadding bytes after `size`, so the fast path reads in place. Only
      // JsonParseError is caught here; any other exception from validation leaves the method.
      json_.read_padded(std::string_view(buffer_.data(), size),
                        [&](const auto& root) { validate_document(root, path, f, true); });
    } catch (const JsonParseError& e) {
      add_quality_error(f, "json_parse_failed", e.what(), path);
      add_schema_parse_error(f, "json_parse_failed", e.what(), path);
    }
  }

  // Blank lines are skipped but still numbered, because the caller counts every line. The line
  // lies in buffer_ with at least kJsonPadding bytes after it, so read_padded needs no copy. The
  // "file:N" record path is built only for a line that parses. The schema issue is prefixed with
  // the line number, while the quality issue carries the bare message.
  void inspect_line(std::string_view line, std::size_t line_no, const std::string& path, FileFindings& f) {
    check_cancelled();
    if (is_blank_line(line)) return;
    try {
      json_.read_padded(line, [&](const auto& root) {
        line_path_.assign(path).append(":").append(std::to_string(line_no));
        validate_document(root, line_path_, f, false);
      });
    } catch (const JsonParseError& e) {
      add_quality_error(f, "json_parse_failed", e.what(), path);
      add_schema_parse_error(f, "jsonl_parse_failed", "line " + std::to_string(line_no) + ": " + e.what(), path);
    }
  }

  // Streams the file line by line ("\n", "\r\n" and "\r" end a line). A read or decode failure
  // part-way undoes everything the file added and records the failure instead.
  void inspect_jsonl(const std::string& path, FileFindings& f) {
    try {
      HashingFileReader reader(path, cancel_, hash_context_, f);
      // The buffer starts at kTextPieceBytes and doubles only while a single line outgrows it.
      ensure_capacity(kTextPieceBytes);
      std::size_t filled = 0;       // bytes in the buffer
      std::size_t file_offset = 0;  // of the buffer's first byte
      std::size_t line_no = 0;
      bool after_cr = false;  // the previous piece ended with "\r": a "\n" next belongs to it
      bool eof = false;
      while (!eof) {
        if (filled == buffer_.size() - kJsonPadding) ensure_capacity(2 * filled);
        const std::size_t got = reader.read(buffer_.data() + filled, buffer_.size() - kJsonPadding - filled);
        eof = got == 0;
        filled += got;
        const char* data = buffer_.data();
        // The complete lines end at the last terminator; at end of file everything is complete.
        std::size_t complete = filled;
        // Before end of file, only the bytes up to the last "\n" or "\r" are complete, and the
        // rest waits for the next read. Terminators are ASCII, so the complete part never ends
        // inside a UTF-8 sequence and can be validated on its own.
        if (!eof) {
          complete = 0;
          for (std::size_t i = filled; i > 0; --i) {
            if (data[i - 1] == '\n' || data[i - 1] == '\r') {
              complete = i;
              break;
            }
          }
        }
        if (!valid_utf8(std::string_view(data, complete)))
          throw_decode_error(std::string_view(data, complete), file_offset);
        std::size_t pos = 0;
        // A "\n" at the start of the buffer, right after a complete part that ended in "\r", is
        // the second half of one "\r\n" and is skipped. The flag is cleared only once complete
        // bytes exist. A read with no terminator leaves the buffer's first byte unchanged, so the
        // check just waits.
        if (after_cr && complete > 0 && data[0] == '\n') pos = 1;
        if (complete > 0) after_cr = false;
        while (pos < complete) {
          const char* start = data + pos;
          const std::size_t rest = complete - pos;
          // Each line ends at the first "\r" or "\n", and the "\r" search covers only the bytes
          // before the first "\n". "\r\n" is consumed as one terminator, so "a\r\nb\rc\n" gives
          // the lines "a", "b" and "c".
          const char* lf = static_cast<const char*>(std::memchr(start, '\n', rest));
          const std::size_t scan = lf ? static_cast<std::size_t>(lf - start) : rest;
          const char* cr = static_cast<const char*>(std::memchr(start, '\r', scan));
          std::size_t line_len = 0;
          std::size_t next = 0;
          if (cr) {
            line_len = static_cast<std::size_t>(cr - start);
            next = pos + line_len + 1;
            // A "\r" that is the last complete byte before end of file may be followed by a "\n"
            // in the next read, and after_cr carries that over.
            if (next < complete && data[next] == '\n')
              ++next;
            else if (next == complete && !eof)
              after_cr = true;
          } else {
            line_len = scan;
            // A line with no "\n" runs to `complete`, which happens only at end of file, for a
            // last line without a terminator. A file that ends in a terminator yields no extra
            // empty line.
            next = lf ? pos + line_len + 1 : complete;
          }
          inspect_line(std::string_view(start, line_len), ++line_no, path, f);
          pos = next;
        }
        // The incomplete tail moves to the front, and file_offset advances so that decode offsets
        // stay relative to the file.
        std::memmove(buffer_.data(), data + complete, filled - complete);
        file_offset += complete;
        filled -= complete;
      }
    } catch (const FileReadError& e) {
      // The reader was destroyed during unwinding before this handler, so sha256 and size are
      // already set if end of file was reached. Findings from earlier lines are discarded, and
      // only the read failure remains.
      const auto sha256 = f.sha256;
      const auto size = f.size;
      f = FileFindings{};
      f.schema_limit = schema_limit_;
      f.sha256 = sha256;  // read to its end before the failure showed
      f.size = size;
      add_quality_error(f, "text_read_failed", e.what(), path);
      add_schema_parse_error(f, "file_read_failed", e.what(), path);
    }
  }

  // Other text: decoded in pieces; only a read or decode failure is recorded.
  void inspect_plain_text(const std::string& path, FileFindings& f) {
    try {
      HashingFileReader reader(path, cancel_, hash_context_, f);
      // A piece may leave up to 3 bytes of an unfinished sequence, which are carried to the front;
      // kTextPieceBytes + 4 leaves room for them plus a full piece.
      ensure_capacity(kTextPieceBytes + 4);
      std::size_t carried = 0;
      std::size_t file_offset = 0;
      while (true) {
        const std::size_t got = reader.read(buffer_.data() + carried, kTextPieceBytes);
        const std::size_t filled = carried + got;
        const std::string_view bytes(buffer_.data(), filled);
        // At end of file the carried bytes are validated as they are, so a file that ends inside a
        // sequence fails as undecodable.
        const std::size_t complete = got == 0 ? filled : complete_utf8_prefix(bytes);
        if (!valid_utf8(bytes.substr(0, complete))) throw_decode_error(bytes.substr(0, complete), file_offset);
        if (got == 0) break;
        std::memmove(buffer_.data(), buffer_.data() + complete, filled - complete);
        carried = filled - complete;
        file_offset += complete;
        check_cancelled();
      }
    } catch (const FileReadError& e) {
      // Plain text has no records, so no schema parse error is added.
      add_quality_error(f, "text_read_failed", e.what(), path);
    }
  }

  const model::CompiledSchema& schema_;
  inventory::DatasetHashContext* hash_context_;
  const core::CancellationCallback& cancel_;
  std::size_t schema_limit_;
  // One JSON reader per inspector, which keeps to one reader per thread, because only one worker
  // uses an inspector at a time.
  JsonReader json_;
  std::vector<char> buffer_;
  std::vector<IssueDetailDTO> record_issues_;
  std::string line_path_;    // "file:line" of a JSONL record
  std::string record_path_;  // "file#index" of an array's record
};

// Inspectors handed out to whichever worker needs one; each keeps its buffers between files.
class InspectorPool {
 public:
  explicit InspectorPool(const InspectionInputs& in) : in_(in) {}

  // Takes an idle inspector under the lock, or makes a new one outside it, and inspects the file
  // without the lock. The pool never holds more inspectors than the most files inspected at once.
  // If inspect throws, the inspector is not returned and is destroyed.
  FileFindings inspect(const std::string& path, std::string_view suffix) {
    std::unique_ptr<FileInspector> inspector;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        inspector = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    if (!inspector) inspector = std::make_unique<FileInspector>(in_);
    FileFindings findings = inspector->inspect(path, suffix);
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(inspector));
    return findings;
  }

 private:
  const InspectionInputs& in_;
  std::mutex mutex_;  // guards idle_
  std::vector<std::unique_ptr<FileInspector>> idle_;
};

// Issues of finished files, kept in (file index, issue index) order and cut to a limit, so the
// issues kept are those of the earliest files whatever order the files finish in.
class EarliestIssues {
 public:
  explicit EarliestIssues(std::size_t limit) : limit_(limit) {}

  void add(std::size_t file_index, std::vector<IssueDetailDTO>&& issues) {
    if (issues.empty()) return;
    // When the list is full and its last entry is from an earlier file, every new issue would sort
    // past the limit, so the issues are dropped at once.
    if (kept_.size() >= limit_ && kept_.back().file_index < file_index) return;
    // upper_bound puts the file's issues after all entries with the same or a smaller file index,
    // keeping each file's own order. With limit 3 and kept files [0, 2, 2], adding two issues of
    // file 1 gives [0, 1, 1, 2, 2], cut back to [0, 1, 1].
    const auto at = std::upper_bound(kept_.begin(), kept_.end(), file_index,
                                     [](std::size_t index, const Entry& e) { return index < e.file_index; });
    std::vector<Entry> incoming;
    incoming.reserve(issues.size());
    for (auto& issue : issues) incoming.push_back({file_index, std::move(issue)});
    kept_.insert(at, std::make_move_iterator(incoming.begin()), std::make_move_iterator(incoming.end()));
    if (kept_.size() > limit_) kept_.resize(limit_);
  }

  std::vector<IssueDetailDTO> take() {
    std::vector<IssueDetailDTO> out;
    out.reserve(kept_.size());
    for (auto& e : kept_) out.push_back(std::move(e.issue));
    kept_.clear();
    return out;
  }

 private:
  struct Entry {
    std::size_t file_index;
    IssueDetailDTO issue;
  };
  std::size_t limit_;
  std::vector<Entry> kept_;
};

}  // namespace

TextInspectionContext::TextInspectionContext(const inventory::FileInventory& inventory,
                                             inventory::DatasetHashContext* hash_context,
                                             core::CancellationCallback cancel)
    : hash_context_(hash_context), cancel_(std::move(cancel)) {
  for (const auto& entry : inventory.entries()) add_file(std::string(entry.path()), entry.suffix());
}

TextInspectionContext::TextInspectionContext(const std::vector<std::string>& files,
                                             inventory::DatasetHashContext* hash_context,
                                             core::CancellationCallback cancel)
    : hash_context_(hash_context), cancel_(std::move(cancel)) {
  // Without an inventory, the suffix is derived here from the name after the last '/', with its
  // extension in ASCII lower case.
  for (const auto& path : files) {
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    add_file(path, core::ascii_lower(core::name_extension(name)));
  }
}

// files_ and suffixes_ grow together, so one index names a file in both. That index orders issues
// and keys the verdict store. JSON and JSONL files are also listed in json_files_.
void TextInspectionContext::add_file(std::string path, std::string_view lower_suffix) {
  if (!is_text_suffix(lower_suffix)) return;
  if (is_json_suffix(lower_suffix)) json_files_.push_back(path);
  files_.push_back(std::move(path));
  suffixes_.emplace_back(lower_suffix);
}

void TextInspectionContext::check_cancelled() const {
  if (cancel_) cancel_();
}

const TextInspectionSummary& TextInspectionContext::inspect(const model::PlatformConfig& config,
                                                            const InspectProgress& progress,
                                                            model::FindingSink* findings) {
  const auto total = static_cast<std::int64_t>(files_.size());
  // A summary from an earlier call is returned as it is, whatever `config` and `findings` are now.
  // Only cancellation is checked, and progress is reported as complete.
  if (summary_) {
    check_cancelled();
    if (progress) progress(total, total);
    return *summary_;
  }
  if (progress) progress(0, total);
  const core::Stopwatch stopwatch;
  // The worker count is kept between 1 and the number of files, and a workers_ value below 1
  // counts as 1. For example, workers_ 8 with 3 files gives 3 workers, and no files still gives 1.
  const std::size_t workers = std::max<std::size_t>(
      1, std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(workers_, 1)), files_.size()));

  const model::CompiledSchema schema(config);
  // When a finding sink or a verdict store takes each file's findings, files keep every schema
  // issue. Otherwise each file keeps _SCHEMA_ISSUE_LIMIT, which is all the summary holds.
  const InspectionInputs inputs{schema, hash_context_, cancel_,
                                findings != nullptr || verdicts_ != nullptr ? SIZE_MAX : _SCHEMA_ISSUE_LIMIT};
  InspectorPool inspectors(inputs);
  TextInspectionSummary summary;
  EarliestIssues quality(_QUALITY_ISSUE_LIMIT);
  EarliestIssues schema_issues(_SCHEMA_ISSUE_LIMIT);
  std::int64_t completed = 0;

  // A verdict stored for this index and path is used instead of reading the file. Its digest goes
  // to the hash context as after a fresh read, and a failure there is ignored.
  const auto inspect_one = [&](std::size_t index) {
    if (verdicts_ != nullptr) {
      check_cancelled();
      if (auto verdict = verdicts_->find(index, files_[index])) {
        FileFindings f;
        static_cast<TextFileVerdict&>(f) = std::move(*verdict);
        f.served = true;
        if (f.sha256 && hash_context_ != nullptr) {
          try {
            hash_context_->cache_file_digest(files_[index], *f.sha256, f.size);
          } catch (...) {
            // The file is hashed from the disk instead.
          }
        }
        return f;
      }
    }
    return inspectors.inspect(files_[index], suffixes_[index]);
  };
  // The verdict store gets a freshly inspected file's findings before anything is cut or moved.
  // The sink gets every issue, and only then is the list cut to _SCHEMA_ISSUE_LIMIT. The counts
  // come from each file's totals, not from the kept lists.
  const auto merge = [&](std::size_t index, FileFindings&& f) {
    ++summary.checked_text_files;
    if (verdicts_ != nullptr && !f.served) verdicts_->keep(index, files_[index], f);
    if (findings != nullptr) {
      if (f.quality_issue) findings->add(model::finding_of(model::CheckCode::QUALITY, *f.quality_issue));
      for (const auto& issue : f.schema_issues) findings->add(model::finding_of(model::CheckCode::SCHEMA, issue));
      if (f.schema_issues.size() > _SCHEMA_ISSUE_LIMIT) f.schema_issues.resize(_SCHEMA_ISSUE_LIMIT);
    }
    // A corrupted file adds its path, and its quality issue goes in by file index like the schema
    // issues.
    if (f.corrupted) {
      summary.corrupted_text_paths.insert(files_[index]);
      std::vector<IssueDetailDTO> one;
      if (f.quality_issue) one.push_back(std::move(*f.quality_issue));
      quality.add(index, std::move(one));
    }
    summary.checked_records += f.checked_records;
    summary.schema_issue_count += f.schema_issue_count;
    summary.schema_parse_errors += f.schema_parse_errors;
    if (f.mismatched) summary.schema_mismatched_files.insert(files_[index]);
    schema_issues.add(index, std::move(f.schema_issues));
    ++completed;
    if (progress) progress(completed, total);
  };

  // inspect_one is called for each file index and merge for each result, and the last callback is
  // the cancellation check. Only merge touches summary and the issue lists.
  core::map_bounded<FileFindings>("text-check", workers, files_.size(), inspect_one, merge,
                                  [this] { check_cancelled(); });
  // The store is told the run finished only after every file was merged; an exception before this
  // point skips the call.
  if (verdicts_ != nullptr) verdicts_->done();
  summary.quality_issues = quality.take();
  summary.schema_issues = schema_issues.take();
  // The summary is cached before logging, so later calls return this summary.
  summary_ = std::move(summary);

  const double elapsed = stopwatch.seconds();
  core::get_logger(kLoggerName)
      ->info("text_integrity files={} workers={} elapsed_seconds={:.3f} files_per_second={:.1f}", total, workers,
             elapsed, core::Stopwatch::rate(total, elapsed));
  return *summary_;
}

}  // namespace corvane::text
