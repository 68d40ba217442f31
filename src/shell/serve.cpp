#include <cstdio>

#include <glib.h>

#include "shell/entry.hpp"
#include "shell/glib_handles.hpp"
#include "shell/page_server.hpp"

extern "C" int pennowl_serve_main(int port) {
  auto server = pennowl::shell::PageServer::create(port);
  if (!server) {
    std::fprintf(stderr, "pennowl serve: %s\n", server.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->address().c_str());
  std::fflush(stdout);
  pennowl::shell::GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  g_main_loop_run(loop.get());
  return 0;
}
