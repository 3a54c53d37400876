// Uploads held in flight, for tests of what the upload routes do while a file is still arriving:
// a PUT of "12345678" whose second half is sent only when the test lets it go.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/http_app.h"

namespace corvane::testing {

// True once `predicate` holds, polled until `budget` has passed.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds budget = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

// Every temporary ".part" file below `dir`.
inline std::vector<std::filesystem::path> part_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) found.push_back(it->path());
  }
  return found;
}

// An upload of "12345678" to `url` on the loopback `port` whose second half is sent only by
// finish(); it has begun once `begun` holds (checked for up to 5 s).
class HeldUpload {
 public:
  HeldUpload(int port, const std::string& url, const std::function<bool()>& begun) {
    auto released = release_.get_future().share();
    result_ = std::async(std::launch::async, [port, url, released] {
      httplib::Client client(api::kHost, port);
      return client.Put(
          url, 8,
          [released](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) released.wait();
            sink.write(offset == 0 ? "1234" : "5678", 4);
            return true;
          },
          "application/octet-stream");
    });
    begun_ = eventually(begun);
  }
  ~HeldUpload() {
    if (result_.valid()) finish();
  }
  HeldUpload(const HeldUpload&) = delete;
  HeldUpload& operator=(const HeldUpload&) = delete;

  bool begun() const { return begun_; }
  httplib::Result finish() {
    release_.set_value();
    return result_.get();
  }

 private:
  std::promise<void> release_;
  std::future<httplib::Result> result_;
  bool begun_ = false;
};

}  // namespace corvane::testing
