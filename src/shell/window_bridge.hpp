#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/commands.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "shell/main_thread_queue.hpp"
#include "shell/page_view.hpp"

// The window's end of the page bridge: the page's calls go to the command table (or open a file
// chooser), and their answers and the core's events go back into the page as scripts. Main
// commands run on the GTK main thread, one per turn of its loop; answers and events from other
// threads are carried there first.
namespace pennowl::shell {

class WindowBridge {
 public:
  // Must outlive every call it starts: background commands (the heartbeat) keep its events.
  WindowBridge();
  WindowBridge(const WindowBridge&) = delete;
  WindowBridge& operator=(const WindowBridge&) = delete;

  // Where answers and events go from now on. Until then, and once the view is destroyed, they
  // are dropped.
  void attach(PageView& view) { view_ = &view; }

  // One message the page posted (main thread).
  void handle_message(std::string_view text);

  // Sends an event to the page (main thread).
  void send_event(std::string_view name, const Json& payload);

  // Called (main thread) each time the page has run an answer: the smoke run waits for one.
  void on_answered(std::function<void()> answered) { answered_ = std::move(answered); }

 private:
  class PageEvents;

  void answer(const Json& id, const app::CommandResult& result);

  MainThreadQueue queue_;
  std::shared_ptr<PageEvents> events_;
  PageView* view_ = nullptr;
  std::function<void()> answered_;
};

}  // namespace pennowl::shell
