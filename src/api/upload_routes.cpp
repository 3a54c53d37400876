/*
 * Adds the browser-upload routes to HttpApp and turns registry outcomes into answers. Each handler
 * hands the work to UploadRegistry: create a session, delete it, reset one area, work out an
 * upload target and stream the body into it with write_upload, or report the dataset folder. A
 * BrowserUploadError becomes an HttpError with its status and text. The config route also turns
 * any other exception into a 400 whose text has the server's folders cut out.
 */
#include "api/upload_routes.h"

#include <string>
#include <vector>

#include "model/platform_manifest.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;

const std::string kSessions = std::string(kApiPrefix) + "/checkers/browser-upload-sessions";

template <typename Call>
auto answer_upload_errors(Call&& call) {
  try {
    return call();
  } catch (const BrowserUploadError& e) {
    throw HttpError(e.status(), e.what());
  }
}

// An error's text for the client: a file system error without its paths, and the folders of
// this program's data cut out of any other text.
std::string without_server_paths(const std::exception& e, const UploadRegistry& uploads) {
  // A filesystem_error's what() includes the paths involved; its code's message does not.
  if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&e)) return fs_error->code().message();
  std::string text = e.what();
  for (const fs::path& folder : {uploads.root(), uploads.config().data_dir}) {
    const auto prefix = folder.string();
    // A prefix of fewer than two characters, such as "/" or an empty path, would match almost
    // anywhere, so it is skipped.
    if (prefix.size() < 2) continue;
    // Example: with data_dir "/d", the text "cannot open /d/x/m.enc here" becomes "cannot open
    // m.enc here". The search resumes after the inserted name, so a name that contains the prefix
    // cannot loop.
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      // The rest of the path goes too, up to the next blank or quote.
      auto stop = text.find_first_of(" \t\"'", at);
      if (stop == std::string::npos) stop = text.size();
      const auto name = fs::path(text.substr(at, stop - at)).filename().string();
      text.replace(at, stop - at, name);
      at += name.size();
    }
  }
  return text;
}

Json ok_answer() {
  Json answer = Json::object();
  answer["ok"] = true;
  return answer;
}

}  // namespace

void register_upload_routes(HttpApp& app, std::shared_ptr<UploadRegistry> uploads, const core::Sm4Key& sm4) {
  // Streamed, so that a stray body is thrown away piece by piece rather than held in memory.
  app.post_streamed(kSessions, [uploads](const httplib::Request&, httplib::Response& res, BodyStream&) {
    Json answer = Json::object();
    answer["session_id"] = uploads->create_upload_session();
    send_json(res, 200, answer);
  });

  app.del(kSessions + "/([^/]+)", [uploads](const httplib::Request& req, httplib::Response& res) {
    answer_upload_errors([&] { uploads->delete_upload_session(req.matches[1]); });
    send_json(res, 200, ok_answer());
  });

  app.del(kSessions + "/([^/]+)/([^/]+)", [uploads](const httplib::Request& req, httplib::Response& res) {
    // The area is checked here, so an unknown one gets a 422 validation list pointing at
    // path/area, like other request errors.
    const std::string area = req.matches[2];
    if (area != kConfigArea && area != kDatasetArea)
      throw ValidationError(std::vector<ValidationIssue>{
          {{"path", "area"}, "value is not a valid enumeration member; permitted: 'config', 'dataset'"}});
    answer_upload_errors([&] { uploads->reset_upload_area(req.matches[1], area); });
    send_json(res, 200, ok_answer());
  });

  app.put_streamed(kSessions + "/([^/]+)/config",
                   [uploads, sm4](const httplib::Request& req, httplib::Response& res, BodyStream& body) {
                     QueryReader query(req);
                     const auto filename = query.text("filename");
                     // The query is read before any registry call, so a request without the value
                     // is refused (422 in the tests) without touching the session.
                     query.finish();
                     const std::string session_id = req.matches[1];
                     // These are declared outside the try block so that the answer below can use
                     // them.
                     fs::path target;
                     std::int64_t size = 0;
                     try {
                       target = uploads->config_upload_target(session_id, filename);
                       // The manifest must load before it replaces one stored earlier under its name.
                       size = uploads->write_upload(session_id, target, body, true, [&sm4](const fs::path& part) {
                         // Loading throws for a part file that does not decrypt or parse. The
                         // exception reaches the 400 handler below, and the part file is not
                         // stored.
                         model::load_encrypted_platform_config(part, sm4);
                       });
                     } catch (const BrowserUploadError& e) {
                       throw HttpError(e.status(), e.what());
                     } catch (const std::exception& e) {
                       throw HttpError(400, std::string("配置文件解析失败: ") + without_server_paths(e, *uploads));
                     }
                     Json answer = ok_answer();
                     answer["path"] = target.string();
                     answer["name"] = target.filename().string();
                     answer["size"] = size;
                     send_json(res, 200, answer);
                   });

  app.put_streamed(kSessions + "/([^/]+)/dataset",
                   [uploads](const httplib::Request& req, httplib::Response& res, BodyStream& body) {
                     QueryReader query(req);
                     const auto relative_path = query.text("relative_path");
                     query.finish();
                     const std::string session_id = req.matches[1];
                     // The target check and the write share one wrapper, so a bad path or a broken
                     // limit answers with the error's own status.
                     const auto size = answer_upload_errors([&] {
                       const auto target = uploads->dataset_upload_target(session_id, relative_path);
                       return uploads->write_upload(session_id, target, body, false);
                     });
                     Json answer = ok_answer();
                     answer["size"] = size;
                     send_json(res, 200, answer);
                   });

  app.get(kSessions + "/([^/]+)/dataset", [uploads](const httplib::Request& req, httplib::Response& res) {
    // dataset_upload_path gives the dataset folder and its file count as a pair.
    const auto [root, count] = answer_upload_errors([&] { return uploads->dataset_upload_path(req.matches[1]); });
    Json answer = ok_answer();
    answer["path"] = root.string();
    answer["name"] = root.filename().string();
    answer["file_count"] = count;
    send_json(res, 200, answer);
  });
}

}  // namespace corvane::api
