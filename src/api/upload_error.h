// The error of a refused browser upload: the status it is answered with and the text shown to the
// user. Thrown by the upload path rules, the quota and the session registry; the upload routes
// turn it into the answer. A value type; thread-safe.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane::api {

// A refused upload request (status 400; 409 for a name clash, 410 for an upload superseded by a
// reset or a deletion) or an exceeded limit (status 413), with the text shown to the user.
class BrowserUploadError : public std::runtime_error {
 public:
  explicit BrowserUploadError(const std::string& message, int status = 400)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }
  bool too_large() const { return status_ == 413; }

 private:
  int status_;
};

// The "too large" kind: answered 413.
inline BrowserUploadError browser_upload_too_large(const std::string& message) {
  return BrowserUploadError(message, 413);
}

}  // namespace corvane::api
