/*
 * Turns text-inspection verdicts into JSON strings for the check cache and back, and serves one
 * task's verdict store over a TextVerdictCache. Entries are keyed by a file's scanned identity and
 * tagged with a context built from a format number, a hash of the metadata schema, the build
 * version and the executable's stamp, so a change in any of these makes old entries miss. find
 * decodes each hit; keep queues writes and flushes them in batches; done flushes the rest and logs
 * the counts. All cache state sits under mutex_, and any cache exception goes through give_up,
 * after which every call returns early.
 */
#include "engine/text_verdicts.h"

#include <exception>

#include "corvane/build_config.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "core/platform/platform.h"
#include "core/sha256.h"

namespace corvane::engine {
namespace {

using core::Json;

// Once 512 writes are queued, keep hands them to the cache in a single put.
constexpr std::size_t kWriteBatch = 512;
// Part of the context string, so entries written under another format number are never found.
constexpr int kFormat = 1;

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.engine.text_verdicts"); }

// Recurses through children in order; an absent valueRange becomes null. The result feeds the
// schema hash, so any change to a name, type, required flag, range or child order changes the
// context.
Json field_json(const model::MetadataField& field) {
  Json out = Json::object();
  out["ename"] = field.ename;
  out["data_type"] = field.data_type;
  out["is_require"] = field.is_require;
  out["valueRange"] = field.valueRange ? *field.valueRange : Json();
  Json children = Json::array();
  for (const auto& child : field.children) children.push_back(field_json(child));
  out["children"] = std::move(children);
  return out;
}

// This program's build: a new build may judge files otherwise.
std::string program_identity() {
  // Every executable whose stamp cannot be read gets the same "unknown" here.
  return "program " + core::platform::file_stamp(core::platform::executable_path()).value_or("unknown");
}

// A path of an issue about the file at `path`: null, "+" and what follows the file's path (a
// record's "#index" or ":line"), or "=" and another path as written.
Json path_json(const std::optional<std::string>& file_path, const std::string& path) {
  // Example: with path "/d/a.jsonl", the file path "/d/a.jsonl#3" becomes "+#3" and "/d/b.csv"
  // becomes "=/d/b.csv". The test is a plain string prefix, and path_of rebuilds the same text
  // either way.
  if (!file_path) return nullptr;
  if (file_path->starts_with(path)) return "+" + file_path->substr(path.size());
  return "=" + *file_path;
}

// The inverse of path_json: a "+" value is appended to the current path, so a renamed file gets
// its new name; any other value loses only its first character, the "=" marker.
std::optional<std::string> path_of(const Json& value, const std::string& path) {
  if (!value.is_string()) return std::nullopt;
  const auto text = value.get<std::string>();
  if (text.starts_with("+")) return path + text.substr(1);
  return text.substr(1);
}

// Five positional slots: severity text, code, detail, file path, and field path or null; issue_of
// reads the same indexes.
Json issue_json(const model::IssueDetailDTO& issue, const std::string& path) {
  return Json::array({std::string(model::to_text(issue.severity)), issue.issue_code, issue.detail,
                      path_json(issue.file_path, path),
                      issue.field_path ? Json(*issue.field_path) : Json()});
}

// at() and get() throw on a short array or a wrong type; decode_text_verdict catches this and
// treats the entry as a miss.
model::IssueDetailDTO issue_of(const Json& value, const std::string& path) {
  model::IssueDetailDTO issue;
  issue.severity = model::enum_from_text<model::IssueSeverity>(value.at(0).get<std::string>());
  issue.issue_code = value.at(1).get<std::string>();
  issue.detail = value.at(2).get<std::string>();
  issue.file_path = path_of(value.at(3), path);
  if (value.at(4).is_string()) issue.field_path = value.at(4).get<std::string>();
  return issue;
}

}  // namespace

// The result has the shape "text verdicts 1; schema HEX; build VERSION program STAMP".
std::string text_verdict_context(const model::PlatformConfig& config) {
  Json schema = Json::array();
  for (const auto& field : config.dataset.metadata) schema.push_back(field_json(field));
  return "text verdicts " + std::to_string(kFormat) + "; schema " +
         core::to_hex(core::sha256(core::dump_json(schema))) + "; build " + build::kVersion + " " +
         program_identity();
}

std::string encode_text_verdict(const text::TextFileVerdict& v, const std::string& path) {
  Json out = Json::object();
  out["corrupted"] = v.corrupted;
  out["quality"] = v.quality_issue ? issue_json(*v.quality_issue, path) : Json();
  out["records"] = v.checked_records;
  out["issue_count"] = v.schema_issue_count;
  out["parse_errors"] = v.schema_parse_errors;
  out["mismatched"] = v.mismatched;
  Json issues = Json::array();
  for (const auto& issue : v.schema_issues) issues.push_back(issue_json(issue, path));
  out["schema"] = std::move(issues);
  out["sha256"] = v.sha256 ? Json(core::to_hex(*v.sha256)) : Json();
  out["size"] = v.size;
  return core::dump_json(out);
}

// Any missing key, wrong type or unparsable hex throws inside the try, and the answer is then
// nullopt, so the file is read again.
std::optional<text::TextFileVerdict> decode_text_verdict(const std::string& value, const std::string& path) {
  try {
    const Json in = Json::parse(value);
    text::TextFileVerdict v;
    v.corrupted = in.at("corrupted").get<bool>();
    if (!in.at("quality").is_null()) v.quality_issue = issue_of(in.at("quality"), path);
    v.checked_records = in.at("records").get<std::int64_t>();
    v.schema_issue_count = in.at("issue_count").get<std::int64_t>();
    v.schema_parse_errors = in.at("parse_errors").get<std::int64_t>();
    v.mismatched = in.at("mismatched").get<bool>();
    for (const auto& issue : in.at("schema")) v.schema_issues.push_back(issue_of(issue, path));
    if (in.at("sha256").is_string()) {
      const auto hex = in.at("sha256").get<std::string>();
      // 32 digest bytes take 64 hex characters; any other length is refused as a whole rather than
      // half filled.
      if (hex.size() != 64) return std::nullopt;
      core::Sha256Digest digest{};
      for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
      v.sha256 = digest;
    }
    v.size = in.at("size").get<std::int64_t>();
    return v;
  } catch (const std::exception&) {
    return std::nullopt;  // not ours to trust: the file is read
  }
}

TextVerdicts::TextVerdicts(const std::filesystem::path& cache_file, const inventory::FileInventory& inventory,
                           const model::PlatformConfig& config, std::int64_t learnt_ns, std::string task_id)
    : inventory_(inventory),
      context_(text_verdict_context(config)),
      learnt_ns_(learnt_ns),
      task_id_(std::move(task_id)) {
  // Identities must pair one-to-one with entries; otherwise cache_ stays empty and every later
  // call returns early.
  if (inventory_.identities().size() != inventory_.entries().size()) return;
  try {
    // A cache file that cannot be opened leads to the same state through give_up.
    cache_.emplace(cache_file);
  } catch (const std::exception& e) {
    give_up(e);
  }
}

std::optional<store::CacheKey> TextVerdicts::key_of(const std::string& path) const {
  const auto* entry = inventory_.entry_for(path);
  if (entry == nullptr) return std::nullopt;
  // The entry's offset inside entries() picks its identity, so entry_for must return a pointer
  // into that same vector.
  const auto& identity = inventory_.identities()[static_cast<std::size_t>(entry - inventory_.entries().data())];
  return store::CacheKey{identity.device, identity.inode, entry->size_bytes(), identity.mtime_ns, identity.ctime_ns};
}

// The index is ignored; look-ups go by path. Only the cache read holds the lock, so threads decode
// JSON in parallel, and served_ counts only hits that decode.
std::optional<text::TextFileVerdict> TextVerdicts::find(std::size_t, const std::string& path) {
  const auto key = key_of(path);
  if (!key) return std::nullopt;
  std::optional<std::string> value;
  {
    std::lock_guard lock(mutex_);
    if (!cache_) return std::nullopt;
    try {
      value = cache_->find(*key, context_);
    } catch (const std::exception& e) {
      give_up(e);
      return std::nullopt;
    }
  }
  if (!value) return std::nullopt;
  auto verdict = decode_text_verdict(*value, path);
  if (verdict) {
    std::lock_guard lock(mutex_);
    ++served_;
  }
  return verdict;
}

void TextVerdicts::keep(std::size_t, const std::string& path, const text::TextFileVerdict& verdict) {
  const auto key = key_of(path);
  if (!key) return;
  std::lock_guard lock(mutex_);
  if (!cache_) return;
  try {
    // Each write carries learnt_ns_, the wall clock before the scan, and is encoded while the lock
    // is held.
    pending_.push_back({*key, learnt_ns_, context_, encode_text_verdict(verdict, path)});
    if (pending_.size() >= kWriteBatch) write_pending();
  } catch (const std::exception& e) {
    give_up(e);
  }
}

// Flushes what keep left below a full batch; on failure give_up runs and the summary line is not
// logged.
void TextVerdicts::done() {
  std::lock_guard lock(mutex_);
  if (!cache_) return;
  try {
    write_pending();
  } catch (const std::exception& e) {
    give_up(e);
    return;
  }
  log()->info("task={} text_verdicts served={} kept={}", task_id_, served_, kept_);
}

std::int64_t TextVerdicts::served() const {
  std::lock_guard lock(mutex_);
  return served_;
}

// kept_ rises only after put succeeds; when put throws, the batch stays in pending_ until give_up
// clears it.
void TextVerdicts::write_pending() {
  cache_->put(pending_);
  kept_ += static_cast<std::int64_t>(pending_.size());
  pending_.clear();
}

// Dropping the connection makes every later find, keep and done return early; served_ and kept_
// keep their counts.
void TextVerdicts::give_up(const std::exception& e) {
  log()->warn("task={} text verdicts of the check cache left out: {}", task_id_, e.what());
  cache_.reset();
  pending_.clear();
}

}  // namespace corvane::engine
