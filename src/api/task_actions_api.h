// The routes that act on an existing task, below "/api/v1/checkers/tasks/{task_id}": cancel it,
// delete it, check its folder again, and compare it with an earlier run of the same folder.
// Cancel, delete and recheck change what runs and what is stored, so, like task creation, only
// this application's page and clients that are no browser reach them. Thread-safe.
#pragma once

#include <memory>

#include "api/checker_api.h"
#include "api/http_app.h"
#include "api/upload_sessions.h"

namespace corvane::api {

// Adds the four routes to `app`; a recheck hands its new task to `enqueue` (default: the context's
// task queue), as task creation does. A deletion removes the task's session of the context's
// uploads with it.
void register_task_action_routes(HttpApp& app, const ApiContext& context, EnqueueFunction enqueue = {});

}  // namespace corvane::api
