#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/glib_handles.hpp"

// The web view that shows the page. The page is served from memory under pennowl://app/ and the
// view never leaves it: an outside address the page may open goes to the desktop instead. Its
// local storage lives beside the data directory. Only the page itself may post messages to the
// program; the view hands their text on, and runs the scripts that answer.
namespace pennowl::shell {

class PageView {
 public:
  using MessageHandler = std::function<void(std::string_view text)>;
  // Hears, on the main thread, that a script has run in the page.
  using ScriptRan = std::function<void()>;

  // Creates the view; GTK must be up. `on_message` is called on the main thread.
  explicit PageView(MessageHandler on_message);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // The view, to be placed in a window (which then owns it); null once it is destroyed.
  GtkWidget* widget() const;
  // The window the view is placed in, or null.
  GtkWindow* window() const;

  void load_page();

  // Runs `script` in the page. Once the view is gone nothing runs; a page that is not listening
  // (yet) misses it. `ran`, when given, is called if the script ran.
  void run_script(const std::string& script, ScriptRan ran = {});

 private:
  static void serve_page_file(WebKitURISchemeRequest* request, gpointer);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_script_done(GObject* view, GAsyncResult* result, gpointer ran);
  static void on_destroyed(GtkWidget*, gpointer self);

  void open_outside(const char* uri) const;

  MessageHandler on_message_;
  GObjectPtr<WebKitUserContentManager> content_;
  // Owned by the window the view is placed in; forgotten when the view is destroyed, so answers
  // and events still queued never reach it.
  WebKitWebView* view_ = nullptr;
};

}  // namespace pennowl::shell
