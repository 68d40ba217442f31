#include "shell/page_view.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/data_dir.hpp"
#include "shell/assets.hpp"
#include "shell/page_bridge.hpp"

namespace pennowl::shell {

namespace {

constexpr const char* k_scheme = "pennowl";
constexpr const char* k_page_address = "pennowl://app/index.html";

// The page's local storage lives beside the data directory, in a folder named after the
// application identifier.
std::filesystem::path website_data_dir() {
  std::error_code error;
  // If the path cannot be made absolute, `error` is set and an empty path comes back, so the
  // folder below ends up relative to the working directory; otherwise a data directory
  // /a/b/pennowl gives /a/b/com.quorvel.pennowl.
  std::filesystem::path base = std::filesystem::absolute(core::data_dir(), error).parent_path();
  return base / "com.quorvel.pennowl";
}

GObjectPtr<WebKitWebContext> page_context() {
  std::filesystem::path data = website_data_dir();
  // Both local data and the cache (in its "cache" subfolder) go under this one folder, kept apart
  // from the default locations.
  GObjectPtr<WebKitWebsiteDataManager> data_manager(
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                      (data / "cache").c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(data_manager.get()));
  return context;
}

}  // namespace

PageView::PageView(MessageHandler on_message)
    : on_message_(std::move(on_message)), content_(webkit_user_content_manager_new()) {
  GObjectPtr<WebKitWebContext> context = page_context();
  // The scheme is registered on this view's own context only, with no user data, since serving an
  // asset needs no state from the PageView.
  webkit_web_context_register_uri_scheme(context.get(), k_scheme, &PageView::serve_page_file,
                                         nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);

  // The "::pennowl" detail must match the handler name registered next; with another name the
  // page's posts would never reach on_message.
  g_signal_connect(content_.get(), "script-message-received::pennowl",
                   G_CALLBACK(&PageView::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_.get(), "pennowl");

  // Kept as a raw pointer rather than a handle: the window it is placed in owns it.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                       "user-content-manager", content_.get(), nullptr));
  // The page is a plain document of text and lists: GPU compositing buys it nothing, and its
  // GL context costs the web process about 90 MB where GL is rendered in software.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageView::on_decide_policy), this);
  // Without this, view_ would dangle once the window destroys the view.
  g_signal_connect(view_, "destroy", G_CALLBACK(&PageView::on_destroyed), this);
}

PageView::~PageView() {
  // Disconnecting keeps GTK from calling back into a freed PageView; the view needs it only while
  // it still exists, since on_destroyed already disconnected it.
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  if (view_ != nullptr)
    g_signal_handlers_disconnect_by_data(view_, this);
}

GtkWidget* PageView::widget() const {
  return view_ != nullptr ? GTK_WIDGET(view_) : nullptr;
}

GtkWindow* PageView::window() const {
  if (view_ == nullptr)
    return nullptr;
  // An unplaced widget is its own toplevel, so until it sits in a window this yields null.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view_));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void PageView::load_page() {
  if (view_ != nullptr)
    webkit_web_view_load_uri(view_, k_page_address);
}

void PageView::run_script(const std::string& script, ScriptRan ran) {
  if (view_ == nullptr)
    return;
  // The callback travels as the call's data only when someone waits for the script.
  gpointer waiter = ran ? new ScriptRan(std::move(ran)) : nullptr;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, &PageView::on_script_done, waiter);
}

void PageView::on_script_done(GObject* view, GAsyncResult* result, gpointer ran_pointer) {
  // Taking ownership first frees the callback whether the script succeeded or failed.
  std::unique_ptr<ScriptRan> ran(static_cast<ScriptRan*>(ran_pointer));
  GError* raw_error = nullptr;
  // The value is unused; finishing the call only collects the error, and both handles release what
  // they hold.
  GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
  GErrorPtr error(raw_error);
  // `ran` is called only when the script ran without error.
  if (ran && !error)
    (*ran)();
}

void PageView::on_destroyed(GtkWidget*, gpointer self_pointer) {
  auto* self = static_cast<PageView*>(self_pointer);
  g_signal_handlers_disconnect_by_data(self->view_, self);
  self->view_ = nullptr;
}

void PageView::serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const PageAsset* asset = nullptr;
  // Only an address that is_page_address accepts is looked up by its path; any other address gets
  // the not-found error below.
  if (is_page_address(uri))
    asset = find_page_asset(webkit_uri_scheme_request_get_path(request));
  if (asset == nullptr) {
    GErrorPtr error(
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", uri));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The asset's bytes are not copied, so they must stay valid for as long as the stream may read
  // them.
  GBytesPtr bytes(g_bytes_new_static(asset->bytes.data(), asset->bytes.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
  std::string_view media_type = media_type_for(asset->path);
  // Parameters are cut off: "text/html; charset=utf-8" becomes "text/html"; with no ';', find
  // yields npos and the whole type is kept.
  std::string content_type(media_type.substr(0, media_type.find(';')));
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void PageView::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                          gpointer self_pointer) {
  auto* self = static_cast<PageView*>(self_pointer);
  if (self->view_ == nullptr)
    return;
  // Only the program's own page may call commands; anything else that got loaded is ignored.
  const char* current = webkit_web_view_get_uri(self->view_);
  if (current == nullptr || !is_page_address(current))
    return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);  // owned by `result`
  // Messages that are not strings are dropped without an answer.
  if (!jsc_value_is_string(value))
    return;
  // The handler gets a view of this copy, which is valid only during the call.
  GText text(jsc_value_to_string(value));
  self->on_message_(text.get());
}

gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self_pointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Other decisions, such as responses, get the default handling.
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A null request address becomes empty, so the checks below never see null.
  std::string_view address = uri != nullptr ? uri : "";
  // A new-window request is never used, even for the page's own address: a link opening a new
  // window is ignored and goes to the desktop only if may_open_outside accepts it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_address(address)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The web view never leaves the page; a permitted outside address goes to the desktop.
  webkit_policy_decision_ignore(decision);
  if (may_open_outside(address))
    static_cast<PageView*>(self_pointer)->open_outside(uri);
  return TRUE;
}

void PageView::open_outside(const char* uri) const {
  GError* raw_error = nullptr;
  // With no window yet, the address is opened without a parent window.
  if (!gtk_show_uri_on_window(window(), uri, GDK_CURRENT_TIME, &raw_error)) {
    GErrorPtr error(raw_error);
    std::fprintf(stderr, "pennowl: could not open %s: %s\n", uri, error->message);
  }
}

}  // namespace pennowl::shell
