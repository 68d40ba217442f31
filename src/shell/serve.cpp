#include <csignal>
#include <cstdio>

#include <glib-unix.h>
#include <glib.h>

#include "shell/entry.hpp"
#include "shell/glib_handles.hpp"
#include "shell/page_server.hpp"

namespace {

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" int pennowl_serve_main(int port) {
  auto server = pennowl::shell::PageServer::create(port);
  if (!server) {
    std::fprintf(stderr, "pennowl serve: %s\n", server.error().c_str());
    return 1;
  }
  pennowl::shell::GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  // Asked to end (Ctrl-C, a service manager, a test harness): the program then ends as after
  // any command, and the model host keeps what it read of the chat for the next start. Taken
  // before the address is printed, which is what tells a caller the server is there.
  g_unix_signal_add(SIGTERM, quit_loop, loop.get());
  g_unix_signal_add(SIGINT, quit_loop, loop.get());
  std::printf("%s\n", (*server)->address().c_str());
  std::fflush(stdout);
  g_main_loop_run(loop.get());
  // Commands still running may send events until the process ends: the server stays.
  (void)server->release();
  return 0;
}
