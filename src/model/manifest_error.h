// The base of every failure the platform manifest's reader, validator and loaders raise
// (relaxed_json.h, platform_manifest.h): callers that only report catch this one type, and
// `what()` is the text shown to the user. Thread-safe as any exception.
#pragma once

#include <stdexcept>

namespace corvane::model {

class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace corvane::model
