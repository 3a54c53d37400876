// The web application's server with the browser-upload requests at hand, for the tests of the
// upload paths, quota, sessions and routes.
#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include <httplib.h>

#include "core/json_writer.h"
#include "support/api_server.h"
#include "support/held_upload.h"

namespace corvane::testing {

inline const std::string kUploads = "/api/v1/checkers/browser-upload-sessions";

// The application's server with the upload requests at hand.
class UploadServer : public testing::ApiServer {
 public:
  explicit UploadServer(const std::map<std::string, std::string>& overrides = {}) : ApiServer(overrides) {}

  std::string new_session() const {
    const auto res = client().Post(kUploads);
    if (!res || res->status != 200) throw std::runtime_error("session not created");
    return core::Json::parse(res->body)["session_id"].get<std::string>();
  }
  httplib::Result put_file(const std::string& session, const std::string& relative_path,
                           const std::string& body) const {
    return client().Put(file_url(session, relative_path), body, "application/octet-stream");
  }
  httplib::Result put_config(const std::string& session, const std::string& name,
                             const std::string& body) const {
    return client().Put(
        kUploads + "/" + session + "/config?filename=" + httplib::detail::encode_query_param(name), body,
        "application/octet-stream");
  }
  static std::string file_url(const std::string& session, const std::string& relative_path) {
    return kUploads + "/" + session +
           "/dataset?relative_path=" + httplib::detail::encode_query_param(relative_path);
  }
  // The session's folder (the upload root in its resolved form).
  std::filesystem::path session_dir(const std::string& session) const { return uploads().root() / session; }

};

inline std::string detail_of(const httplib::Result& res) {
  if (!res) return "<no answer>";
  const auto body = core::Json::parse(res->body, nullptr, false);
  return body.is_object() && body.contains("detail") && body["detail"].is_string()
             ? body["detail"].get<std::string>()
             : res->body;
}

// An upload of "12345678" whose second half is sent only by finish(); started at construction,
// it holds its target from the moment its temporary file exists.
// An upload held in flight that has begun once a temporary file exists in its session.
class HeldSessionUpload : public testing::HeldUpload {
 public:
  HeldSessionUpload(const UploadServer& server, const std::string& session, const std::string& relative_path)
      : testing::HeldUpload(server.port(), UploadServer::file_url(session, relative_path),
                            [dir = server.session_dir(session)] { return !part_files(dir).empty(); }) {}
  bool started() const { return begun(); }
};

// The names the upload tests use unqualified: `using namespace testing::upload_test_names;`.
namespace upload_test_names {
using testing::detail_of;
using testing::eventually;
using testing::kUploads;
using testing::part_files;
using testing::read_file;
using testing::UploadServer;
using testing::write_file;
using Overrides = std::map<std::string, std::string>;
using HeldUpload = testing::HeldSessionUpload;
}  // namespace upload_test_names

}  // namespace corvane::testing
