// Chat messages through the real program on the Vulkan path: the real host and runner with their
// Vulkan backend, Mesa's software device (lavapipe) made visible on purpose, and the scripted test
// model, whose every call prints "Let me look at that file for you. [READ_FILE: notes.txt]". The
// model has one layer, which llama.cpp counts as two with the output layer.
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "batch_run.hpp"
#include "real_runtime.hpp"
#include "temp_folder.hpp"

namespace {

using nlohmann::json;
using pennowl::testing::read_file;
using pennowl::testing::RealRuntime;
using pennowl::testing::ScopedDataDir;
using pennowl::testing::TemporaryFolder;
using pennowl::testing::write_file;

const std::string k_lavapipe_icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
const std::string k_all_on_llvmpipe = "llvmpipe · 2 of 2 layers";

// Sets environment variables for its lifetime; the programs the test starts inherit them.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      previous_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : previous_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> previous_;
};

ScopedEnvironment lavapipe_visible() {
  return ScopedEnvironment(
      {{"GGML_VK_VISIBLE_DEVICES", "0"}, {"VK_ICD_FILENAMES", k_lavapipe_icd}});
}

class VulkanEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = RealRuntime::find();
    if (!runtime_.has_programs())
      GTEST_SKIP() << "the runner and host are not built; run scripts/build-runner";
    ASSERT_TRUE(runtime_.has_models()) << "run scripts/make-test-model";
    ASSERT_TRUE(std::filesystem::exists(k_lavapipe_icd))
        << "Mesa's software Vulkan device is missing: install mesa-vulkan-drivers";
    write_file(work_ / "notes.txt", "Buy owl food.");
  }

  // One message; `layers` absent lets the program choose, `keep_loaded` 0 uses the runner.
  json ask(const std::filesystem::path& runner, std::optional<int> layers,
           int keep_loaded = 10) const {
    json args = {{"prompt", "Sam: what is in notes.txt?\nDod:"},
                 {"modelPath", runtime_.tiny_model.string()},
                 {"llamaPath", runner.string()},
                 {"allowedFolders", json::array({work_.path().string()})},
                 {"webEnabled", false},
                 {"keepLoadedMinutes", keep_loaded}};
    if (layers)
      args["gpuLayers"] = *layers;
    return {{"command", "ask_agent"}, {"args", args}};
  }

  static json status() { return {{"command", "model_status"}, {"args", json::object()}}; }

  // Runs `pennowl batch` on the commands and gives the answer of each, in order.
  std::vector<json> answers(const std::vector<json>& commands) {
    std::vector<json> found(commands.size());
    std::istringstream out(pennowl::testing::run_batch(
        std::filesystem::path(PENNOWL_BINARY_DIR) / "pennowl", io_.path(), commands));
    for (std::string line; std::getline(out, line);) {
      json parsed = json::parse(line);
      if (parsed.contains("line"))
        found.at(parsed["line"].get<size_t>() - 1) = parsed;
    }
    return found;
  }

  // The reply on the processor alone, which every other path must give too.
  std::string cpu_reply() {
    auto found = answers({ask(runtime_.runner, 0)});
    EXPECT_TRUE(found[0].contains("ok")) << found[0];
    return found[0].value("ok", "");
  }

  std::string host_log() const { return read_file(data_.path() / "model-host.log"); }

  // A runner in a folder of its own (no host beside it, so every call uses it) that runs the
  // real one with its load's log turned up and kept in `runner-log`.
  std::filesystem::path logging_runner() {
    auto folder = work_ / "runtime" / "llama-vulkan";
    std::filesystem::create_directories(folder);
    auto script = folder / "llama-completion";
    write_file(script, "#!/bin/sh\nexec '" + runtime_.runner.string() + "' \"$@\" -lv 4 2>>'" +
                           (io_ / "runner-log").string() + "'\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }

  RealRuntime runtime_;
  ScopedDataDir data_;
  TemporaryFolder work_;
  TemporaryFolder io_;
};

TEST_F(VulkanEndToEnd, AGivenLayerCountRunsOnLavapipeWithTheCpuReply) {
  std::string expected = cpu_reply();
  ASSERT_FALSE(expected.empty());
  auto environment = lavapipe_visible();

  // The kept-loaded host.
  auto found = answers({ask(runtime_.runner, 99), status()});
  EXPECT_EQ(found[0]["ok"], expected) << found[0];
  EXPECT_EQ(found[1]["ok"]["placement"], k_all_on_llvmpipe) << found[1];
  std::string log = host_log();
  EXPECT_NE(log.find("using device Vulkan0 (llvmpipe"), std::string::npos) << log;
  EXPECT_NE(log.find("offloaded 2/2 layers to GPU"), std::string::npos) << log;

  // The one-shot runner.
  found = answers({ask(logging_runner(), 99)});
  EXPECT_EQ(found[0]["ok"], expected) << found[0];
  std::string runner_log = read_file(io_ / "runner-log");
  EXPECT_NE(runner_log.find("using device Vulkan0 (llvmpipe"), std::string::npos) << runner_log;
  EXPECT_NE(runner_log.find("offloaded 2/2 layers to GPU"), std::string::npos) << runner_log;
}

TEST_F(VulkanEndToEnd, AutomaticLayersNeverChooseTheSoftwareDevice) {
  std::string expected = cpu_reply();
  auto environment = lavapipe_visible();
  auto found = answers({ask(runtime_.runner, std::nullopt), status()});
  EXPECT_EQ(found[0]["ok"], expected) << found[0];
  EXPECT_EQ(found[1]["ok"]["placement"], std::string("CPU")) << found[1];
  // The device was there, and the host was told to leave it alone.
  std::string log = host_log();
  EXPECT_NE(log.find("using device Vulkan0 (llvmpipe"), std::string::npos) << log;
  EXPECT_NE(log.find("offloaded 0/2 layers to GPU"), std::string::npos) << log;
}

TEST_F(VulkanEndToEnd, WithoutAVulkanDriverEveryPathAnswersOnTheCpu) {
  std::string expected = cpu_reply();
  ScopedEnvironment no_driver({{"VK_ICD_FILENAMES", (io_ / "no-such-driver.json").string()}});
  auto found = answers({ask(runtime_.runner, 99), status(), ask(runtime_.runner, 99, 0),
                        ask(runtime_.runner, std::nullopt, 0)});
  EXPECT_EQ(found[0]["ok"], expected) << found[0];
  EXPECT_EQ(found[1]["ok"]["placement"], std::string("CPU")) << found[1];
  EXPECT_EQ(found[2]["ok"], expected) << found[2];
  EXPECT_EQ(found[3]["ok"], expected) << found[3];
  EXPECT_EQ(host_log().find("using device"), std::string::npos);
}

}  // namespace
