// Folder listings on 10,000 files and path resolution, each beside a baseline of the bare system
// work measured in the same run (a plain directory read; a plain realpath).
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include <benchmark/benchmark.h>

#include "temp_folder.hpp"
#include "workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using pennowl::testing::TemporaryFolder;

// GetFolderContents marks its run as an error unless the listing holds exactly this many entries,
// although Big also holds 20 folders.
constexpr int k_files = 10000;

// One tree for the whole run: Big holds 10,000 files of mixed letter case and a few folders,
// Work/a/b/c/notes.md is three levels below the allowed folder.
struct Tree {
  TemporaryFolder root;
  Tree() {
    fs::create_directories(root / "Big");
    for (int i = 0; i < k_files; ++i) {
      // A scrambled order, so the sort has work to do.
      int n = (i * 7919) % k_files;
      std::string name = (n % 3 == 0   ? "Report_"
                          : n % 3 == 1 ? "notes-"
                                       : "TODO ") +
                         std::to_string(n) + (n % 5 == 0 ? ".md" : ".txt");
      pennowl::testing::write_file(root / "Big" / name, "x");
    }
    for (int i = 0; i < 20; ++i)
      fs::create_directory(root / "Big" / ("Folder" + std::to_string(i)));
    pennowl::testing::write_file(root / "Work/a/b/c/notes.md", "notes");
  }
};

// Static, so the 10,000 files are written once by the first benchmark that asks. Each benchmark
// calls this before its timed loop, so the writing is never timed.
Tree& tree() {
  static Tree instance;
  return instance;
}

void BaselineReadDirectory(benchmark::State& state) {
  std::string folder = (tree().root / "Big").string();
  for (auto _ : state) {
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(folder.c_str()), ::closedir);
    size_t count = 0;
    while (const dirent* entry = ::readdir(stream.get())) count += entry->d_name[0] != 0;
    benchmark::DoNotOptimize(count);
  }
}

void BaselineReadDirectoryWithSizes(benchmark::State& state) {
  std::string folder = (tree().root / "Big").string();
  for (auto _ : state) {
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(folder.c_str()), ::closedir);
    uint64_t total = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
      struct stat info {};
      // The lookup is relative to the open directory's descriptor, so no full path is built per
      // name. An entry whose stat fails adds nothing to the total.
      if (::fstatat(::dirfd(stream.get()), entry->d_name, &info, 0) == 0)
        total += static_cast<uint64_t>(info.st_size);
    }
    benchmark::DoNotOptimize(total);
  }
}

void GetFolderContents(benchmark::State& state) {
  std::string folder = (tree().root / "Big").string();
  for (auto _ : state) {
    auto files = pennowl::workspace::get_folder_contents(folder);
    // A wrong count reports the run as an error instead of a timing.
    if (!files || files->size() != k_files)
      state.SkipWithError("unexpected listing");
    benchmark::DoNotOptimize(files);
  }
}

void AgentListFolder(benchmark::State& state) {
  auto scope = pennowl::workspace::build_folder_scope(
      std::vector<std::string>{(tree().root / "Big").string()}, std::nullopt);
  for (auto _ : state) {
    // An empty path is given, against a scope whose only allowed folder is Big.
    auto listed = pennowl::workspace::agent_list_folder("", scope);
    if (!listed)
      state.SkipWithError("unexpected listing");
    benchmark::DoNotOptimize(listed);
  }
}

void BaselineRealpath(benchmark::State& state) {
  std::string path = (tree().root / "Work/a/b/c/notes.md").string();
  for (auto _ : state) {
    // A null second argument makes realpath allocate the result, so each iteration frees it. The
    // allocation is part of the baseline's cost.
    char* resolved = ::realpath(path.c_str(), nullptr);
    benchmark::DoNotOptimize(resolved);
    std::free(resolved);
  }
}

void ResolveAgentPath(benchmark::State& state) {
  auto scope = pennowl::workspace::build_folder_scope(
      std::vector<std::string>{(tree().root / "Work").string()}, std::nullopt);
  for (auto _ : state) {
    // This is the same file that BaselineRealpath resolves, three levels below Work. The gap
    // between the two shows what resolve_agent_path does beyond the system resolution.
    auto resolved = pennowl::workspace::resolve_agent_path("a/b/c/notes.md", scope);
    if (!resolved)
      state.SkipWithError("unexpected refusal");
    benchmark::DoNotOptimize(resolved);
  }
}

// Listings are reported in milliseconds and path resolution in microseconds. Each baseline is
// registered just before the measure it pairs with.
BENCHMARK(BaselineReadDirectory)->Unit(benchmark::kMillisecond);
BENCHMARK(BaselineReadDirectoryWithSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(GetFolderContents)->Unit(benchmark::kMillisecond);
BENCHMARK(AgentListFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BaselineRealpath)->Unit(benchmark::kMicrosecond);
BENCHMARK(ResolveAgentPath)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
