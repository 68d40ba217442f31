// The baseline for the window's start time: a bare web view on a one-line page that makes one
// round trip through a message handler, with none of the program's own work.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void on_answered(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (value != nullptr)
    g_object_unref(value);
  std::puts("smoke ok");
  std::fflush(stdout);
  gtk_main_quit();
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer view) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "1", -1, nullptr, nullptr, nullptr,
                                      &on_answered, nullptr);
}

}  // namespace

int main() {
  gtk_init(nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<script>window.webkit.messageHandlers.bench.postMessage('x')</script>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
