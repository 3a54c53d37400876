// What the API's routes are handed by whoever mounts them (the application host, a test): the
// engine's task lifecycle (the task store, the queue and the engine's configuration), the browser
// upload sessions and the settings the answers show. The lifecycle must outlive every route that
// holds the context. Read from any request thread.
#pragma once

#include <memory>

#include "api/upload_sessions.h"
#include "engine/task_lifecycle.h"

namespace corvane::api {

struct ApiContext {
  engine::TaskLifecycle& tasks;
  bool use_crypto_default = false;  // USE_CRYPTO_FLOW_DEFAULT
  std::shared_ptr<UploadRegistry> uploads;
};

}  // namespace corvane::api
