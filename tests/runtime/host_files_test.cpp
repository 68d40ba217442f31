#include "runtime/host/files.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/file_descriptor.hpp"
#include "temp_folder.hpp"

namespace pennowl::runtime {
namespace {

using testing::read_file;
using testing::TemporaryFolder;
using testing::write_file;

// A bound socket file, as a host leaves behind when it is killed.
void leave_socket(const std::filesystem::path& path) {
  platform::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

// The arguments every host gets, with the batch size of the device that reads the prompt.
std::vector<std::string> base_arguments(const std::string& batch) {
  return {"-m",         "/m/model.gguf", "--host",    "/run/x/host-7.sock",
          "-c",         "12288",         "-np",       "2",
          "--no-webui", "--no-slots",    "--offline", "--cache-ram",
          "0",          "--cache-reuse", "64",        "-b",
          batch,        "-ub",           batch,       "-lv",
          "4"};
}

TEST(HostArguments, ListenOnTheSocketWithTwoRunnerSizedContexts) {
  EXPECT_EQ(host_arguments("/m/model.gguf", "/run/x/host-7.sock", std::nullopt),
            base_arguments("64"));
  // No layers on a device: the processor's small batches, so that a stop frees it soon.
  auto on_processor = base_arguments("64");
  on_processor.insert(on_processor.end(), {"-ngl", "0"});
  EXPECT_EQ(host_arguments("/m/model.gguf", "/run/x/host-7.sock", 0), on_processor);
  auto on_device = base_arguments("256");
  on_device.insert(on_device.end(), {"-ngl", "-3"});
  EXPECT_EQ(host_arguments("/m/model.gguf", "/run/x/host-7.sock", -3), on_device);
  on_device.insert(on_device.end() - 2, {"--slot-save-path", "/c/readings"});
  EXPECT_EQ(host_arguments("/m/model.gguf", "/run/x/host-7.sock", -3, "/c/readings"), on_device);
}

TEST(PrepareHostSocket, MakesAPrivateFolderAndClearsSocketsOfEndedProcesses) {
  TemporaryFolder base;
  auto folder = base / "runtime" / "pennowl";
  auto socket = prepare_host_socket(folder);
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(*socket, folder / ("host-" + std::to_string(::getpid()) + ".sock"));
  struct stat status {};
  ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // A socket of this process (a host that was killed), one of a process that has ended, one of
  // a process that runs (pid 1) and a file that only looks like a socket name.
  pid_t ended = 0;
  if (pid_t child = ::fork(); child == 0) {
    ::_exit(0);
  } else {
    ::waitpid(child, nullptr, 0);
    ended = child;
  }
  leave_socket(*socket);
  leave_socket(folder / ("host-" + std::to_string(ended) + ".sock"));
  leave_socket(folder / "host-1.sock");
  write_file(folder / "host-2.sock", "not a socket");
  ASSERT_TRUE(prepare_host_socket(folder));
  EXPECT_FALSE(std::filesystem::exists(*socket));
  EXPECT_FALSE(std::filesystem::exists(folder / ("host-" + std::to_string(ended) + ".sock")));
  EXPECT_TRUE(std::filesystem::exists(folder / "host-1.sock"));
  EXPECT_TRUE(std::filesystem::exists(folder / "host-2.sock"));
}

TEST(PrepareHostSocket, ExplainsAFolderThatCannotBeUsed) {
  TemporaryFolder base;
  write_file(base / "file", "x");
  auto below_file = prepare_host_socket(base / "file" / "pennowl");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error(), "Could not create the folder for the model host (" +
                                    (base / "file" / "pennowl").string() +
                                    "): Not a directory (os error 20)");

  auto deep = base / std::string(120, 'd');
  auto too_long = prepare_host_socket(deep);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "The folder for the model host (" + deep.string() +
                                  ") has too long a path for a socket");
}

TEST(HostLog, NeverGrowsPastItsLimit) {
  TemporaryFolder folder;
  auto file = folder / "data" / "model-host.log";
  HostLog log(file, 100);
  log.write(std::string(60, 'a'));
  log.write(std::string(30, 'b'));
  EXPECT_EQ(read_file(file), std::string(60, 'a') + std::string(30, 'b'));
  log.write(std::string(20, 'c'));  // would pass the limit: the full file moves aside
  EXPECT_EQ(read_file(file), std::string(20, 'c'));
  auto previous = file;
  previous += ".1";
  EXPECT_EQ(read_file(previous), std::string(60, 'a') + std::string(30, 'b'));
  log.write(std::string(250, 'd'));  // one piece larger than the limit is cut to it
  EXPECT_EQ(read_file(file), std::string(100, 'd'));
  EXPECT_EQ(read_file(previous), std::string(20, 'c'));
}

TEST(ShiftSupportWatch, FindsTheHostsWordHoweverTheOutputIsCut) {
  const std::string said =
      "load_tensors: done\nsrv  load_model: cache_reuse is not supported by this context, it "
      "will be disabled\nmain: server is listening\n";
  for (size_t piece : {1u, 5u, 29u, 1000u}) {
    ShiftSupportWatch watch;
    bool found = false;
    for (size_t start = 0; start < said.size(); start += piece)
      found = watch.feed(std::string_view(said).substr(start, piece));
    EXPECT_TRUE(found) << "pieces of " << piece;
  }
  ShiftSupportWatch quiet;
  EXPECT_FALSE(quiet.feed("srv  load_model: ctx_shift is not supported\ncache_reuse = 64\n"));
  EXPECT_FALSE(quiet.feed(std::string(100000, 'x')));
}

}  // namespace
}  // namespace pennowl::runtime
