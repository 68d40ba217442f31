#include <gtk/gtk.h>

#include <cstdio>
#include <optional>

#include "shell/entry.hpp"
#include "shell/file_drops.hpp"
#include "shell/glib_handles.hpp"
#include "shell/page_view.hpp"
#include "shell/window_bridge.hpp"
#include "shell/window_icon.hpp"

// The window: the application's life (one instance per session), the one window holding the
// page's view, and the smoke run.
namespace {

using namespace pennowl;
using namespace pennowl::shell;

constexpr int k_smoke_limit_seconds = 20;

// The desktop entry, the icons and the metadata are named after it, and the window's WM class
// and Wayland application id carry it, so desktop shells match the window to its entry.
constexpr const char* k_application_id = "com.quorvel.pennowl";

// The sizes the window offers its owl in; the shell picks the one it needs.
constexpr int k_icon_sizes[] = {16, 24, 32, 48, 64, 128};

void set_owl_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (int size : k_icon_sizes) icons = g_list_append(icons, draw_window_icon(size).release());
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

class Window {
 public:
  explicit Window(bool smoke) : smoke_(smoke) {}

  int run();

 private:
  static void on_activate(GApplication* application, gpointer self);
  static gboolean on_smoke_timeout(gpointer self);

  void open(GtkApplication* application);
  void finish_smoke(int code);

  bool smoke_;
  int exit_code_ = 0;
  bool smoke_done_ = false;
  WindowBridge bridge_;
  GApplication* application_ = nullptr;
  // Owned by GTK: the window by the application, the view by the window.
  GtkWidget* window_ = nullptr;
  std::optional<PageView> view_;
  std::optional<FileDrops> drops_;
};

// One window per session: a second launch finds the first instance on the session bus, asks
// it to activate (which brings its window to the front) and exits. A smoke run stands alone, so
// an open window never swallows it.
int Window::run() {
  // The name half of the window's WM_CLASS; the class half is set once GTK is up.
  g_set_prgname(k_application_id);
  g_set_application_name("Pennowl");
  GObjectPtr<GtkApplication> application(gtk_application_new(
      k_application_id, smoke_ ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS));
  application_ = G_APPLICATION(application.get());
  g_signal_connect(application.get(), "activate", G_CALLBACK(&Window::on_activate), this);
  int status = g_application_run(application_, 0, nullptr);
  return status != 0 ? status : exit_code_;
}

void Window::on_activate(GApplication* application, gpointer self_pointer) {
  auto* self = static_cast<Window*>(self_pointer);
  if (self->window_ != nullptr) {
    std::fputs("pennowl: another launch asked for the window; bringing it to the front\n", stderr);
    gtk_window_present(GTK_WINDOW(self->window_));
    return;
  }
  self->open(GTK_APPLICATION(application));
}

void Window::open(GtkApplication* application) {
  view_.emplace([this](std::string_view text) { bridge_.handle_message(text); });
  bridge_.attach(*view_);
  if (smoke_)
    bridge_.on_answered([this] { finish_smoke(0); });
  GtkWidget* view_widget = view_->widget();
  drops_.emplace(view_widget, [this](std::string_view event, const Json& payload) {
    bridge_.send_event(event, payload);
  });

  // GTK's start-up derives the class from the program name, capitalised; it must be the id.
  gdk_set_program_class(k_application_id);
  window_ = gtk_application_window_new(application);
  gtk_window_set_title(GTK_WINDOW(window_), "Pennowl");
  gtk_window_set_default_size(GTK_WINDOW(window_), 1400, 900);
  set_owl_icons(GTK_WINDOW(window_));
  gtk_container_add(GTK_CONTAINER(window_), view_widget);
  // Closing the window ends the application: it was its only window.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self_pointer) {
                     static_cast<Window*>(self_pointer)->window_ = nullptr;
                   }),
                   this);

  view_->load_page();
  gtk_widget_show_all(window_);
  if (smoke_)
    g_timeout_add_seconds(k_smoke_limit_seconds, &Window::on_smoke_timeout, this);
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
  g_application_quit(application_);
}

}  // namespace

extern "C" int pennowl_window_main(int smoke) {
  // Lives until the process ends: background commands may still post to it while it closes.
  auto* window = new Window(smoke != 0);
  return window->run();
}
