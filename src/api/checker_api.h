// The checker REST API under "/api/v1/checkers": task creation (hand-over to the task queue), the
// task list, a task's detail, status, events and reports, the manifest preview and the runtime
// options. The handlers keep no state between requests; each opens its own task-store session.
// Thread-safe: the routes run concurrently on the server's request threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/api_context.h"
#include "api/http_app.h"
#include "engine/task_service.h"

namespace corvane::api {

// Hands a created task to the queue; returns the queue entry id or throws.
using EnqueueFunction = engine::EnqueueFunction;

// Creates a task from the body of POST "/tasks" as that route does (validation, refusals, queueing)
// and answers {task_id, status}; throws HttpError / ValidationError with the route's answers.
Json create_task(const ApiContext& context, const std::string& body, const EnqueueFunction& enqueue);

// Adds the checker routes to `app`. `enqueue` defaults to the context's task queue.
void register_checker_routes(HttpApp& app, const ApiContext& context, EnqueueFunction enqueue = {});


}  // namespace corvane::api
