#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "core/data_dir.hpp"
#include "core/events.hpp"
#include "shell/assets.hpp"
#include "shell/entry.hpp"
#include "shell/file_dialog.hpp"
#include "shell/file_drops.hpp"
#include "shell/glib_handles.hpp"
#include "shell/main_thread_queue.hpp"
#include "shell/page_bridge.hpp"
#include "shell/window_icon.hpp"

// The window: one web view showing the page from memory, the bridge between the page's
// messages and the command table, and the smoke run.
namespace {

using namespace pennowl;
using namespace pennowl::shell;

constexpr int k_smoke_limit_seconds = 20;

// Whether a script answers a call of the page (the smoke run waits for one) or sends an event.
enum class ScriptKind { answer, event };

class Window;

// Events for the page, from whichever thread sends them.
class PageEventSink final : public core::EventSink {
 public:
  explicit PageEventSink(Window& window) : window_(window) {}
  void emit(std::string_view name, const Json& payload) override;

 private:
  Window& window_;
};

class Window {
 public:
  explicit Window(bool smoke) : smoke_(smoke) {}

  int run();
  void run_script(std::string script, ScriptKind kind);
  MainThreadQueue& queue() { return queue_; }

 private:
  static void serve_page_file(WebKitURISchemeRequest* request, gpointer self);
  static void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_script_done(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_smoke_timeout(gpointer self);

  WebKitWebView* create_view();
  void handle_message(std::string_view text);
  void answer(const Json& id, const app::CommandResult& result);
  void finish_smoke(int code);

  bool smoke_;
  int exit_code_ = 0;
  bool smoke_done_ = false;
  MainThreadQueue queue_;
  std::shared_ptr<PageEventSink> events_ = std::make_shared<PageEventSink>(*this);
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<FileDrops> drops_;
};

void PageEventSink::emit(std::string_view name, const Json& payload) {
  std::string script = event_script(name, payload);
  Window& window = window_;
  window.queue().post([&window, script = std::move(script)]() mutable {
    window.run_script(std::move(script), ScriptKind::event);
  });
}

// The page's local storage lives beside the data directory, in a folder named after the
// application identifier.
std::filesystem::path website_data_dir() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::absolute(core::data_dir(), error).parent_path();
  return base / "com.quorvel.pennowl";
}

WebKitWebView* Window::create_view() {
  std::filesystem::path data = website_data_dir();
  GObjectPtr<WebKitWebsiteDataManager> data_manager(
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                      (data / "cache").c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(data_manager.get()));
  webkit_web_context_register_uri_scheme(context.get(), "pennowl", &Window::serve_page_file, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, "pennowl");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pennowl");

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  g_signal_connect(content.get(), "script-message-received::pennowl",
                   G_CALLBACK(&Window::on_page_message), this);
  webkit_user_content_manager_register_script_message_handler(content.get(), "pennowl");

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), nullptr));
  // The page is a plain document of text and lists: GPU compositing buys it nothing, and its
  // GL context costs the web process about 90 MB where GL is rendered in software.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
  return view;
}

int Window::run() {
  gtk_init(nullptr, nullptr);
  view_ = create_view();
  GtkWidget* view_widget = GTK_WIDGET(view_);
  drops_.emplace(view_widget, [this](std::string_view event, const Json& payload) {
    run_script(event_script(event, payload), ScriptKind::event);
  });

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Pennowl");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1400, 900);
  gtk_window_set_icon(GTK_WINDOW(window_), draw_window_icon(32).get());
  gtk_container_add(GTK_CONTAINER(window_), view_widget);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self_pointer) {
                     // Answers and events still queued must not reach a destroyed view.
                     static_cast<Window*>(self_pointer)->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  webkit_web_view_load_uri(view_, "pennowl://app/index.html");
  gtk_widget_show_all(window_);
  if (smoke_)
    g_timeout_add_seconds(k_smoke_limit_seconds, &Window::on_smoke_timeout, this);

  gtk_main();
  return exit_code_;
}

void Window::serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const shell::PageAsset* asset = nullptr;
  if (is_page_address(uri))
    asset = shell::find_page_asset(webkit_uri_scheme_request_get_path(request));
  if (asset == nullptr) {
    GErrorPtr error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", uri));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  GBytesPtr bytes(g_bytes_new_static(asset->bytes.data(), asset->bytes.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
  std::string_view media_type = shell::media_type_for(asset->path);
  std::string content_type(media_type.substr(0, media_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void Window::on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer self_pointer) {
  auto* self = static_cast<Window*>(self_pointer);
  // Only the program's own page may call commands; anything else that got loaded is ignored.
  const char* current = webkit_web_view_get_uri(self->view_);
  if (current == nullptr || !is_page_address(current))
    return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);  // owned by `result`
  if (!jsc_value_is_string(value))
    return;
  GText text(jsc_value_to_string(value));
  self->handle_message(text.get());
}

void Window::handle_message(std::string_view text) {
  PageMessage message = parse_page_message(text);
  if (message.id.is_null()) {
    std::fprintf(stderr, "pennowl: ignored a page message without an id\n");
    return;
  }
  if (!message.request) {
    answer(message.id, std::unexpected(message.request.error()));
    return;
  }
  if (auto* dialog = std::get_if<DialogRequest>(&*message.request)) {
    show_file_dialog(GTK_WINDOW(window_), *dialog,
                     [this, id = message.id](Json chosen) { answer(id, std::move(chosen)); });
    return;
  }
  auto& invoke = std::get<InvokeRequest>(*message.request);
  app::dispatch(invoke.command, std::move(invoke.arguments), queue_, events_,
                [this, id = message.id](app::CommandResult result) {
                  queue_.post([this, id, result = std::move(result)] { answer(id, result); });
                });
}

void Window::answer(const Json& id, const app::CommandResult& result) {
  run_script(result ? resolve_script(id, true, *result) : resolve_script(id, false, result.error()),
             ScriptKind::answer);
}

void Window::run_script(std::string script, ScriptKind kind) {
  if (view_ == nullptr)
    return;
  // The window travels as the callback's data only when the smoke run waits for an answer.
  gpointer smoke_waiter = kind == ScriptKind::answer && smoke_ ? this : nullptr;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, &Window::on_script_done,
                                      smoke_waiter);
}

void Window::on_script_done(GObject* view, GAsyncResult* result, gpointer self_pointer) {
  GError* raw_error = nullptr;
  GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
  GErrorPtr error(raw_error);
  // A page that is not listening (yet) just misses the message; only the smoke run cares.
  if (self_pointer != nullptr && !error)
    static_cast<Window*>(self_pointer)->finish_smoke(0);
}

gboolean Window::on_smoke_timeout(gpointer self_pointer) {
  auto* self = static_cast<Window*>(self_pointer);
  if (!self->smoke_done_) {
    std::fprintf(stderr, "pennowl: the page made no command round trip within %d seconds\n",
                 k_smoke_limit_seconds);
    self->finish_smoke(1);
  }
  return G_SOURCE_REMOVE;
}

void Window::finish_smoke(int code) {
  if (smoke_done_)
    return;
  smoke_done_ = true;
  exit_code_ = code;
  if (code == 0) {
    std::fputs("smoke ok\n", stdout);
    std::fflush(stdout);
  }
  gtk_main_quit();
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self_pointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* self = static_cast<Window*>(self_pointer);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view address = uri != nullptr ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_address(address)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The web view never leaves the page; a permitted outside address goes to the desktop.
  webkit_policy_decision_ignore(decision);
  if (may_open_outside(address)) {
    GError* raw_error = nullptr;
    if (!gtk_show_uri_on_window(GTK_WINDOW(self->window_), uri, GDK_CURRENT_TIME, &raw_error)) {
      GErrorPtr error(raw_error);
      std::fprintf(stderr, "pennowl: could not open %s: %s\n", uri, error->message);
    }
  }
  return TRUE;
}

}  // namespace

extern "C" int pennowl_window_main(int smoke) {
  // Lives until the process ends: background commands may still post to it while it closes.
  auto* window = new Window(smoke != 0);
  return window->run();
}
