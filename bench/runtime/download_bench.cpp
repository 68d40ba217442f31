// Downloading a 1 GiB model from a loopback HTTPS stand-in against `curl` of the same file from
// the same server, in the same run. Pennowl's side is the whole download command (address
// policy, partial file, GGUF check, SHA-256 computed while writing, publishing into the models
// folder); `curl` writes the file and nothing else, and `curl | sha256sum` is shown beside it.
// Both sides take turns at going first; dirty pages are written back before every timed run.
// Prints the medians and best runs of wall time, their ratios, and the load average.
//
// usage: runtime_download_bench [ROUNDS]   (default 4)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/model_download.hpp"
#include "http_server.hpp"
#include "loopback_resolvers.hpp"
#include "platform/local_time.hpp"
#include "platform/sha256.hpp"
#include "runtime/library/download.hpp"
#include "runtime/library/model_library.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pennowl;

// 1 GiB, an exact multiple of the 1 MiB block that make_source writes, so its loop ends right on
// the size; the same number is passed to the download as the expected size.
constexpr std::uint64_t k_size = 1ull << 30;
// The name both sides ask for; the mapping resolver and curl's --connect-to both send it to the
// loopback server, and the test certificates are made for it.
constexpr std::string_view k_host = "models.example.org";

// Drops every download event, so neither side pays for reporting progress.
class NoEvents final : public core::EventSink {
 public:
  void emit(std::string_view, const Json&) override {}
};

// A GGUF-headed file of random blocks; its SHA-256.
std::string make_source(const fs::path& path) {
  // A 1 MiB block of pseudo-random bytes filled 8 at a time from a fixed seed, so every run makes
  // the same file and the same digest.
  std::string block(1 << 20, '\0');
  std::mt19937_64 noise(1);
  for (size_t i = 0; i < block.size(); i += 8) {
    std::uint64_t value = noise();
    std::memcpy(block.data() + i, &value, 8);
  }
  auto hash = platform::Sha256::create();
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < k_size; written += block.size()) {
    // The first block carries the header bytes; each later block has its first 8 bytes overwritten
    // with its offset in MiB, truncated to a char, so the block at 5 MiB starts with eight bytes
    // of value 5.
    if (written == 0)
      block.replace(0, 8, std::string("GGUF\x03\x00\x00\x00", 8));
    else
      block.replace(0, 8, std::string(8, static_cast<char>(written >> 20)));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    (void)hash->update(block);
  }
  // The digest is built from exactly the blocks written, in the same order, so it matches the file
  // on disk.
  return *hash->finish();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Flushes dirty pages before starting the clock, so earlier writes are not paid for inside this
// run; any nonzero status ends the whole bench with exit code 1.
double timed_shell(const std::string& command) {
  std::system("sync");
  auto start = std::chrono::steady_clock::now();
  int status = std::system(command.c_str());
  double seconds = seconds_since(start);
  if (status != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds;
}

// Sorts a copy; an even count averages the two middle values, e.g. four rounds of 3, 1, 4, 2 give
// (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double best(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

// The first three fields of /proc/loadavg: the 1, 5 and 15 minute averages.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 4;
  // A work folder named by process id; its data subfolder becomes XDG_DATA_HOME, so published
  // models land inside it and are removed with it at the end.
  fs::path work = fs::temp_directory_path() / fmt::format("pennowl-download-bench-{}", getpid());
  fs::create_directories(work / "data");
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);

  fs::path source = work / "source.gguf";
  std::string sha256 = make_source(source);
  auto certificates = testing::TestCertificates::create(work, {std::string(k_host)});
  if (!certificates) {
    std::fprintf(stderr, "%s\n", certificates.error().c_str());
    return 1;
  }
  auto server = testing::TestHttpServer::start(&*certificates);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  testing::HttpResponse file;
  file.content_type = "application/octet-stream";
  file.body_file = source;
  (*server)->serve("/bench/model.gguf", file);
  std::uint16_t port = (*server)->port();

  // The download resolves the bench host to the server's port and trusts the test authority file.
  web::DownloadOptions network{
      web::FetchOptions{std::make_shared<testing::MappingResolver>(
                            std::vector<std::string>{std::string(k_host)}, 0, port),
                        certificates->authority_file.string()}};
  runtime::DownloadSettings settings = runtime::default_download_settings();
  std::string address = fmt::format("https://{}/bench/model.gguf", k_host);
  std::string curl = fmt::format(
      "curl --silent --show-error --fail --cacert '{}' --connect-to {}:443:127.0.0.1:{} '{}'",
      certificates->authority_file.string(), k_host, port, address);
  fs::path copy = work / "curl.gguf";

  std::printf("load average before: %s\n", load_average().c_str());
  std::vector<double> ours, unchecked, plain, synced, hashed;
  NoEvents events;
  for (int round = 0; round < rounds; ++round) {
    // Syncs, times the whole download command, exits on failure, and removes the published file so
    // the next run starts from an empty models folder.
    auto run_ours = [&](std::optional<std::string> checksum, std::vector<double>& times) {
      std::system("sync");
      auto start = std::chrono::steady_clock::now();
      auto model = app::download_model_with(address, checksum, k_size, events, network, settings);
      times.push_back(seconds_since(start));
      if (!model) {
        std::fprintf(stderr, "download failed: %s\n", model.error().c_str());
        std::exit(1);
      }
      fs::remove(model->path);
    };
    auto run_curl = [&] {
      plain.push_back(timed_shell(fmt::format("{} -o '{}'", curl, copy.string())));
      fs::remove(copy);
    };
    // Even rounds run the checked download first and odd rounds run curl first, spreading any
    // advantage of going first across both sides.
    if (round % 2 == 0) {
      run_ours(sha256, ours);
      run_curl();
    } else {
      run_curl();
      run_ours(sha256, ours);
    }
    // The same download with no expected checksum shows what passing one adds.
    run_ours(std::nullopt, unchecked);
    // What the download promises on top: the file is on the disk when it is listed.
    synced.push_back(
        timed_shell(fmt::format("{} -o '{}' && sync '{}'", curl, copy.string(), copy.string())));
    fs::remove(copy);
    // tee writes the file while sha256sum hashes the stream; the digest itself is discarded.
    hashed.push_back(
        timed_shell(fmt::format("{} | tee '{}' | sha256sum >/dev/null", curl, copy.string())));
    fs::remove(copy);
  }
  std::printf("1 GiB over loopback HTTPS, %d rounds each (seconds)\n", rounds);
  std::printf("  pennowl download (SHA-256 while writing): median %.3f, best %.3f\n", median(ours),
              best(ours));
  std::printf("  pennowl download without a checksum:      median %.3f, best %.3f\n",
              median(unchecked), best(unchecked));
  std::printf("  curl -o file:                             median %.3f, best %.3f\n", median(plain),
              best(plain));
  std::printf("  curl -o file && sync file:                median %.3f, best %.3f\n",
              median(synced), best(synced));
  std::printf("  curl | tee file | sha256sum:              median %.3f, best %.3f\n",
              median(hashed), best(hashed));
  // Medians and best runs are divided separately, each against plain curl -o.
  std::printf("ratio against curl -o: median %.2f, best %.2f (target <= 1.2)\n",
              median(ours) / median(plain), best(ours) / best(plain));
  std::printf("load average after: %s\n", load_average().c_str());
  // Releases the server before removing the folder that holds its served file and certificates.
  server->reset();
  fs::remove_all(work);
  return 0;
}
