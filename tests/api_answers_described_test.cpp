// The API description against the answers the running server really gives. Every failure below is
// driven over loopback, and each answer must be described for its operation: its status, and its
// `detail` one of the texts listed for that status (a list for 422). Conversely every status and
// text the description lists must be met by some request here, apart from the few named at the
// end with the reason they are not driven.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <tuple>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_description.h"
#include "api/upload_sessions.h"
#include "core/cancellation.h"
#include "core/settings.h"
#include "core/text_util.h"
#include "store/sqlite_db.h"
#include "support/api_server.h"
#include "support/test_support.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = core::Json;

const std::string kApi = "/api/v1/checkers";
const std::string kUploads = kApi + "/browser-upload-sessions";

// Status -1 marks that no complete answer was read.
struct Answer {
  int status = -1;
  std::string body;
};

// Sends `request` on a fresh connection and reads the first answer.
Answer exchange(int port, const std::string& request) {
  const int fd = testing::connect_loopback(port, 10);
  Answer answer;
  // A failed connection returns status -1, which check reports as "no answer".
  if (fd < 0) return answer;
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error result instead of SIGPIPE; the loop stops at
    // the first failed send.
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string text;
  char buffer[4096];
  // Reads until the head has ended and the whole Content-Length body has arrived; an answer
  // without a Content-Length in its head is read until the server closes and keeps status -1.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    const auto length_at = text.find("Content-Length: ");
    if (length_at == std::string::npos || length_at > head_end) continue;
    // 16 is the length of "Content-Length: "; stoul stops at the "\r" ending the value.
    const auto length = std::stoul(text.substr(length_at + 16));
    if (text.size() >= head_end + 4 + length) {
      answer.body = text.substr(head_end + 4, length);
      // In "HTTP/1.1 404 Not Found" the status digits are characters 9 to 11.
      answer.status = std::stoi(text.substr(9, 3));
      break;
    }
  }
  ::close(fd);
  return answer;
}

// "{...}" in `pattern` stands for any text.
bool matches_text(const std::string& text, const std::string& pattern) {
  std::string expression;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      // Jumps to the closing brace; the loop's ++i then steps past it, so "cannot open {path}"
      // becomes "cannot open " followed by a match-anything part.
      i = pattern.find('}', i);
      // [\s\S]* matches any text, newlines included, which "." alone would not.
      expression += "[\\s\\S]*";
    } else {
      // Escapes the regex metacharacters so the rest of the pattern matches literally.
      if (std::string("\\^$.|?*+()[]").find(pattern[i]) != std::string::npos) expression += '\\';
      expression += pattern[i];
    }
  }
  // regex_match needs the whole detail to fit, not just a part of it.
  return std::regex_match(text, std::regex(expression));
}

// The documented operations, found by method and concrete path, and what the requests met.
class DescribedAnswers {
 public:
  // Each "{name}" of a documented path becomes [^/?]+, one path segment, so
  // "/tasks/{task_id}/status" matches "/tasks/abc/status" but not "/tasks/a/b/status".
  DescribedAnswers() {
    for (const auto& [path, item] : api_description()["paths"].items()) {
      std::string pattern;
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '{') {
          i = path.find('}', i);
          pattern += "[^/?]+";
        } else {
          pattern += path[i];
        }
      }
      // One Op per method of each path, all sharing the path's regex.
      for (const auto& [method, operation] : item.items()) ops_.push_back({method, path, std::regex(pattern), operation});
    }
  }

  struct Op {
    std::string method;  // lower-case
    std::string path;
    std::regex pattern;
    Json operation;
    std::string id() const { return operation["operationId"].get<std::string>(); }
  };
  const std::vector<Op>& ops() const { return ops_; }

  // The operations whose path fits `target` (its query left out).
  std::vector<const Op*> on_path(const std::string& target) const {
    // The query is cut off before matching, since the patterns describe paths only.
    const auto path = target.substr(0, target.find('?'));
    std::vector<const Op*> found;
    for (const auto& op : ops_)
      if (std::regex_match(path, op.pattern)) found.push_back(&op);
    return found;
  }

  // Checks that `answer` to `method` `target` is described, and notes what it met. An answer to a
  // method the path lacks must be described for every operation of the path.
  void check(const std::string& label, const std::string& method, const std::string& target, const Answer& answer) {
    SCOPED_TRACE(label + ": " + method + " " + target.substr(0, 120));
    ASSERT_NE(answer.status, -1) << "no answer";
    std::vector<const Op*> ops;
    for (const auto* op : on_path(target)) {
      // A later match replaces an earlier one, so at most one operation is kept for a method the
      // path has.
      if (op->method == core::ascii_lower(method)) ops = {op};
    }
    // No operation for this method: the answer, such as a refusal of PATCH, must be described by
    // every operation on the path.
    if (ops.empty()) ops = on_path(target);
    ASSERT_FALSE(ops.empty()) << "no documented path";
    for (const auto* op : ops) {
      const auto& responses = op->operation["responses"];
      const auto key = std::to_string(answer.status);
      // The status must be listed in the operation's responses; answers below 400 are checked for
      // this alone.
      ASSERT_TRUE(responses.contains(key)) << op->id() << " answers " << answer.status << " undescribed: " << answer.body;
      if (answer.status < 400) continue;
      // Parsing without exceptions returns a discarded value on bad JSON, which fails the
      // is_object test with the body printed.
      const auto body = Json::parse(answer.body, nullptr, false);
      ASSERT_TRUE(body.is_object() && body.contains("detail")) << answer.body;
      if (answer.status == 422) {
        EXPECT_TRUE(body["detail"].is_array()) << answer.body;
        // A 422 detail is a list, its texts are not compared, and the met entry uses an empty
        // text, as unmet expects.
        met_.insert({op->id(), answer.status, ""});
        continue;
      }
      ASSERT_TRUE(body["detail"].is_string()) << answer.body;
      const auto detail = body["detail"].get<std::string>();
      bool described = false;
      // Every listed pattern the detail fits is marked met, so one answer can meet several texts.
      for (const auto& text : responses[key]["x-detail-texts"]) {
        if (matches_text(detail, text.get<std::string>())) {
          described = true;
          met_.insert({op->id(), answer.status, text.get<std::string>()});
        }
      }
      EXPECT_TRUE(described) << op->id() << " " << answer.status << " detail not described: " << detail;
    }
  }

  // Every (operation, status, text) the description lists that no request met, but those
  // `excused` answers true for.
  std::vector<std::string> unmet(const std::function<bool(const std::string& op, int status,
                                                           const std::string& text)>& excused) const {
    std::vector<std::string> missing;
    for (const auto& op : ops_) {
      for (const auto& [key, response] : op.operation["responses"].items()) {
        const int status = std::stoi(key);
        if (status < 400) continue;
        std::vector<std::string> texts;
        // A status without listed texts defaults to an empty list and so has nothing to be met.
        for (const auto& text : response.value("x-detail-texts", Json::array())) texts.push_back(text);
        // 422 answers are matched by status alone, using the empty text that check records.
        if (status == 422) texts = {""};
        for (const auto& text : texts) {
          if (met_.count({op.id(), status, text}) == 0 && !excused(op.id(), status, text))
            missing.push_back(op.id() + " " + key + " \"" + text + "\"");
        }
      }
    }
    return missing;
  }

 private:
  std::vector<Op> ops_;
  // (operationId, status, listed text pattern) of every answer met so far.
  std::set<std::tuple<std::string, int, std::string>> met_;
};

// The enqueue step of task creation: succeeds, throws, or answers no queue id.
std::atomic<int> g_enqueue_mode{0};
// Mode 0 gives a queue id, 1 throws, 2 gives an empty id; the test sets the mode before each
// request that creates or rechecks a task.
std::string test_enqueue(const std::string&, const std::string&, const std::string&) {
  if (g_enqueue_mode == 1) throw std::runtime_error("queue file locked");
  return g_enqueue_mode == 2 ? std::string() : std::string("queue-1");
}

class AnswerDriver {
 public:
  // Upload limits of 1000 bytes per file, 1500 bytes per session and 3 files, small enough for the
  // 413 cases below.
  AnswerDriver()
      : server_({{"BROWSER_UPLOAD_MAX_FILE_BYTES", "1000"},
                 {"BROWSER_UPLOAD_MAX_TOTAL_BYTES", "1500"},
                 {"BROWSER_UPLOAD_MAX_FILES", "3"}},
                test_enqueue) {}

  int port() const { return server_.port(); }
  const fs::path& dir() const { return server_.dir(); }
  core::Cancellations& cancellations() const { return server_.cancellations(); }
  const fs::path& db() const { return server_.db(); }
  const testing::TestSettings& settings() const { return server_.settings(); }
  // A Host naming the server's own loopback address and port, the one the "foreign host" case
  // departs from.
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }

  Answer send(const std::string& method, const std::string& target, const std::string& fields = "",
              const std::string& body = "") const {
    std::string request = method + " " + target + " HTTP/1.1\r\n" + host() + fields;
    // Content-Length is added only for a non-empty body whose fields announce neither a length nor
    // a coding, so the head cases keep exactly the fields they test.
    if (!body.empty() && fields.find("Content-Length") == std::string::npos &&
        fields.find("Transfer-Encoding") == std::string::npos)
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Connection: close asks the server to end the connection after its answer.
    request += "Connection: close\r\n\r\n" + body;
    return exchange(port(), request);
  }

  std::string new_session() const {
    const auto answer = send("POST", kUploads);
    // Throws if the answer is not JSON or lacks session_id, as when the upload root is unusable.
    return Json::parse(answer.body)["session_id"].get<std::string>();
  }
  fs::path session_dir(const std::string& session) const {
    return fs::weakly_canonical(server_.settings()->BROWSER_UPLOAD_DIR) / session;
  }

  // Inserts a task row straight into the store and commits it, with no file written; a null
  // result_path means the task has no report file.
  std::string add_task(const std::optional<std::string>& result_path, const std::string& status = "success",
                       const std::string& config_path = "/m.json", bool use_crypto = false,
                       const std::string& dataset_path = "/data") const {
    store::Session session(server_.db());
    store::CheckerTask task;
    task.config_path = config_path;
    task.dataset_path = dataset_path;
    task.status = model::enum_from_text<model::TaskStatus>(status);
    task.use_crypto = use_crypto;
    task.result_file_path = result_path;
    const auto id = session.insert_task(task).id;
    session.commit();
    return id;
  }

 private:
  testing::ApiServer server_;
};

// An upload whose last byte is sent only once release() is called; its temporary file exists
// once begun.
class HeldPut {
 public:
  HeldPut(int port, const std::string& target, const std::string& host) {
    fd_ = testing::connect_loopback(port, 10);
    // Announces two body bytes but sends only "x", so the server waits for the second while its
    // temporary file exists.
    const std::string head = "PUT " + target + " HTTP/1.1\r\n" + host + "Content-Length: 2\r\nConnection: close\r\n\r\nx";
    ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL);
  }
  ~HeldPut() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends the missing byte and reads until the server closes, parsing the status and body without
  // using Content-Length.
  Answer release() {
    ::send(fd_, "y", 1, MSG_NOSIGNAL);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    Answer answer;
    const auto head_end = text.find("\r\n\r\n");
    // More than 12 characters ensures the status digits at offset 9 are present; otherwise status
    // stays -1.
    if (text.size() > 12 && head_end != std::string::npos) {
      answer.status = std::stoi(text.substr(9, 3));
      answer.body = text.substr(head_end + 4);
    }
    return answer;
  }

 private:
  int fd_ = -1;
};

bool has_part_file(const fs::path& dir) {
  std::error_code ec;
  // The error_code form makes a missing or unreadable folder end the walk and answer false instead
  // of throwing.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // A name must be longer than ".part" itself, so a file named just ".part" does not count.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) return true;
  }
  return false;
}

bool eventually(const std::function<bool()>& predicate) {
  // Up to 500 tries 10 ms apart, about five seconds, then one last try.
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

TEST(ApiDescription, DescribesEveryAnswerTheServerGivesAndNothingItNeverGives) {
  // The mode is global, so it is reset in case an earlier test left it set.
  g_enqueue_mode = 0;
  AnswerDriver server;
  DescribedAnswers described;
  // A successful task without a report, shared by most requests below.
  const auto task = server.add_task(std::nullopt);
  // A concrete target for a documented path: a real task, and a fresh session for each request
  // (some requests delete theirs).
  const auto target_of = [&](const std::string& path) {
    std::string target = path;
    const auto put = [&](const std::string& name, const std::string& value) {
      const auto at = target.find("{" + name + "}");
      // Replaces only the first "{name}" of the path.
      if (at != std::string::npos) target.replace(at, name.size() + 2, value);
    };
    // A task's own path also takes DELETE, which removes it: a task of its own each time.
    put("task_id", path.ends_with("/tasks/{task_id}") ? server.add_task(std::nullopt) : task);
    // A session only for paths that take one; new_session itself sends a request to the server.
    if (target.find("{session_id}") != std::string::npos) put("session_id", server.new_session());
    put("area", "dataset");
    return target;
  };

  // The server's own refusals, for every operation.
  const std::string long_field = "X-Long: " + std::string(33 << 10, 'l') + "\r\n";
  std::string many_fields;
  // 101 extra fields beside the Host and Connection fields send() adds.
  for (int i = 0; i < 101; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  struct HeadCase {
    std::string name;
    std::string fields;
    std::string body = "";
    bool skip_uploads = false;  // an upload would wait for the announced body
  };
  const std::vector<HeadCase> head_cases = {
      {"folded field", "X-A: 1\r\n  folded\r\n"},
      {"field without colon", "Broken Field\r\n"},
      {"repeated Host", "Host: 127.0.0.1\r\n"},
      {"repeated Origin", "Origin: a\r\nOrigin: b\r\n"},
      {"repeated Sec-Fetch-Site", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: same-origin\r\n"},
      {"repeated length", "Content-Length: 0\r\nContent-Length: 0\r\n"},
      {"repeated coding", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"length and coding", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"},
      {"bad length", "Content-Length: 1x\r\n"},
      {"other coding", "Transfer-Encoding: gzip\r\n"},
      {"long head", long_field},
      {"many fields", many_fields},
      {"foreign origin", "Origin: http://elsewhere.example\r\n"},
      {"range that does not parse", "Range: pages=1\r\n"},
      {"cross-site fetch", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"},
      {"chunked body", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"body over the limit", "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n", "", true},
  };
  // Every head case is sent to every documented operation, upper-casing the description's method
  // names.
  for (const auto& op : described.ops()) {
    const auto method = core::ascii_upper(op.method);
    const bool upload = method == "PUT";
    for (const auto& c : head_cases) {
      if (c.skip_uploads && upload) continue;
      // A fresh target per case, since some answers remove their task or session.
      const auto target = target_of(op.path);
      described.check(c.name, method, target, server.send(method, target, c.fields, c.body));
    }
    auto target = target_of(op.path);
    const auto host_field = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // Sent raw so send()'s own Host is absent; exchange reads by Content-Length, so no Connection:
    // close is needed.
    described.check("foreign host", method, target,
                    exchange(server.port(), method + " " + target + " HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n"));
    // The extra "x" after the version makes the request line malformed.
    described.check("bad request line", method, target,
                    exchange(server.port(), method + " " + target + " HTTP/1.1 x\r\n" + host_field + "\r\n"));
    described.check("chunks in HTTP/1.0", method, target,
                    exchange(server.port(), method + " " + target + " HTTP/1.0\r\n" + host_field +
                                                "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
    // A query of over 9000 characters on a documented path.
    target = target_of(op.path) + "?pad=" + std::string(9000, 'p');
    described.check("long target", method, target, server.send(method, target));
    // PATCH is documented for none of these paths, so check requires every operation of the path
    // to describe the answer.
    if (op.path.rfind("/api/", 0) == 0) {
      target = target_of(op.path);
      described.check("method the path lacks", "PATCH", target, server.send("PATCH", target));
    }
  }

  // The routes' own answers.
  const auto check = [&](const std::string& label, const std::string& method, const std::string& target,
                         int status, const std::string& fields = "", const std::string& body = "") {
    const auto answer = server.send(method, target, fields, body);
    EXPECT_EQ(answer.status, status) << label << ": " << answer.body;
    described.check(label, method, target, answer);
  };
  const auto manifest = server.dir() / "m.json";
  testing::write_file(manifest, testing::manifest_json());
  // An arbitrary byte under an .enc name and a broken JSON file, to provoke the manifest refusals
  // below.
  testing::write_file(server.dir() / "m.enc", "x");
  testing::write_file(server.dir() / "broken.json", "{");
  fs::create_directories(server.dir() / "ds");
  const auto create = [&](const std::string& config, const std::string& crypto) {
    return R"({"config_path": ")" + (server.dir() / config).string() + R"(", "dataset_path": ")" +
           (server.dir() / "ds").string() + R"(", "use_crypto": )" + crypto + "}";
  };
  const std::string json = "Content-Type: application/json\r\n";
  // A body of "{" is no JSON object, so the request is refused with a validation list.
  check("not JSON", "POST", kApi + "/tasks", 422, json, "{");
  check("plain manifest in the crypto flow", "POST", kApi + "/tasks", 400, json, create("m.json", "true"));
  check("encrypted manifest in the plain flow", "POST", kApi + "/tasks", 400, json, create("m.enc", "false"));
  g_enqueue_mode = 1;
  check("enqueue fails", "POST", kApi + "/tasks", 503, json, create("m.json", "false"));
  g_enqueue_mode = 2;
  check("no queue id", "POST", kApi + "/tasks", 503, json, create("m.json", "false"));
  g_enqueue_mode = 0;
  // While shutdown is requested task creation answers 503; reset restores normal answers for the
  // rest of the test.
  server.cancellations().request_shutdown();
  check("shutting down", "POST", kApi + "/tasks", 503, json, create("m.json", "false"));
  server.cancellations().reset();
  // The first chunk of 5 bytes is whole, but "zz" is no chunk size, so the body breaks off.
  check("chunks that break off", "POST", kApi + "/tasks", 400, json + "Transfer-Encoding: chunked\r\n",
        "5\r\n{\"a\"}\r\nzz\r\n");
  check("limit out of bounds", "GET", kApi + "/tasks?limit=0", 422);
  // Every task sub-resource answering GET, used for the 404 and store-failure cases.
  const std::vector<std::string> task_parts = {"", "/status", "/events", "/report", "/report/download", "/findings",
                                                "/findings.csv", "/findings.jsonl", "/findings/summary"};
  for (const auto& part : task_parts) check("unknown task", "GET", kApi + "/tasks/no-such-task" + part, 404);
  check("page size out of bounds", "GET", kApi + "/tasks/" + task + "/findings?limit=501", 422);
  check("no such check", "GET", kApi + "/tasks/" + task + "/findings.csv?check=size", 422);
  check("no such sort key", "GET", kApi + "/tasks/" + task + "/findings.jsonl?sort=size", 422);
  // The shared task has no result file, so its report cannot be given yet.
  check("no report yet", "GET", kApi + "/tasks/" + task + "/report", 409);
  check("no report yet", "GET", kApi + "/tasks/" + task + "/report/download", 409);
  // A report path naming a file that does not exist.
  const auto gone = server.add_task((server.dir() / "gone.json").string());
  check("report file gone", "GET", kApi + "/tasks/" + gone + "/report", 404);
  check("report file gone", "GET", kApi + "/tasks/" + gone + "/report/download", 404);
  check("encrypted not a boolean", "GET", kApi + "/tasks/" + gone + "/report/download?encrypted=maybe", 422);
  // The report path names the file holding "{", which does not parse.
  const auto broken = server.add_task((server.dir() / "broken.json").string());
  check("report does not parse", "GET", kApi + "/tasks/" + broken + "/report", 500);
  check("no path", "GET", kApi + "/config-preview", 422);
  check("no manifest there", "GET", kApi + "/config-preview?path=" + (server.dir() / "none.json").string(), 404);
  check("manifest does not load", "GET",
        kApi + "/config-preview?path=" + (server.dir() / "broken.json").string() + "&use_crypto=false", 500);
  // The actions on a task.
  const auto pending = server.add_task(std::nullopt, "pending");
  const auto other_pending = server.add_task(std::nullopt, "pending");
  const auto tasks = kApi + "/tasks/";
  for (const std::string action : {"/cancel", "/recheck"}) check("unknown task", "POST", tasks + "x" + action, 404);
  check("unknown task", "DELETE", tasks + "x", 404);
  check("unknown task", "GET", tasks + "x/compare", 404);
  // The shared task is already successful, so cancelling it conflicts.
  check("cancel a finished task", "POST", tasks + task + "/cancel", 409);
  check("cancel a pending task", "POST", tasks + other_pending + "/cancel", 200);
  check("delete an active task", "DELETE", tasks + pending, 409);
  check("delete a finished task", "DELETE", tasks + server.add_task(std::nullopt), 200);
  check("recheck an active task", "POST", tasks + pending + "/recheck", 409);
  // The shared task's manifest path "/m.json" does not exist, so rechecking it is refused.
  check("manifest gone", "POST", tasks + task + "/recheck", 422);
  const auto ds = (server.dir() / "ds").string();
  // earlier is added before plain with the same manifest and dataset; the compare requests below
  // expect plain to find a base while the shared task, added first, finds none.
  const auto earlier = server.add_task(std::nullopt, "success", manifest.string(), false, ds);
  const auto plain = server.add_task(std::nullopt, "success", manifest.string(), false, ds);
  // A task marked for the crypto flow but pointing at the plain manifest.
  check("plain manifest in the crypto flow", "POST",
        tasks + server.add_task(std::nullopt, "success", manifest.string(), true, ds) + "/recheck", 400);
  // A failed task with the .enc manifest in the plain flow.
  check("encrypted manifest in the plain flow", "POST",
        tasks + server.add_task(std::nullopt, "failed", (server.dir() / "m.enc").string(), false, ds) + "/recheck",
        400);
  g_enqueue_mode = 1;
  check("enqueue fails", "POST", tasks + plain + "/recheck", 503);
  g_enqueue_mode = 2;
  check("no queue id", "POST", tasks + plain + "/recheck", 503);
  g_enqueue_mode = 0;
  server.cancellations().request_shutdown();
  check("shutting down", "POST", tasks + plain + "/recheck", 503);
  server.cancellations().reset();
  // After the failing modes are reset, the same recheck succeeds.
  check("recheck", "POST", tasks + plain + "/recheck", 200);
  check("no earlier run", "GET", tasks + task + "/compare", 404);
  check("base not finished", "GET", tasks + plain + "/compare?with=" + pending, 409);
  // An empty base id fails validation rather than naming a task.
  check("empty base", "GET", tasks + plain + "/compare?with=", 422);
  check("compare", "GET", tasks + plain + "/compare", 200);
  check("compare with a base", "GET", tasks + plain + "/compare?with=" + earlier, 200);
  {
    // A task store that fails: every route reading it answers 500.
    store::Connection(server.db()).exec("ALTER TABLE checker_task RENAME TO checker_task_away");
    check("store fails", "POST", kApi + "/tasks", 500, json, create("m.json", "false"));
    check("store fails", "GET", kApi + "/tasks", 500);
    for (const auto& part : task_parts) check("store fails", "GET", kApi + "/tasks/" + task + part, 500);
    check("store fails", "GET", kApi + "/tasks/" + task + "/compare", 500);
    for (const std::string action : {"/cancel", "/recheck"}) check("store fails", "POST", tasks + task + action, 500);
    check("store fails", "DELETE", tasks + task, 500);
    store::Connection(server.db()).exec("ALTER TABLE checker_task_away RENAME TO checker_task");
  }

  // A 31-character id and a 32-character id naming no session; each route on them must answer 400.
  const std::string invalid = std::string(31, 'a');
  const std::string missing = std::string(32, 'b');
  for (const auto& id : {invalid, missing}) {
    check("session refused", "DELETE", kUploads + "/" + id, 400);
    check("session refused", "DELETE", kUploads + "/" + id + "/config", 400);
    check("session refused", "PUT", kUploads + "/" + id + "/config?filename=m.enc", 400, "", "x");
    check("session refused", "PUT", kUploads + "/" + id + "/dataset?relative_path=a", 400, "", "x");
    check("session refused", "GET", kUploads + "/" + id + "/dataset", 400);
  }
  const auto session = server.new_session();
  const auto config = kUploads + "/" + session + "/config?filename=";
  const auto file = kUploads + "/" + session + "/dataset?relative_path=";
  check("no such area", "DELETE", kUploads + "/" + session + "/other", 422);
  check("no file name", "PUT", kUploads + "/" + session + "/config", 422, "", "x");
  check("not an .enc name", "PUT", config + "m.json", 400, "", "x");
  check("name too long", "PUT", config + std::string(300, 'n') + ".enc", 400, "", "x");
  check("manifest does not load", "PUT", config + "m.enc", 400, "", "not encrypted");
  check("manifest too large", "PUT", config + "m.enc", 413, "", std::string(kConfigMaxBytes + 1, 'm'));
  check("no relative path", "PUT", kUploads + "/" + session + "/dataset", 422, "", "x");
  // "..%2Fx" decodes to "../x", a path climbing out of the dataset area.
  check("climbs out", "PUT", file + "..%2Fx", 400, "", "x");
  check("name too long", "PUT", file + std::string(300, 'n'), 400, "", "x");
  check("nothing uploaded", "GET", kUploads + "/" + session + "/dataset", 400);
  // 1001 bytes exceed the 1000-byte file limit.
  check("file over its limit", "PUT", file + "big", 413, "", std::string(1001, 'b'));
  check("a file", "PUT", file + "a", 200, "", "a");
  check("a file where a folder goes", "PUT", file + "a%2Fb", 409, "", "b");
  check("a second file", "PUT", file + "b", 200, "", std::string(1000, 'b'));
  // 1 + 1000 bytes are already stored, so 600 more would make 1601, past the 1500-byte session
  // limit.
  check("session total exceeded", "PUT", file + "c", 413, "", std::string(600, 'c'));
  // 1 + 1000 + 1 = 1002 bytes in three files, within both limits.
  check("a third file", "PUT", file + "c", 200, "", "c");
  // A fourth file exceeds the three-file limit.
  check("file count exceeded", "PUT", file + "d", 413, "", "d");
  {
    const auto busy = server.new_session();
    HeldPut first(server.port(), kUploads + "/" + busy + "/dataset?relative_path=held", server.host());
    // Waits until the held upload's temporary file exists, so the second upload meets it.
    ASSERT_TRUE(eventually([&] { return has_part_file(server.session_dir(busy)); }));
    check("same file arriving", "PUT", kUploads + "/" + busy + "/dataset?relative_path=held", 400, "", "x");
    // The held upload still completes once its last byte arrives.
    EXPECT_EQ(first.release().status, 200);
  }
  // Links and files planted where the store makes its folders.
  testing::TempDir outside;
  const auto planted = server.new_session();
  // The config area is a link to a folder outside the session.
  fs::create_directory_symlink(outside.path(), server.session_dir(planted) / "config");
  fs::create_directories(server.session_dir(planted) / "dataset");
  fs::create_directory_symlink(outside.path(), server.session_dir(planted) / "dataset" / "out");
  check("config area leads out", "PUT", kUploads + "/" + planted + "/config?filename=m.enc", 400, "", "x");
  check("dataset path leads out", "PUT", kUploads + "/" + planted + "/dataset?relative_path=out%2Fx", 400, "", "x");
  const auto blocked = server.new_session();
  // A plain file occupies the path the config area folder needs.
  testing::write_file(server.session_dir(blocked) / "config", "a file where the area goes");
  check("a file where the config area goes", "PUT", kUploads + "/" + blocked + "/config?filename=m.enc", 409, "", "x");
  const auto crowded = server.new_session();
  // Four files written straight to disk, one past the three-file limit, so listing the area
  // refuses.
  for (const auto* name : {"a", "b", "c", "d"}) testing::write_file(server.session_dir(crowded) / "dataset" / name, "x");
  check("too many files on disk", "GET", kUploads + "/" + crowded + "/dataset", 413);
  const auto heavy = server.new_session();
  // 1501 bytes on disk, one past the 1500-byte session limit.
  testing::write_file(server.session_dir(heavy) / "dataset" / "a", std::string(1501, 'h'));
  check("too many bytes on disk", "GET", kUploads + "/" + heavy + "/dataset", 413);

  // Uploads overtaken by a reset of their area or the deletion of their session.
  for (const std::string area : {"config", "dataset"}) {
    for (const bool delete_session : {false, true}) {
      const auto id = server.new_session();
      const auto target = kUploads + "/" + id + "/" + area + (area == "config" ? "?filename=m.enc" : "?relative_path=f");
      HeldPut held(server.port(), target, server.host());
      ASSERT_TRUE(eventually([&] { return has_part_file(server.session_dir(id)); })) << area;
      check("reset while uploading", "DELETE", kUploads + "/" + id + (delete_session ? "" : "/" + area), 200);
      const auto answer = held.release();
      // The upload whose area or session vanished while it waited is answered 410.
      EXPECT_EQ(answer.status, 410) << area << " " << answer.body;
      described.check("upload overtaken", "PUT", target, answer);
    }
  }

  // An upload root that cannot be written: no session can be made.
  const fs::path uploads = server.settings()->BROWSER_UPLOAD_DIR;
  // The upload root is moved aside and a plain file put in its place, then the folder is restored.
  fs::rename(uploads, uploads.string() + ".away");
  testing::write_file(uploads, "not a folder");
  check("upload root unusable", "POST", kUploads, 500);
  fs::remove(uploads);
  fs::rename(uploads.string() + ".away", uploads);

  // What is not driven here, and why.
  const auto unmet = described.unmet([](const std::string& op, int status, const std::string& text) {
    // The library's own 400: no head that passes our rules makes it refuse.
    if (text == "Bad Request") return true;
    // A store locked by another writer past its busy wait of 5 s.
    if (status == 503 && text == "task store is busy (database is locked); try again") return true;
    // Handlers whose failures need a broken system (a full disk, a file that cannot be read).
    if (text == "Internal Server Error" &&
        (op == "get_config_preview" || op == "get_runtime_options" || op == "root" ||
         op.find("browser") != std::string::npos))
      return op != "create_browser_upload_session";
    // Everything else listed must have been met; create_browser_upload_session is kept out of the
    // Internal Server Error excuse because the unusable upload root drives its 500.
    return false;
  });
  // Prints each unmet (operation, status, text) on its own line.
  EXPECT_TRUE(unmet.empty()) << "described but never answered:\n" << [&] {
    std::string list;
    for (const auto& line : unmet) list += "  " + line + "\n";
    return list;
  }();
}

}  // namespace
}  // namespace corvane::api
