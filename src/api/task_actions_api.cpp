/*
 * Adds the HTTP routes that act on one existing checker task: cancel, delete, check again and
 * compare with another task. Each handler takes the task id from the path's capture. It runs the
 * engine call through answer_refusals, which turns an engine refusal into 404 or 409. Deleting a
 * task also removes the browser upload session holding its files when no task is counted inside
 * it. A recheck creates its new task through create_task with `enqueue`.
 */
#include "api/task_actions_api.h"

#include <exception>
#include <string>

#include "api/upload_sessions.h"
#include "core/logging.h"
#include "engine/task_actions.h"
#include "engine/task_compare.h"
#include "engine/task_lifecycle.h"
#include "store/task_store.h"

namespace corvane::api {
namespace {

// The capture stops at '/', so the id is one path segment and suffixes like "/cancel" stay outside
// it.
const std::string kTask = std::string(kApiPrefix) + "/checkers/tasks/([^/]+)";

std::shared_ptr<spdlog::logger> log() { return core::get_logger("corvane.api.task_actions"); }

// Runs an action; its refusal becomes the answer: 404 for a missing task, 409 for a state that
// does not allow it.
template <typename Action>
auto answer_refusals(Action&& action) {
  try {
    return action();
  } catch (const engine::TaskActionRefused& e) {
    // Every refusal reason other than NOT_FOUND becomes 409, with the refusal's text as `detail`.
    throw HttpError(e.reason() == engine::TaskActionRefused::Reason::NOT_FOUND ? 404 : 409, e.what());
  }
}

// A deleted task's browser upload session, when its manifest or dataset lies in one that no other
// task names: a session still named by a task stays, so that task can still be checked again.
void remove_upload_session_of(const std::filesystem::path& database, UploadRegistry& uploads,
                              const store::CheckerTask& task) {
  // The dataset path is looked at first, then the manifest. The first path held by a session
  // decides, and the function returns whether that session is kept or removed, so at most one
  // session is deleted.
  for (const auto& path : {task.dataset_path, task.config_path}) {
    const auto session = uploads.upload_session_holding(path);
    if (!session) continue;
    // Called after delete_task has returned; any task counted inside the session's folder keeps
    // the session.
    if (store::Session(database).count_tasks_inside(session->folder.string()) > 0) {
      log()->info("upload session kept for other tasks session={}", session->id);
      return;
    }
    try {
      uploads.delete_upload_session(session->id);
    } catch (const BrowserUploadError& e) {  // gone already (swept or removed)
      log()->info("upload session of task={} not removed: {}", task.id, e.what());
    }
    return;
  }
}

Json task_state(const std::string& task_id, model::TaskStatus status) {
  Json body = Json::object();
  body["task_id"] = task_id;
  body["status"] = model::to_text(status);
  return body;
}

}  // namespace

void register_task_action_routes(HttpApp& app, const ApiContext& context, EnqueueFunction enqueue) {
  // With no enqueue given, new tasks go to run_checker_task of the context's task lifecycle.
  if (!enqueue)
    enqueue = [&tasks = context.tasks](const std::string& task_id, const std::string& config_path,
                                       const std::string& dataset_path) {
      return tasks.run_checker_task(task_id, config_path, dataset_path);
    };
  engine::TaskLifecycle& tasks = context.tasks;

  app.post(
      kTask + "/cancel",
      [&tasks](const httplib::Request& req, httplib::Response& res) {
        const std::string task_id = req.matches[1];
        const auto status = answer_refusals([&] { return engine::cancel_task(tasks, task_id); });
        send_json(res, 200, task_state(task_id, status));
      },
      Callers::OWN_PAGE);

  app.del(
      kTask,
      [&tasks, uploads = context.uploads](const httplib::Request& req, httplib::Response& res) {
        const std::string task_id = req.matches[1];
        const auto deleted = answer_refusals([&] { return engine::delete_task(tasks, task_id); });
        // Runs only after the deletion succeeded; a refusal above throws first and leaves the
        // upload session untouched.
        remove_upload_session_of(tasks.config().database_path, *uploads, deleted);
        Json body = Json::object();
        body["task_id"] = task_id;
        body["deleted"] = true;
        send_json(res, 200, body);
      },
      Callers::OWN_PAGE);

  app.post(
      kTask + "/recheck",
      [context, enqueue](const httplib::Request& req, httplib::Response& res) {
        const std::string task_id = req.matches[1];
        const auto created = answer_refusals([&] {
          // recheck_task hands the source task to this callback, which rebuilds a create body from
          // its manifest, dataset and use_crypto. It passes that body as JSON text to create_task,
          // whose result becomes the answer.
          return engine::recheck_task(context.tasks, task_id, [&](const store::CheckerTask& source) {
            Json body = Json::object();
            body["config_path"] = source.config_path;
            body["dataset_path"] = source.dataset_path;
            body["use_crypto"] = source.use_crypto;
            return create_task(context, body.dump(), enqueue);
          });
        });
        send_json(res, 200, created);
      },
      Callers::OWN_PAGE);

  app.get(kTask + "/compare", [&tasks](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> base;
    // An absent `with` leaves `base` empty for compare_tasks. A present but empty one is answered
    // 422 at query.with.
    if (req.has_param("with")) {
      base = req.get_param_value("with");
      if (base->empty())
        throw ValidationError(std::vector<ValidationIssue>{{{"query", "with"}, "value must not be empty"}});
    }
    const std::string task_id = req.matches[1];
    const auto comparison =
        answer_refusals([&] { return engine::compare_tasks(tasks.config().database_path, task_id, base); });
    send_json(res, 200, engine::to_json(comparison));
  });
}

}  // namespace corvane::api
