// The desktop platform on Linux: GTK 3 message boxes and file choosers, and a WebKitGTK window
// whose page gets `window.DesktopApi`. The page's calls arrive as script messages on the GUI
// thread ({id, method, args} as JSON text) and are answered by resolving the call's promise. The
// bridge is given to the top frame of the application's own pages only: its message handler exists
// only in an isolated script world whose one script (the relay, see bridge_script.h) is injected
// into the top frame alone, navigation away from the application's address is refused, and a
// message that arrives while the window shows any other page is dropped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/logging.h"
#include "desktop/desktop_platform.h"
#include "desktop/platform/linux/bridge_script.h"

namespace corvane::desktop {
namespace {

using core::Json;

auto logger() { return core::get_logger("desktop"); }

std::string html_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A modal message box without owner, captioned `title`, with the given buttons; the first button
// listed after `default_response` is focused. Answers the response. `*open_box` holds the box while
// it is shown.
int run_message_box(GtkMessageType type, const std::string& title, const std::string& text,
                    std::initializer_list<std::pair<const char*, int>> buttons, int default_response,
                    GtkWidget** open_box) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  for (const auto& [label, response] : buttons) gtk_dialog_add_button(GTK_DIALOG(dialog), label, response);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), default_response);
  if (GtkWidget* focus = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), default_response))
    gtk_widget_grab_focus(focus);
  GtkWidget* outer_box = *open_box;
  *open_box = dialog;
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  *open_box = outer_box;
  gtk_widget_destroy(dialog);
  return response;
}

class GtkDesktopPlatform final : public DesktopPlatform {
 public:
  void show_warning(const std::string& title, const std::string& text) override {
    run_message_box(GTK_MESSAGE_WARNING, title, text, {{"确定", GTK_RESPONSE_OK}}, GTK_RESPONSE_OK, &open_box_);
  }
  void show_error(const std::string& title, const std::string& text) override {
    run_message_box(GTK_MESSAGE_ERROR, title, text, {{"确定", GTK_RESPONSE_OK}}, GTK_RESPONSE_OK, &open_box_);
  }
  bool confirm(const std::string& title, const std::string& text) override {
    logger()->info("asking before closing: {}", text);
    return run_message_box(GTK_MESSAGE_WARNING, title, text, {{"是(_Y)", GTK_RESPONSE_YES}, {"否(_N)", GTK_RESPONSE_NO}},
                           GTK_RESPONSE_NO, &open_box_) == GTK_RESPONSE_YES;
  }

  bool has_window() const override { return window_ != nullptr; }

  void pick_folder(const std::string& title, const std::string& accept_label, DialogCallback done) override {
    open_chooser(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, accept_label, {}, std::move(done));
  }
  void open_file(DialogCallback done) override {
    open_chooser("选择文件", GTK_FILE_CHOOSER_ACTION_OPEN, "打开", {}, std::move(done));
  }
  void open_folder(DialogCallback done) override {
    open_chooser("选择目录", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", {}, std::move(done));
  }
  void save_file(const SaveDialogRequest& request, DialogCallback done) override {
    open_chooser("保存报告", GTK_FILE_CHOOSER_ACTION_SAVE, "保存", request, std::move(done));
  }

  void run_window(const WindowLayout& layout, DesktopBridge& bridge, WindowEvents events) override;
  void request_close() override {
    g_idle_add(
        [](gpointer self) -> gboolean {
          auto* platform = static_cast<GtkDesktopPlatform*>(self);
          if (platform->window_) gtk_window_close(GTK_WINDOW(platform->window_));
          return G_SOURCE_REMOVE;
        },
        this);
  }
  void request_stop() override {
    g_idle_add(
        [](gpointer self) -> gboolean {
          return static_cast<GtkDesktopPlatform*>(self)->stop_step() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        this);
  }

 private:
  struct ChooserCall {
    GtkDesktopPlatform* platform;
    GtkFileChooserNative* chooser;
    DialogCallback done;
  };

  void open_chooser(const std::string& title, GtkFileChooserAction action, const std::string& accept_label,
                    const std::optional<SaveDialogRequest>& save, DialogCallback done);
  static void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data);
  void finish_chooser(ChooserCall* call, DialogOutcome outcome);
  void run_test_command(const std::string& command);

  bool is_own_page(const char* uri) const {
    return uri && (std::string(uri) == layout_.url || std::string(uri).rfind(layout_.url + "/", 0) == 0);
  }
  // One turn of a stop request on the GUI thread; true while a message box is still closing.
  bool stop_step();
  void answer(std::int64_t id, const BridgeResult& result);
  void on_script_message(WebKitJavascriptResult* message);
  void run_test_control();

  WindowLayout layout_;
  WindowEvents events_;
  DesktopBridge* bridge_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  ChooserCall* open_chooser_ = nullptr;  // the file dialog shown now, if any
  GtkWidget* open_box_ = nullptr;        // the message box shown now, if any
  bool stop_requested_ = false;
};

bool GtkDesktopPlatform::stop_step() {
  if (!stop_requested_) {
    stop_requested_ = true;
    logger()->info("stop requested, closing the window");
    if (events_.stop_requested) events_.stop_requested();
  }
  // A box is answered as if dismissed; the window closes on a later turn, once the box is gone.
  if (open_box_) {
    gtk_dialog_response(GTK_DIALOG(open_box_), GTK_RESPONSE_DELETE_EVENT);
    return true;
  }
  if (window_) gtk_window_close(GTK_WINDOW(window_));
  return false;
}

void GtkDesktopPlatform::open_chooser(const std::string& title, GtkFileChooserAction action,
                                      const std::string& accept_label, const std::optional<SaveDialogRequest>& save,
                                      DialogCallback done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, action, accept_label.c_str(), "取消");
  if (!chooser) {
    done(DialogOutcome::failed("无法创建文件对话框"));
    return;
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), save->suggested_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, save->filter_name.c_str());
    gtk_file_filter_add_pattern(filter, save->filter_pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  }
  auto* call = new ChooserCall{this, chooser, std::move(done)};
  open_chooser_ = call;
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), call);
  logger()->info("file dialog opened: {}", title);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkDesktopPlatform::on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* call = static_cast<ChooserCall*>(data);
  DialogOutcome outcome = DialogOutcome::cancelled();
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    // A chosen item without a path of the file system (a remote location) counts as nothing chosen.
    if (path && *path) outcome = DialogOutcome::chosen(path);
    g_free(path);
  }
  call->platform->finish_chooser(call, std::move(outcome));
}

void GtkDesktopPlatform::finish_chooser(ChooserCall* call, DialogOutcome outcome) {
  if (open_chooser_ == call) open_chooser_ = nullptr;
  DialogCallback done = std::move(call->done);
  g_object_unref(call->chooser);
  delete call;
  done(std::move(outcome));
}

void GtkDesktopPlatform::answer(std::int64_t id, const BridgeResult& result) {
  if (!view_) return;
  const std::string script = "window.__corvaneBridgeAnswer(" + std::to_string(id) + ", " +
                             core::dump_json(result.to_json()) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkDesktopPlatform::on_script_message(WebKitJavascriptResult* message) {
  // The handler lives in the relay's world, which only the top frame's relay script enters; what
  // is left to check here is the page that frame shows.
  if (!view_ || !is_own_page(webkit_web_view_get_uri(view_))) {
    logger()->warn("bridge message from a foreign page dropped");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  gchar* text = jsc_value_to_string(value);
  const Json call = Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer() || !call.contains("method") ||
      !call["method"].is_string()) {
    logger()->warn("malformed bridge message dropped");
    return;
  }
  const auto id = call["id"].get<std::int64_t>();
  const Json args = call.contains("args") ? call["args"] : Json::array();
  bridge_->call(call["method"].get<std::string>(), args, [this, id](BridgeResult result) { answer(id, result); });
}

void GtkDesktopPlatform::run_window(const WindowLayout& layout, DesktopBridge& bridge, WindowEvents events) {
  layout_ = layout;
  events_ = std::move(events);
  bridge_ = &bridge;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
                     static_cast<GtkDesktopPlatform*>(self)->on_script_message(message);
                   }),
                   this);
  // The handler exists in the relay's isolated world only: no script of a page, in any frame, can
  // post to it.
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, kBridgeHandler, kBridgeWorld))
    logger()->error("the desktop bridge's message handler cannot be registered");
  const std::string page_script = bridge_page_script(layout.url);
  const std::string relay_script = bridge_relay_script(layout.url);
  WebKitUserScript* scripts[] = {
      webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
      webkit_user_script_new_for_world(relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr),
  };
  for (WebKitUserScript* script : scripts) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // Only the application's own pages are shown in the window.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     auto* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     auto* platform = static_cast<GtkDesktopPlatform*>(self);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && platform->is_own_page(uri))
                       return FALSE;
                     logger()->warn("navigation refused: {}", uri ? uri : "");
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED)
                       logger()->info("desktop page loaded: {}", webkit_web_view_get_uri(view));
                   }),
                   nullptr);
  g_signal_connect(view_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) -> gboolean {
                     if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
                     auto* platform = static_cast<GtkDesktopPlatform*>(self);
                     const std::string reason = error ? error->message : "unknown error";
                     logger()->error("desktop page failed to load: {} ({})", uri ? uri : "", reason);
                     const std::string page =
                         "<!doctype html><meta charset=\"utf-8\"><title>Corvane</title>"
                         "<body style=\"font-family:sans-serif;margin:3em\"><h2>无法打开 Corvane 界面</h2>"
                         "<p>本地服务 " + html_escape(platform->layout_.url) + " 没有响应：" + html_escape(reason) +
                         "</p><p><a href=\"" + html_escape(platform->layout_.url) + "\">重试</a></p></body>";
                     webkit_web_view_load_alternate_html(view, page.c_str(), uri, nullptr);
                     return TRUE;
                   }),
                   this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), layout.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), layout.width, layout.height);
  GdkGeometry limits{};
  limits.min_width = layout.min_width;
  limits.min_height = layout.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "corvane");
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* platform = static_cast<GtkDesktopPlatform*>(self);
                     const bool allow = !platform->events_.closing || platform->events_.closing();
                     return allow ? FALSE : TRUE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* platform = static_cast<GtkDesktopPlatform*>(self);
                     platform->window_ = nullptr;
                     platform->view_ = nullptr;
                     if (platform->events_.closed) platform->events_.closed();
                     gtk_main_quit();
                   }),
                   this);
  run_test_control();
  webkit_web_view_load_uri(view_, layout.url.c_str());
  gtk_widget_show_all(window_);
  gtk_main();
}

// Tests drive the window through a control file named by CORVANE_DESKTOP_TEST_CONTROL (a FIFO),
// one command per line:
//   js BODY          runs BODY as the body of an async JavaScript function in the page;
//   answer PATH      answers the open file dialog with PATH (chosen), or with nothing (cancelled)
//                    when PATH is empty, as the user would.
// Each command's outcome is printed on standard output as one "test-control: " line of JSON.
void GtkDesktopPlatform::run_test_control() {
  const char* control = std::getenv("CORVANE_DESKTOP_TEST_CONTROL");
  if (!control || !*control) return;
  GError* error = nullptr;
  GIOChannel* channel = g_io_channel_new_file(control, "r+", &error);
  if (!channel) {
    logger()->error("test control {} cannot be opened: {}", control, error ? error->message : "");
    g_clear_error(&error);
    return;
  }
  g_io_add_watch(channel, G_IO_IN, +[](GIOChannel* source, GIOCondition, gpointer self) -> gboolean {
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(source, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL || !line) return TRUE;
    std::string command(line, length);
    g_free(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    static_cast<GtkDesktopPlatform*>(self)->run_test_command(command);
    return TRUE;
  }, this);
}

namespace {

void print_test_reply(const Json& reply) {
  std::printf("test-control: %s\n", core::dump_json(reply).c_str());
  std::fflush(stdout);
}

}  // namespace

void GtkDesktopPlatform::run_test_command(const std::string& command) {
  if (command.rfind("answer", 0) == 0) {
    const std::string path = command.size() > 7 ? command.substr(7) : std::string();
    Json reply = Json::object();
    reply["answered"] = open_chooser_ != nullptr;
    if (open_chooser_) {
      gtk_native_dialog_hide(GTK_NATIVE_DIALOG(open_chooser_->chooser));
      finish_chooser(open_chooser_, path.empty() ? DialogOutcome::cancelled() : DialogOutcome::chosen(path));
    }
    print_test_reply(reply);
    return;
  }
  if (command.rfind("js ", 0) != 0 || !view_) {
    print_test_reply(Json{{"error", "unknown command or no window"}});
    return;
  }
  const std::string body = command.substr(3);
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer) {
        GError* failure = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &failure);
        Json reply = Json::object();
        if (value) {
          gchar* json = jsc_value_to_json(value, 0);
          reply["result"] = Json::parse(json ? json : "null", nullptr, false);
          g_free(json);
          g_object_unref(value);
        } else {
          reply["error"] = failure ? failure->message : "unknown";
          g_clear_error(&failure);
        }
        print_test_reply(reply);
      },
      nullptr);
}

}  // namespace

}  // namespace corvane::desktop

// The module's entry point: the window's platform, or nullptr when GTK cannot open the display.
extern "C" __attribute__((visibility("default"))) corvane::desktop::DesktopPlatform* corvane_open_gtk_platform() {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new corvane::desktop::GtkDesktopPlatform();
}
