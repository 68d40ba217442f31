#include <cstdio>

#include "shell/entry.hpp"

extern "C" int pennowl_serve_main(int) {
  std::fputs("serve is not built yet\n", stderr);
  return 1;
}
