// corvane findings TASK [--check C] [--severity S] [--code X] [--format csv|jsonl] [--output FILE]:
// every finding of a stored task, filtered, in the bytes the API's export sends.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "api/findings_api.h"
#include "cli/commands.h"
#include "model/check_vocabulary.h"
#include "store/finding_store.h"
#include "store/task_store.h"

namespace corvane::cli {
namespace {

// Values parsed for the findings subcommand. An empty string leaves its filter unset, and format
// falls back to jsonl.
struct FindingsOptions {
  std::string task_id;
  std::string check;
  std::string severity;
  std::string code;
  std::string format = "jsonl";
  std::string output;
};

int run_findings(const core::Settings& settings, const FindingsOptions& options) {
  store::FindingFilter filter;
  // The --check and --severity texts are already limited by IsMember checks at registration, so
  // enum_from_text only receives known names.
  if (!options.check.empty()) filter.check_code = model::enum_from_text<model::CheckCode>(options.check);
  if (!options.severity.empty()) filter.severity = model::enum_from_text<model::IssueSeverity>(options.severity);
  if (!options.code.empty()) filter.issue_code = options.code;
  // Any format other than "csv" exports JSON lines; the IsMember check on --format leaves only csv
  // or jsonl.
  const auto format = options.format == "csv" ? api::FindingExportFormat::CSV : api::FindingExportFormat::JSONL;

  open_task_store(settings);
  // The task is looked up first, so an unknown id gives a clear message and status 2 instead of an
  // empty export.
  store::Session session(settings.DATABASE_PATH);
  if (!session.get_task(options.task_id)) {
    std::cerr << "task not found: " << options.task_id << '\n';
    return 2;
  }
  if (options.output.empty()) {
    // Each piece goes straight to stdout. The sink answers false on a short write, and a false
    // overall result from export_findings is treated as a failure.
    const bool whole = api::export_findings(session, options.task_id, filter, {}, format, [](std::string_view piece) {
      return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
    });
    // Flushing is checked too, because buffered bytes can still fail to reach the stream after
    // every fwrite reported success.
    if (!whole || std::fflush(stdout) != 0) {
      std::cerr << "findings could not be written to standard output\n";
      return 2;
    }
    return 0;
  }
  // Binary mode keeps the exported bytes unchanged, with no newline translation, and trunc drops
  // any earlier content of the file.
  std::ofstream file(options.output, std::ios::binary | std::ios::trunc);
  if (!file) {
    std::cerr << "cannot open " << options.output << " for writing\n";
    return 2;
  }
  const bool whole = api::export_findings(session, options.task_id, filter, {}, format, [&file](std::string_view piece) {
    file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return static_cast<bool>(file);
  });
  // Closing before the check makes a failure while flushing the last buffered bytes show up in the
  // stream state tested below.
  file.close();
  if (!whole || !file) {
    std::cerr << "findings could not be written to " << options.output << '\n';
    return 2;
  }
  return 0;
}

}  // namespace

void register_findings_command(CLI::App& app, CommandTable& table) {
  auto* sub = app.add_subcommand("findings", "every finding of a stored task, as JSON lines or CSV");
  auto options = std::make_shared<FindingsOptions>();
  sub->add_option("task", options->task_id, "the task id")->required();
  std::vector<std::string> checks;
  // The accepted --check texts are built from kAllCheckCodes, so they match what enum_from_text
  // reads back.
  for (const auto code : model::kAllCheckCodes) checks.emplace_back(model::to_text(code));
  sub->add_option("--check", options->check, "only this check's findings")->check(CLI::IsMember(checks));
  sub->add_option("--severity", options->severity, "only findings of this severity")
      ->check(CLI::IsMember({"info", "warn", "error"}));
  sub->add_option("--code", options->code, "only findings with this issue code");
  sub->add_option("--format", options->format, "jsonl (default) or csv")->check(CLI::IsMember({"csv", "jsonl"}));
  sub->add_option("--output", options->output, "write to this file instead of standard output");
  table[sub] = [options](const core::Settings& settings) -> int { return run_findings(settings, *options); };
}

}  // namespace corvane::cli
