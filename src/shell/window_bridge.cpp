/*
 * Connects the page's messages to the command table and answers them as scripts run in the view.
 * handle_message parses each message and either shows a file dialog or dispatches a command; both
 * end in answer, which builds a resolve script for the message's id and runs it with answered_.
 * Events from any thread go through PageEvents, which builds the script on the sending thread and
 * posts running it to queue_.
 */
#include "shell/window_bridge.hpp"

#include <cstdio>

#include "app/chat_commands.hpp"
#include "shell/file_dialog.hpp"
#include "shell/page_bridge.hpp"

namespace pennowl::shell {

// Events for the page, from whichever thread sends them.
class WindowBridge::PageEvents final : public core::EventSink {
 public:
  explicit PageEvents(WindowBridge& bridge) : bridge_(bridge) {}

  void emit(std::string_view name, const Json& payload) override {
    WindowBridge& bridge = bridge_;
    // The bridge is captured by reference, and view_ is checked when the task runs rather than
    // when it is posted, since the view may be destroyed in between.
    bridge.queue_.post([&bridge, script = event_script(name, payload)] {
      if (bridge.view_ != nullptr)
        bridge.view_->run_script(script);
    });
  }

 private:
  WindowBridge& bridge_;
};

WindowBridge::WindowBridge() : events_(std::make_shared<PageEvents>(*this)) {}

void WindowBridge::handle_message(std::string_view text) {
  PageMessage message = parse_page_message(text);
  // Without an id there is nothing to answer, so the message is only logged.
  if (message.id.is_null()) {
    std::fprintf(stderr, "pennowl: ignored a page message without an id\n");
    return;
  }
  if (!message.request) {
    // A message that failed to parse is answered with its parse error.
    answer(message.id, std::unexpected(message.request.error()));
    return;
  }
  if (auto* dialog = std::get_if<DialogRequest>(&*message.request)) {
    bool save = dialog->save;
    show_file_dialog(view_ != nullptr ? view_->window() : nullptr, *dialog,
                     [this, id = message.id, save](Json chosen) {
                       // Only a place the person chose here may receive an export.
                       if (save && chosen.is_array() && chosen.size() == 1 && chosen[0].is_string())
                         app::allow_export_path(chosen[0].get<std::string>());
                       answer(id, std::move(chosen));
                     });
    return;
  }
  auto& call = std::get<InvokeRequest>(*message.request);
  app::dispatch(call.command, std::move(call.arguments), queue_, events_,
                [this, id = message.id](app::CommandResult result) {
                  // The answer is posted to queue_ rather than given here, so it runs as a queued
                  // task, as events do.
                  queue_.post([this, id, result = std::move(result)] { answer(id, result); });
                });
}

void WindowBridge::send_event(std::string_view name, const Json& payload) {
  if (view_ != nullptr)
    view_->run_script(event_script(name, payload));
}

void WindowBridge::answer(const Json& id, const app::CommandResult& result) {
  if (view_ == nullptr)
    return;
  // A result builds a fulfilled answer with its value; an error builds a failed one with the
  // error.
  std::string script =
      result ? resolve_script(id, true, *result) : resolve_script(id, false, result.error());
  view_->run_script(script, answered_);
}

}  // namespace pennowl::shell
