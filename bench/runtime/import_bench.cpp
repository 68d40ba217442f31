// One import into the data directory named by XDG_DATA_HOME, for import_bench.py: prints the
// seconds the import took, the resident memory before it and the peak during it (KiB, from
// /proc/self/status), and the number of progress events, as one JSON line.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "runtime/library/model_library.hpp"

namespace {

long status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class CountingSink final : public pennowl::core::EventSink {
 public:
  void emit(std::string_view, const pennowl::Json&) override { ++count; }
  int count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: import_bench SOURCE.gguf\n");
    return 2;
  }
  long idle_kib = status_kib("VmRSS");
  CountingSink events;
  auto start = std::chrono::steady_clock::now();
  auto model = pennowl::runtime::import_model(argv[1], events);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  std::printf("{\"seconds\": %.4f, \"idle_kib\": %ld, \"peak_kib\": %ld, \"events\": %d}\n",
              seconds, idle_kib, status_kib("VmHWM"), events.count);
  return 0;
}
