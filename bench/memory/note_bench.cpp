// Adding a note to a 1 MB growth.md, against the cost of the durable write it ends with: writing
// 1 MB and syncing it (the one fsync of the note), and the whole replace of a 1 MB file (the
// fsync plus the rename and the folder sync). All in one run, on the same disk.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/data_dir.hpp"
#include "memory/memory.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr size_t k_file_size = 1'000'000;

// A data directory of its own under the system's temporary folder, removed at the end.
class BenchData {
 public:
  BenchData() {
    std::string pattern = (fs::temp_directory_path() / "pennowl-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    base_ = pattern;
    ::setenv("XDG_DATA_HOME", base_.c_str(), 1);
    fs::create_directories(pennowl::core::data_dir());
  }
  ~BenchData() { fs::remove_all(base_); }

 private:
  fs::path base_;
};

std::string one_megabyte_of_notes() {
  std::string text;
  while (text.size() < k_file_size) {
    text += "- 2025-03-07 09:05  learned that sourdough needs a warm place to rise well\n";
  }
  return text;
}

void BM_AppendNoteTo1MB(benchmark::State& state) {
  BenchData data;
  const std::string start = one_megabyte_of_notes();
  if (!pennowl::memory::save_memory("growth", start))
    state.SkipWithError("save failed");
  int count = 0;
  for (auto _ : state) {
    // The file grows by about 80 bytes a note; put it back to 1 MB now and then.
    if (++count % 200 == 0) {
      state.PauseTiming();
      (void)pennowl::memory::save_memory("growth", start);
      state.ResumeTiming();
    }
    auto noted =
        pennowl::memory::append_memory_note("growth", "the bread rose better near the oven");
    if (!noted)
      state.SkipWithError(noted.error().c_str());
  }
}

void BM_Write1MBAndFsync(benchmark::State& state) {
  BenchData data;
  const std::string bytes = one_megabyte_of_notes();
  fs::path path = pennowl::core::data_dir() / "plain.md";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      state.SkipWithError("write failed");
    }
    ::fsync(fd);
    ::close(fd);
  }
}

void BM_ReplaceFileContents1MB(benchmark::State& state) {
  BenchData data;
  const std::string bytes = one_megabyte_of_notes();
  fs::path path = pennowl::core::data_dir() / "replaced.md";
  for (auto _ : state) {
    auto written = pennowl::platform::replace_file_contents(path, bytes);
    if (!written)
      state.SkipWithError(written.error().c_str());
  }
}

// The part of a note before its durable write: reading and checking the 1 MB text.
void BM_ReadMemoryFile1MB(benchmark::State& state) {
  BenchData data;
  if (!pennowl::memory::save_memory("growth", one_megabyte_of_notes())) {
    state.SkipWithError("save failed");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(pennowl::memory::read_memory_file("growth"));
  }
}

BENCHMARK(BM_Write1MBAndFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReplaceFileContents1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadMemoryFile1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AppendNoteTo1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
