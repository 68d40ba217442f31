#include <cstdio>

#include "shell/entry.hpp"

extern "C" int pennowl_window_main(int) {
  std::fputs("The window is not built yet\n", stderr);
  return 1;
}
