/*
 * Checks the local model runner from finding it to reading its reply: where the runner program is
 * looked for, which GPU layer counts are tried and in what order, how the free memory figure is
 * parsed from a device listing and cached, and how raw output is cut down to the reply. The
 * RunModel tests drive run_model against a fake runner whose JSON rules decide what each
 * invocation prints and returns, then inspect the recorded argument lists. A FreeMemoryCache held
 * per fixture makes probe counts show when the device listing was asked for. The last tests cover
 * platform::run_process directly.
 */
#include "runtime/runner/runner.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "fake_runner_setup.hpp"
#include "platform/process.hpp"
#include "temp_folder.hpp"

namespace pennowl::runtime {
namespace {

using nlohmann::json;
using testing::FakeRunnerSetup;
using testing::TemporaryFolder;
using testing::write_file;

// One mebibyte in bytes, so model sizes below read as MiB multiples.
constexpr std::uint64_t k_mib = 1048576;

// The exact argument list run_model must pass when no layer count is set. The tests compare whole
// vectors, so any change of order or value fails.
std::vector<std::string> base_arguments(const std::string& model, const std::string& prompt) {
  return {"-m",      model,     "-p",  prompt, "-n",   "600", "-c", "6144", "--no-display-prompt",
          "-no-cnv", "--color", "off", "-r",   "User:"};
}

// The message expected once every attempt has failed, built around the assistant's name.
std::string stopped_text(const std::string& name) {
  return name +
         " stopped unexpectedly. The model may be too large for this computer's memory, damaged, "
         "or not a chat model. Try another model in the Models tab.";
}

// ---- locating the runner

TEST(LocateRunner, FollowsTheCandidateOrder) {
  TemporaryFolder folder;
  auto install = folder / "install";
  auto installed = install / "runtime" / "llama-vulkan" / "llama-completion";
  auto llama_dir = folder / "llama";
  auto custom = folder / "my runner";
  write_file(installed, "");
  write_file(llama_dir / "llama-completion", "");
  write_file(custom, "");

  struct Case {
    std::optional<std::string> setting;
    bool with_install;
    std::optional<std::filesystem::path> expected;
  };
  // Candidates in order: the setting, trimmed, if it names something that exists; then
  // install/runtime/llama-vulkan/llama-completion; then llama-completion in the llama folder.
  // "llama-cli" and blank settings count as no setting, and a setting that does not exist falls
  // through instead of failing.
  const Case cases[] = {
      {custom.string(), true, custom},
      {"  " + custom.string() + "\t", true, custom},  // trimmed
      {"llama-cli", true, installed},                 // the old default means "no setting"
      {"   ", true, installed},
      {std::nullopt, true, installed},
      {(folder / "missing").string(), true, installed},
      {std::nullopt, false, llama_dir / "llama-completion"},
      {"llama-cli", false, llama_dir / "llama-completion"},
  };
  for (const auto& c : cases) {
    auto found = locate_runner(c.setting, c.with_install ? std::optional(install) : std::nullopt,
                               llama_dir.string());
    EXPECT_EQ(found, c.expected) << c.setting.value_or("(none)");
  }
  // With no candidate present at all, the result is nullopt.
  EXPECT_EQ(locate_runner(std::nullopt, folder / "elsewhere", (folder / "none").string()),
            std::nullopt);
  // A folder is an entry too.
  EXPECT_EQ(locate_runner(folder.path().string(), std::nullopt, std::nullopt), folder.path());
}

TEST(LocateRunner, ReadsLlamaDirFromTheEnvironment) {
  TemporaryFolder folder;
  write_file(folder / "llama-completion", "");
  // setenv changes the whole process environment, so the variable is removed right after the call.
  // With only the setting given, locate_runner takes the llama folder from LLAMA_DIR.
  setenv("LLAMA_DIR", folder.path().c_str(), 1);
  auto found = locate_runner(std::nullopt);
  unsetenv("LLAMA_DIR");
  EXPECT_EQ(found, folder / "llama-completion");
}

// ---- layer attempts

TEST(LayerAttempts, ChoosesTheAttemptsForEachCase) {
  struct Case {
    std::string runner;
    std::optional<std::uint64_t> model_bytes;
    std::optional<std::uint64_t> free_mib;
    LayerSetting requested;
    std::vector<LayerSetting> expected;
  };
  // A path containing llama-vulkan marks a GPU build, and "/opt/LLAMA-VULKAN/run" shows the match
  // ignores case. A path without it gets a single attempt with no layer count, even when 35 is
  // requested.
  const std::string gpu = "C:/Pennowl/runtime/llama-vulkan/llama-completion";
  // The trailing comments give the ratio each pair of sizes yields. At 1 or more the full list 99,
  // 24, 12, 0 is tried, and at 0.1 or less only 0. In between comes a count that shrinks with the
  // ratio, then its half, then 0, as in 20, 10, 0 at 0.625. A failed probe, an empty model or an
  // unreadable size also give 0 alone. An explicit request is tried before 0 unless it is 0
  // itself.
  const Case cases[] = {
      {"/opt/llama/llama-completion", 4000 * k_mib, 8000, std::nullopt, {std::nullopt}},
      {"/opt/llama/llama-completion", 4000 * k_mib, 8000, 35, {std::nullopt}},
      {"/opt/LLAMA-VULKAN/run", 4000 * k_mib, 8000, std::nullopt, {99, 24, 12, 0}},
      {gpu, 4000 * k_mib, 8000, std::nullopt, {99, 24, 12, 0}},  // ratio 1.7
      {gpu, 4000 * k_mib, 2000, std::nullopt, {6, 3, 0}},        // ratio 0.2
      {gpu, 4000 * k_mib, 1000, std::nullopt, {0}},              // negative ratio
      {gpu, 4000 * k_mib, 1600, std::nullopt, {0}},              // ratio exactly 0.1
      {gpu, 1000 * k_mib, 1825, std::nullopt, {20, 10, 0}},      // ratio 0.625
      {gpu, 1000 * k_mib, 1310, std::nullopt, {3, 1, 0}},        // ratio 0.11
      {gpu, 1000 * k_mib, 2200, std::nullopt, {99, 24, 12, 0}},  // ratio exactly 1
      {gpu, 1000 * k_mib, std::nullopt, std::nullopt, {0}},      // probe found nothing
      {gpu, 0, 8000, std::nullopt, {0}},                         // empty model file
      {gpu, std::nullopt, 8000, std::nullopt, {0}},              // size unreadable
      {gpu, 4000 * k_mib, 8000, 0, {0}},
      {gpu, 4000 * k_mib, 8000, 35, {35, 0}},
      {gpu, 4000 * k_mib, 8000, -1, {-1, 0}},
  };
  for (const auto& c : cases) {
    auto attempts = layer_attempts(
        c.runner, c.model_bytes, [&] { return c.free_mib; }, c.requested);
    EXPECT_EQ(attempts, c.expected) << c.runner << " free " << c.free_mib.value_or(0);
  }
}

// Only the automatic choice on a GPU runner needs free memory. A CPU runner or an explicit count
// must not trigger the probe, which starts the runner with --list-devices.
TEST(LayerAttempts, AsksForTheFreeMemoryOnlyWhenChoosingAutomatically) {
  int asked = 0;
  auto probe = [&] {
    ++asked;
    return std::optional<std::uint64_t>(8000);
  };
  layer_attempts("/x/llama-completion", 1, probe, std::nullopt);
  layer_attempts("/x/vulkan/llama-completion", 1, probe, 12);
  EXPECT_EQ(asked, 0);
  layer_attempts("/x/vulkan/llama-completion", 1, probe, std::nullopt);
  EXPECT_EQ(asked, 1);
}

TEST(RunnerArguments, AreTheFixedListWithOptionalLayers) {
  auto plain = base_arguments("m.gguf", "Hi \"there\"\nDod:");
  // The prompt's quotes and newline reach the runner as one unescaped argument.
  EXPECT_EQ(runner_arguments("m.gguf", "Hi \"there\"\nDod:", std::nullopt), plain);
  auto with_layers = plain;
  with_layers.insert(with_layers.end(), {"-ngl", "-7"});
  // A layer count is appended as -ngl with its value, negative numbers included.
  EXPECT_EQ(runner_arguments("m.gguf", "Hi \"there\"\nDod:", -7), with_layers);
}

// ---- the probe's parsing

TEST(ParseFreeMemory, ReadsTheLargestFreeFigure) {
  std::string vulkan = testing::read_file(std::filesystem::path(PENNOWL_SOURCE_DIR) /
                                          "tests/runtime/fixtures/list_devices_vulkan.txt");
  // The largest free figure in the Vulkan listing is taken, while the processor-only listing has
  // none to offer.
  EXPECT_EQ(parse_free_memory(vulkan), 11034u);
  std::string cpu = testing::read_file(std::filesystem::path(PENNOWL_SOURCE_DIR) /
                                       "tests/runtime/fixtures/list_devices_cpu.txt");
  EXPECT_EQ(parse_free_memory(cpu), std::nullopt);
  EXPECT_EQ(parse_free_memory(""), std::nullopt);
  // A figure too large for 64 bits is skipped, the others still count.
  EXPECT_EQ(parse_free_memory("(1 MiB, 99999999999999999999999 MiB free)\n(5 MiB, 4 MiB free)"),
            4u);
  // Digits of other scripts match the pattern but are not numbers.
  EXPECT_EQ(parse_free_memory("(1 MiB, \xd9\xa3 MiB free)"), std::nullopt);
}

// ---- cleaning

TEST(CleanRunnerOutput, KeepsOnlyTheReply) {
  struct Case {
    std::string output;
    std::string expected;
  };
  // Terminal colour codes and the [end of text] marker go, and a leading "Dod: " is dropped. The
  // text stops at "User:" anywhere or at a later "Dod:" line, then is trimmed. Matching is
  // case-sensitive, so another speaker's name is kept, and an invalid UTF-8 byte is replaced
  // rather than passed on.
  const Case cases[] = {
      {"\x1b[1m\x1b[32mHello\x1b[0m there [end of text]\n", "Hello there"},
      {"  Dod: Hi!\nUser: and then\nDod: more", "Hi!"},
      {"Dod: Hi!\nDod: again", "Hi!"},
      {"Fine.User: x", "Fine."},
      {"I said User: hi", "I said"},
      {"dod: lower case is no prefix", "dod: lower case is no prefix"},
      {"User: only", ""},
      {"\n\n", ""},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"Pip: not my name", "Pip: not my name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_runner_output(c.output, "Dod"), c.expected) << c.output;
  }
}

// ---- running the runner

class RunModel : public ::testing::Test {
 protected:
  // Each test starts with a 1000-byte model. Tests that need a large one resize it sparsely.
  void SetUp() override { write_file(model_, std::string(1000, 'x')); }

  FakeRunnerSetup runner_;
  TemporaryFolder folder_;
  std::filesystem::path model_ = folder_ / "model.gguf";
  // One cache for the fixture, so probe counts add up across calls within a test.
  FreeMemoryCache cache_;
};

TEST_F(RunModel, PassesTheArgumentsUnchangedAndCleansTheOutput) {
  // The output holds a User: line and the end marker, which cleaning removes, leaving "Sure!".
  runner_.set_rules(json::array({{{"stdout", "Dod: Sure! [end of text]\nUser: next"}}}));
  // Shell syntax in the prompt must reach the runner as plain text.
  std::string prompt = "Say $(touch pwned) `id`; 'quoted' \"double\" | & > <\nDod:";
  auto reply =
      run_model(runner_.cpu_program(), model_.string(), prompt, std::nullopt, "Dod", cache_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "Sure!");
  ASSERT_EQ(runner_.calls().size(), 1u);
  EXPECT_EQ(runner_.calls()[0], base_arguments(model_.string(), prompt));
  // A file named pwned would exist only if a shell had interpreted the prompt.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // The CPU program never asks for free memory.
  EXPECT_EQ(cache_.probes(), 0);
}

TEST_F(RunModel, APromptHoldingANulIsRefusedRatherThanSentCut) {
  runner_.set_rules(json::array({{{"stdout", "should not run"}}}));
  std::string prompt = "before";
  // The NUL sits mid-prompt, and a C-string argument would end there. run_model returns
  // k_prompt_with_nul instead, and the runner is never started.
  prompt += '\0';
  prompt += "after\nDod:";
  auto reply =
      run_model(runner_.cpu_program(), model_.string(), prompt, std::nullopt, "Dod", cache_);
  EXPECT_EQ(reply, std::unexpected(std::string(k_prompt_with_nul)));
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(RunModel, RetriesDownTheAttemptList) {
  // Only the -ngl 0 call matches the first rule, so the -ngl 35 attempt meets the failing rule.
  // The success therefore shows the retry moved on to 0.
  runner_.set_rules(json::array({{{"ngl", "0"}, {"stdout", "fine on the processor"}},
                                 {{"exit_code", 1}, {"stdout", "partial output"}}}));
  auto reply = run_model(runner_.gpu_program(), model_.string(), "p", 35, "Dod", cache_);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "fine on the processor");
  auto calls = runner_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls[0].end() - 2, calls[0].end()),
            (std::vector<std::string>{"-ngl", "35"}));
  EXPECT_EQ(std::vector<std::string>(calls[1].end() - 2, calls[1].end()),
            (std::vector<std::string>{"-ngl", "0"}));
}

TEST_F(RunModel, ProbesOnceAndFailsAfterEveryAttempt) {
  // At 4000 MiB, against the Vulkan fixture's 11034 MiB free, the automatic choice is the full
  // list 99, 24, 12, 0, and every attempt fails.
  std::filesystem::resize_file(model_, 4000 * k_mib);  // sparse: takes no disk space
  std::string listing = testing::read_file(std::filesystem::path(PENNOWL_SOURCE_DIR) /
                                           "tests/runtime/fixtures/list_devices_vulkan.txt");
  // The listing arrives on standard error, as a real runner prints it.
  runner_.set_rules(
      json::array({{{"argument", "--list-devices"}, {"stderr", listing}}, {{"exit_code", 1}}}));
  auto reply = run_model(runner_.gpu_program(), model_.string(), "p", std::nullopt, "Pip", cache_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), stopped_text("Pip"));
  auto calls = runner_.calls();
  // One probe plus four attempts.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], std::vector<std::string>{"--list-devices"});
  std::vector<std::string> layers;
  for (size_t i = 1; i < calls.size(); ++i) layers.push_back(calls[i].back());
  EXPECT_EQ(layers, (std::vector<std::string>{"99", "24", "12", "0"}));

  // The second call reuses the measured value.
  reply = run_model(runner_.gpu_program(), model_.string(), "p", std::nullopt, "Dod", cache_);
  // Four more attempts and no second probe: 5 + 4 = 9.
  EXPECT_EQ(runner_.calls().size(), 9u);
  EXPECT_EQ(cache_.probes(), 1);
}

TEST_F(RunModel, AutomaticLayersFollowTheListedCardAndNeverASoftwareDevice) {
  struct Case {
    std::string listing;
    std::uint64_t model_mib;
    std::vector<std::string> layers;
  };
  const Case cases[] = {
      // 3900 MiB free on the card; lavapipe's larger figure does not count.
      {"list_devices_discrete_4gib.txt", 2000, {"99", "24", "12", "0"}},  // ratio 1.35
      {"list_devices_discrete_4gib.txt", 4000, {"21", "10", "0"}},        // ratio 0.675
      {"list_devices_discrete_4gib.txt", 30000, {"0"}},                   // ratio 0.09
      {"list_devices_lavapipe.txt", 500, {"0"}},  // only a software device: the processor
  };
  for (const auto& c : cases) {
    // A fresh cache, runner and folder for each case, so no probe result carries over.
    FreeMemoryCache cache;
    TemporaryFolder run_folder;
    FakeRunnerSetup runner;
    auto model = run_folder / "model.gguf";
    write_file(model, "");
    std::filesystem::resize_file(model, c.model_mib * k_mib);  // sparse
    std::string listing = testing::read_file(std::filesystem::path(PENNOWL_SOURCE_DIR) /
                                             "tests/runtime/fixtures" / c.listing);
    runner.set_rules(
        json::array({{{"argument", "--list-devices"}, {"stdout", listing}}, {{"exit_code", 1}}}));
    (void)run_model(runner.gpu_program(), model.string(), "p", std::nullopt, "Dod", cache);
    auto calls = runner.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], std::vector<std::string>{"--list-devices"});
    std::vector<std::string> layers;
    for (size_t i = 1; i < calls.size(); ++i) layers.push_back(calls[i].back());
    EXPECT_EQ(layers, c.layers) << c.listing << ", " << c.model_mib << " MiB";
  }
}

TEST_F(RunModel, ConcurrentFirstCallersShareOneProbe) {
  runner_.set_rules(json::array(
      {{{"argument", "--list-devices"}, {"sleep_ms", 300}, {"stdout", "(10 MiB, 9 MiB free)"}}}));
  std::vector<std::optional<std::uint64_t>> seen(4);
  auto program = runner_.gpu_program();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = cache_.get(program); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& value : seen) EXPECT_EQ(value, 9u);
  // A single runner call means the other three waited for the first probe's result.
  EXPECT_EQ(runner_.calls().size(), 1u);
}

TEST_F(RunModel, AProbeThatCannotStartLeavesNoValue) {
  auto missing = folder_ / "llama-vulkan" / "nothing-here";
  // A probe whose runner cannot start gives no figure, yet it still counts as one probe.
  EXPECT_EQ(cache_.get(missing), std::nullopt);
  EXPECT_EQ(cache_.probes(), 1);
}

TEST_F(RunModel, ARunnerThatCannotStartStopsAtOnce) {
  auto missing = folder_ / "llama-vulkan" / "nothing-here";
  // Requesting 35 on a llama-vulkan path would mean two attempts, but a failure to start ends the
  // call after the first, with the system's error text.
  auto reply = run_model(missing, model_.string(), "p", 35, "Dod", cache_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Could not start the model runner (" + missing.string() +
                               "): No such file or directory (os error 2)");

  auto not_executable = folder_ / "plain-file";
  write_file(not_executable, "#!/bin/sh\necho hi\n");
  // The script has a shebang but no execute permission, so starting it fails with Permission
  // denied.
  chmod(not_executable.c_str(), 0644);
  reply = run_model(not_executable, model_.string(), "p", std::nullopt, "Dod", cache_);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Could not start the model runner (" + not_executable.string() +
                               "): Permission denied (os error 13)");
}

TEST_F(RunModel, AnEmptyReplyIsNotAnError) {
  runner_.set_rules(json::array({{{"stdout", "  [end of text]  "}}}));
  auto reply = run_model(runner_.cpu_program(), model_.string(), "p", std::nullopt, "Dod", cache_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "");
}

// ---- process spawning

TEST(RunProcess, DrainsLargeOutputOnBothStreams) {
  FakeRunnerSetup runner;
  std::string chunk(1000, 'o');
  std::string error_chunk(1000, 'e');
  // 5000 repeats of 1000 bytes put 5,000,000 bytes on each stream, far more than a pipe holds. The
  // run can finish only if both streams are read while the child is still writing.
  runner.set_rules(json::array(
      {{{"stdout", chunk}, {"stderr", error_chunk}, {"repeat", 5000}, {"exit_code", 7}}}));
  platform::ProcessOptions options;
  options.program = FakeRunnerSetup::program();
  options.arguments = {"anything"};
  options.standard_error = platform::OutputHandling::capture;
  auto finished = platform::run_process(options);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->exit_code, 7);
  EXPECT_FALSE(finished->succeeded());
  EXPECT_EQ(finished->standard_output.size(), 5000u * 1000u);
  EXPECT_EQ(finished->standard_error.size(), 5000u * 1000u);

  // With standard error discarded, standard_error stays empty while standard output is still
  // captured in full.
  options.standard_error = platform::OutputHandling::discard;
  finished = platform::run_process(options);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->standard_output.size(), 5000u * 1000u);
  EXPECT_EQ(finished->standard_error, "");
}

TEST(RunProcess, GivesTheChildNoInputAndReportsSignals) {
  platform::ProcessOptions options;
  options.program = "/bin/cat";  // would wait forever on an inherited terminal or pipe
  auto finished = platform::run_process(options);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->exit_code, 0);
  // cat exits at once with no output, showing that the child got an empty input.
  EXPECT_EQ(finished->standard_output, "");

  options.program = "/bin/sh";
  // The shell kills itself with SIGKILL. A death by signal has no exit code, and succeeded() is
  // false.
  options.arguments = {"-c", "kill -KILL $$"};
  finished = platform::run_process(options);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exit_code, std::nullopt);
  EXPECT_FALSE(finished->succeeded());
}

}  // namespace
}  // namespace pennowl::runtime
