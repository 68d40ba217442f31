#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/commands.hpp"
#include "core/data_dir.hpp"
#include "core/events.hpp"
#include "shell/assets.hpp"
#include "shell/entry.hpp"
#include "shell/page_bridge.hpp"

namespace {

using namespace pennowl;
using namespace pennowl::shell;

struct GFreeDeleter {
  void operator()(gpointer pointer) const { g_free(pointer); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

constexpr int k_smoke_limit_seconds = 20;

// Runs work on the GTK main thread, in the order it was posted, from any thread. It is the main
// executor of the command table, and carries answers and events back to the web view.
class MainThreadQueue final : public core::Executor {
 public:
  void post(std::function<void()> work) override {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule)
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainThreadQueue::run_next, this, nullptr);
  }

 private:
  // One item per turn of the main loop, so input and drawing go on between commands.
  static gboolean run_next(gpointer self_pointer) {
    auto* self = static_cast<MainThreadQueue*>(self_pointer);
    std::function<void()> work;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      work = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    work();
    return G_SOURCE_CONTINUE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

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
  void run_script(std::string script, bool answers_call);
  MainThreadQueue& queue() { return queue_; }

 private:
  static void serve_page_file(WebKitURISchemeRequest* request, gpointer self);
  static void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_script_done(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean on_smoke_timeout(gpointer self);

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                 gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                               gpointer self);
  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer self);
  static gboolean on_drag_left(gpointer self);

  void handle_message(std::string_view text);
  void answer(const Json& id, const core::CommandResult& result);
  void open_dialog(const Json& id, const DialogRequest& request);
  void send_event(std::string_view name, Json payload);
  void finish_smoke(int code);
  bool is_file_drag(GdkDragContext* context) const;

  bool smoke_;
  int exit_code_ = 0;
  bool smoke_done_ = false;
  MainThreadQueue queue_;
  std::shared_ptr<PageEventSink> events_ = std::make_shared<PageEventSink>(*this);
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

  // GTK announces a drag's leaving just before its drop, so a leave only becomes a cancel when
  // no drop follows within the same turn of the main loop.
  bool drag_inside_ = false;
  bool drop_pending_ = false;
  guint leave_source_ = 0;
};

void PageEventSink::emit(std::string_view name, const Json& payload) {
  std::string script = event_script(name, payload);
  Window& window = window_;
  window.queue().post([&window, script = std::move(script)]() mutable {
    window.run_script(std::move(script), false);
  });
}

// The window icon: a small owl face, drawn rather than shipped as a file.
GdkPixbuf* draw_icon() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.545, 0.361, 0.965);
  cairo_arc(cr, 16, 17, 14, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_move_to(cr, 5, 9);
  cairo_line_to(cr, 9, 1);
  cairo_line_to(cr, 13, 6);
  cairo_move_to(cr, 27, 9);
  cairo_line_to(cr, 23, 1);
  cairo_line_to(cr, 19, 6);
  cairo_fill(cr);
  for (double x : {10.5, 21.5}) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, x, 15, 5.5, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.06, 0.06, 0.14);
    cairo_arc(cr, x, 15, 2.5, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0.98, 0.75, 0.14);
  cairo_move_to(cr, 14, 21);
  cairo_line_to(cr, 18, 21);
  cairo_line_to(cr, 16, 25);
  cairo_fill(cr);
  cairo_destroy(cr);
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, 32, 32);
  cairo_surface_destroy(surface);
  return icon;
}

// The page's local storage lives beside the data directory, in a folder named after the
// application identifier.
std::filesystem::path website_data_dir() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::absolute(core::data_dir(), error).parent_path();
  return base / "com.quorvel.pennowl";
}

int Window::run() {
  gtk_init(nullptr, nullptr);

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

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                       "user-content-manager", content.get(), nullptr));
  // The page is a plain document of text and lists: GPU compositing buys it nothing, and its
  // GL context costs the web process about 90 MB where GL is rendered in software.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
  GtkWidget* view_widget = GTK_WIDGET(view_);
  g_signal_connect(view_widget, "drag-motion", G_CALLBACK(&Window::on_drag_motion), this);
  g_signal_connect(view_widget, "drag-leave", G_CALLBACK(&Window::on_drag_leave), this);
  g_signal_connect(view_widget, "drag-drop", G_CALLBACK(&Window::on_drag_drop), this);
  g_signal_connect(view_widget, "drag-data-received", G_CALLBACK(&Window::on_drag_data), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Pennowl");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1400, 900);
  GObjectPtr<GdkPixbuf> icon(draw_icon());
  gtk_window_set_icon(GTK_WINDOW(window_), icon.get());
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
  GBytes* bytes = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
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
  JSCValue* value = webkit_javascript_result_get_js_value(result);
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
    open_dialog(message.id, *dialog);
    return;
  }
  auto& invoke = std::get<InvokeRequest>(*message.request);
  core::dispatch(invoke.command, std::move(invoke.arguments), queue_, events_,
                 [this, id = message.id](core::CommandResult result) {
                   queue_.post([this, id, result = std::move(result)] { answer(id, result); });
                 });
}

void Window::answer(const Json& id, const core::CommandResult& result) {
  run_script(result ? resolve_script(id, true, *result) : resolve_script(id, false, result.error()),
             true);
}

void Window::run_script(std::string script, bool answers_call) {
  if (view_ == nullptr)
    return;
  // The flag travels as the callback's data: only answered calls count for the smoke run.
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, &Window::on_script_done,
                                      answers_call && smoke_ ? this : nullptr);
}

void Window::on_script_done(GObject* view, GAsyncResult* result, gpointer self_pointer) {
  GError* raw_error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error);
  GErrorPtr error(raw_error);
  if (value != nullptr)
    g_object_unref(value);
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

void Window::open_dialog(const Json& id, const DialogRequest& request) {
  GtkFileChooserAction action =
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = request.directory ? (request.multiple ? "Choose folders" : "Choose a folder")
                                        : (request.multiple ? "Choose files" : "Choose a file");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title, GTK_WINDOW(window_), action, "_Open", "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, request.multiple);
  for (const DialogFilter& wanted : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions) {
      gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(files, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);

  struct Pending {
    Window* window;
    Json id;
  };
  auto on_response = +[](GtkNativeDialog* dialog, gint response, gpointer pending_pointer) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(pending_pointer));
    Json chosen(nullptr);
    if (response == GTK_RESPONSE_ACCEPT) {
      chosen = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* item = names; item != nullptr; item = item->next) {
        chosen.push_back(static_cast<const char*>(item->data));
      }
      g_slist_free_full(names, g_free);
    }
    pending->window->answer(pending->id, chosen);
    g_object_unref(dialog);
  };
  auto* pending = new Pending{this, id};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void Window::send_event(std::string_view name, Json payload) {
  run_script(event_script(name, payload), false);
}

bool Window::is_file_drag(GdkDragContext* context) const {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* target = gdk_drag_context_list_targets(context); target != nullptr;
       target = target->next) {
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list)
      return true;
  }
  return false;
}

// File drags are the shell's: the page hears of them as events, and WebKit never sees them
// (it would otherwise try to open the dropped file in place of the page).
gboolean Window::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                                gpointer self_pointer) {
  auto* self = static_cast<Window*>(self_pointer);
  if (!self->is_file_drag(context))
    return FALSE;
  if (self->leave_source_ != 0) {
    g_source_remove(self->leave_source_);
    self->leave_source_ = 0;
  }
  if (!self->drag_inside_) {
    self->drag_inside_ = true;
    self->send_event("file-drop-hover", Json::object());
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void Window::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint,
                           gpointer self_pointer) {
  auto* self = static_cast<Window*>(self_pointer);
  if (!self->drag_inside_ || !self->is_file_drag(context))
    return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (self->leave_source_ == 0)
    self->leave_source_ = g_idle_add(&Window::on_drag_left, self);
}

gboolean Window::on_drag_left(gpointer self_pointer) {
  auto* self = static_cast<Window*>(self_pointer);
  self->leave_source_ = 0;
  if (self->drop_pending_ || !self->drag_inside_)
    return G_SOURCE_REMOVE;
  self->drag_inside_ = false;
  self->send_event("file-drop-cancelled", Json::object());
  return G_SOURCE_REMOVE;
}

gboolean Window::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                              gpointer self_pointer) {
  auto* self = static_cast<Window*>(self_pointer);
  if (!self->is_file_drag(context))
    return FALSE;
  self->drop_pending_ = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void Window::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                          GtkSelectionData* data, guint, guint time, gpointer self_pointer) {
  auto* self = static_cast<Window*>(self_pointer);
  if (!self->drop_pending_)
    return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  self->drop_pending_ = false;
  self->drag_inside_ = false;
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = list; *uri != nullptr; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
  }
  std::vector<std::string> paths = paths_from_uris(uris);
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  if (paths.empty()) {
    self->send_event("file-drop-cancelled", Json::object());
    return;
  }
  Json payload = Json::object();
  payload["paths"] = paths;
  self->send_event("file-drop", std::move(payload));
}

}  // namespace

extern "C" int pennowl_window_main(int smoke) {
  // Lives until the process ends: background commands may still post to it while it closes.
  auto* window = new Window(smoke != 0);
  return window->run();
}
