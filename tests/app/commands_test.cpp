/*
 * Tests the command layer the way the page drives it. CommandTableTest::call sends a name and JSON
 * arguments through dispatch, using a main SerialExecutor and a RecordingSink. It then blocks
 * until the completion callback fires and records both the result and the thread that delivered
 * it. Tests check the command table against a fixed map of names and RunOn placements, and against
 * the page's TypeScript command map. They also pin the exact error sentences for unknown names and
 * bad arguments, and walk the model-server, heartbeat, chat and app-info commands through their
 * answers inside a temporary data directory.
 */
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/executor.hpp"
#include "core/heartbeat.hpp"
#include "doubles.hpp"
#include "temp_folder.hpp"

namespace pennowl::app {
namespace {

// Pairs a command's result with the id of the thread that ran its completion callback, so the
// placement test can compare threads.
struct CallOutcome {
  CommandResult result;
  std::thread::id thread;
};

using testing::RecordingSink;

class CommandTableTest : public ::testing::Test {
 protected:
  // The promise is shared with the callback, which may run on another thread. future.get() blocks
  // the test thread until the callback sets a value, so a callback that never fires hangs the
  // test.
  CallOutcome call(std::string_view name, Json arguments) {
    auto outcome = std::make_shared<std::promise<CallOutcome>>();
    auto future = outcome->get_future();
    // The callback records the id of whichever thread delivers the result: main_'s thread for main
    // commands, some other thread for background ones.
    dispatch(name, std::move(arguments), main_, sink_, [outcome](CommandResult result) {
      outcome->set_value({std::move(result), std::this_thread::get_id()});
    });
    return future.get();
  }

  // Posts a task to main_ and waits for it, so the returned id is the thread main_ runs its tasks
  // on. The promise lives on this stack and get() waits before returning, so the capture by
  // reference stays valid.
  std::thread::id main_thread_id() {
    std::promise<std::thread::id> id;
    main_.post([&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  }

  // The commands resolve their files against this directory; later checks compare
  // model-server.json and app_info's dataDir against data_dir_.path().
  testing::ScopedDataDir data_dir_;
  SerialExecutor main_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Every table entry must appear exactly once, with the placement listed here; a missing, extra or
// moved command fails the final comparison.
TEST_F(CommandTableTest, HoldsExactlyThePageCommands) {
  const std::map<std::string, RunOn> expected = {
      {"ask_agent", RunOn::background},
      {"read_ahead", RunOn::background},
      {"import_model", RunOn::background},
      {"download_model", RunOn::background},
      {"cancel_download", RunOn::main},
      {"start_heartbeat", RunOn::background},
      {"stop_heartbeat", RunOn::main},
      {"list_models", RunOn::main},
      {"remove_model", RunOn::main},
      {"add_folder", RunOn::main},
      {"save_folders", RunOn::main},
      {"load_saved_folders", RunOn::main},
      {"get_folder_contents", RunOn::main},
      {"read_file", RunOn::main},
      {"write_file", RunOn::main},
      {"find_task_files", RunOn::main},
      {"load_memory", RunOn::main},
      {"save_memory", RunOn::main},
      {"set_names", RunOn::main},
      {"app_info", RunOn::main},
      {"factory_reset", RunOn::main},
      {"stop_reply", RunOn::main},
      {"model_status", RunOn::main},
      {"unload_model", RunOn::main},
      {"set_model_server", RunOn::main},
      {"model_server", RunOn::main},
      {"test_model_server", RunOn::background},
      {"new_chat", RunOn::main},
      {"list_chats", RunOn::background},
      {"open_chat", RunOn::background},
      {"add_chat_line", RunOn::main},
      {"rename_chat", RunOn::main},
      {"delete_chat", RunOn::main},
      {"delete_all_chats", RunOn::main},
      {"search_chats", RunOn::background},
      {"export_chat", RunOn::background},
  };
  std::map<std::string, RunOn> actual;
  for (const Command& command : command_table()) {
    // emplace reports false when the name is already present, so a duplicate is flagged instead of
    // silently overwriting the first entry.
    EXPECT_TRUE(actual.emplace(std::string(command.name), command.run_on).second)
        << "duplicate " << command.name;
  }
  EXPECT_EQ(actual, expected);
}

TEST_F(CommandTableTest, UnknownNamesAreRejectedAsSent) {
  // A case change and a trailing space are both rejected, so lookup is exact. The empty name
  // yields "command  not found" with two spaces, because the name is spliced in as sent.
  for (std::string name : {"Ask_agent", "ask_agent ", "", "nope"}) {
    auto outcome = call(name, Json::object());
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), "command " + name + " not found");
  }
}

TEST_F(CommandTableTest, BadArgumentsRejectTheCallBeforeTheOperationRuns) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* rejected_key;  // nullptr: the operation ran
  };
  // The cases cover wrong types, negative and fractional numbers, missing required keys and
  // explicit null. factory_reset refuses both an absent and a null deleteModels, so that flag has
  // no default.
  const Case cases[] = {
      {"ask_agent", R"({"prompt": "hi", "gpuLayers": 2.5})", "gpuLayers"},
      {"ask_agent", R"({"prompt": "hi", "gpuLayers": 4294967296})", "gpuLayers"},
      {"ask_agent", R"({"prompt": "hi", "allowedFolders": ["/tmp", 3]})", "allowedFolders"},
      // Decoding stops at the first bad argument in table order.
      {"ask_agent", R"({"gpuLayers": 2.5, "modelPath": 1})", "prompt"},
      {"ask_agent", R"({"prompt": "hi", "gpuLayers": 2.5, "modelPath": 1})", "modelPath"},
      {"start_heartbeat", R"({"intervalMinutes": -1})", "intervalMinutes"},
      {"start_heartbeat", R"({"intervalMinutes": "5"})", "intervalMinutes"},
      {"factory_reset", R"({})", "deleteModels"},
      {"factory_reset", R"({"deleteModels": null})", "deleteModels"},
      {"write_file", R"({"path": "/x"})", "content"},
      {"set_names", R"({"assistant": "Ava", "user": 7})", "user"},
      {"save_folders", R"({"folders": "/tmp"})", "folders"},
      {"ask_agent", R"({"prompt": "hi", "requestId": 7})", "requestId"},
      {"ask_agent", R"({"prompt": "hi", "requestId": ["a"]})", "requestId"},
      {"ask_agent", R"({"prompt": "hi", "keepLoadedMinutes": -1})", "keepLoadedMinutes"},
      {"ask_agent", R"({"prompt": "hi", "keepLoadedMinutes": 2.5})", "keepLoadedMinutes"},
      {"ask_agent", R"({"prompt": "hi", "keepLoadedMinutes": "10"})", "keepLoadedMinutes"},
      {"ask_agent", R"({"prompt": "hi", "exactPrompt": "yes"})", "exactPrompt"},
      {"ask_agent", R"({"prompt": "hi", "purpose": 1})", "purpose"},
      {"read_ahead", R"({"prompt": 1})", "prompt"},
      {"read_ahead", R"({"prompt": "hi", "exactPrompt": 1})", "exactPrompt"},
      {"stop_reply", R"({"requestId": 3})", "requestId"},
      {"set_model_server", R"({"api": "llama"})", "address"},
      {"set_model_server", R"({"address": "http://10.0.0.5", "key": 5})", "key"},
      {"test_model_server", R"({"address": "http://10.0.0.5", "model": []})", "model"},
      {"ask_agent", R"({"prompt": "hi", "chatId": 5})", "chatId"},
      {"ask_agent", R"({"prompt": "hi", "chatId": "x", "chatLine": false})", "chatLine"},
      {"new_chat", R"({"title": 1})", "title"},
      {"open_chat", R"({})", "id"},
      {"add_chat_line", R"({"id": "x", "role": "user"})", "text"},
      {"rename_chat", R"({"id": "x", "title": null})", "title"},
      {"delete_chat", R"({"id": []})", "id"},
      {"search_chats", R"({"query": 3})", "query"},
      {"export_chat", R"({"id": "x", "path": 3})", "path"},
  };
  // Only the prefix "invalid argument <key> for command <command>: " is pinned. rfind(prefix, 0)
  // == 0 is a starts-with test, so the reason after the colon may change freely.
  for (const Case& c : cases) {
    auto outcome = call(c.command, Json::parse(c.arguments));
    ASSERT_FALSE(outcome.result) << c.command << " " << c.arguments;
    EXPECT_EQ(outcome.result.error().rfind(std::string("invalid argument ") + c.rejected_key +
                                               " for command " + c.command + ": ",
                                           0),
              0u)
        << outcome.result.error();
  }
}

// With nothing loaded, model_status answers with every field present, unload_model and an id-less
// stop_reply answer null, and only a stop_reply naming an unknown request is refused.
TEST_F(CommandTableTest, ModelCommandsWithoutAKeptModel) {
  // This process keeps no host: the model is never loaded and unloading is harmless.
  auto status = call("model_status", Json::object());
  ASSERT_TRUE(status.result);
  EXPECT_EQ(*status.result,
            Json::parse(R"({"state": "not_loaded", "model": null, "resident_bytes": null,
                            "last_call": null, "placement": null, "preparing_graphics": false,
                            "problem": null, "reading_note": null, "server": null})"));
  EXPECT_EQ(*call("unload_model", Json::object()).result, Json(nullptr));

  EXPECT_EQ(*call("stop_reply", Json::object()).result, Json(nullptr));  // nothing runs: fine
  auto unknown = call("stop_reply", Json::parse(R"({"requestId": "never-sent"})"));
  ASSERT_FALSE(unknown.result);
  EXPECT_EQ(unknown.result.error(),
            "No reply with that id is being written; it may have finished already.");
}

// The page sets, reads and removes the server; no answer ever carries the key, and what cannot
// be used is refused before anything is saved.
TEST_F(CommandTableTest, TheModelServerIsSavedAnsweredWithoutItsKeyAndRemoved) {
  Json none = Json::parse(R"({"address": null, "api": null, "model": null, "hasKey": false,
                              "unencrypted": false})");
  EXPECT_EQ(*call("model_server", Json::object()).result, none);

  auto saved = call("set_model_server", Json::parse(R"({"address": " http://10.0.0.5:8080/ ",
      "api": "openai", "model": "owl-70b", "key": "sk-secret-42"})"));
  ASSERT_TRUE(saved.result) << saved.result.error();
  Json expected = Json::parse(R"({"address": "http://10.0.0.5:8080", "api": "openai",
      "model": "owl-70b", "hasKey": true, "unencrypted": false})");
  EXPECT_EQ(*saved.result, expected);
  EXPECT_EQ(*call("model_server", Json::object()).result, expected);
  // model_status exposes just the address and model of the saved server, never its api or key.
  auto status = call("model_status", Json::object());
  EXPECT_EQ((*status.result)["server"],
            Json::parse(R"({"address": "http://10.0.0.5:8080", "model": "owl-70b"})"));

  // The same address without a key keeps it; an http address out on the network is flagged.
  auto kept = call("set_model_server",
                   Json::parse(R"({"address": "http://10.0.0.5:8080", "api": "llama"})"));
  EXPECT_EQ((*kept.result)["hasKey"], true);
  auto public_http = call("set_model_server", Json::parse(R"({"address": "http://gpu.example.com",
      "api": "llama", "key": ""})"));
  EXPECT_EQ(*public_http.result, Json::parse(R"({"address": "http://gpu.example.com",
      "api": "llama", "model": null, "hasKey": false, "unencrypted": true})"));

  struct Refused {
    const char* arguments;
    const char* error;
  };
  // Each refusal answers with a sentence written for the page rather than an "invalid argument"
  // prefix, because these arguments decode fine and fail validation inside the operation.
  const Refused refused[] = {
      {R"({"address": "10.0.0.5:8080", "api": "llama"})",
       "The address must begin with http:// or https://."},
      {R"({"address": "http://10.0.0.5", "api": "chat"})",
       "Choose the kind of server: a llama.cpp server (llama) or an OpenAI-compatible one "
       "(openai)."},
      {R"({"address": "http://10.0.0.5", "api": "llama", "key": "a b"})",
       "The key may hold only visible ASCII characters (no spaces), at most 4096 of them."},
  };
  for (const Refused& r : refused) {
    auto outcome = call("set_model_server", Json::parse(r.arguments));
    ASSERT_FALSE(outcome.result) << r.arguments;
    EXPECT_EQ(outcome.result.error(), r.error);
  }
  // After the three refusals the last saved server is still there, so a refused call changes
  // nothing on disk.
  EXPECT_EQ((*call("model_server", Json::object()).result)["address"], "http://gpu.example.com");

  // An empty address removes the server: the answer returns to the all-null shape and
  // model-server.json no longer exists.
  EXPECT_EQ(*call("set_model_server", Json::parse(R"({"address": ""})")).result, none);
  EXPECT_EQ(*call("model_server", Json::object()).result, none);
  EXPECT_FALSE(std::filesystem::exists(data_dir_.path() / "model-server.json"));
}

// intervalMinutes 0 passes argument decoding, which refuses only negatives and non-numbers, and
// the unknown "extra" key is ignored. The refusal therefore comes from the operation itself.
TEST_F(CommandTableTest, ZeroIntervalReachesTheOperation) {
  auto outcome = call("start_heartbeat", Json::parse(R"({"intervalMinutes": 0, "extra": [1]})"));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error(), "Interval must be at least 1 minute");
}

// stop_heartbeat runs on main and answers on main_'s thread. start_heartbeat runs in the
// background, on a thread that is neither main_ nor the test thread, and its zero interval makes
// it fail at once.
TEST_F(CommandTableTest, MainCommandsRunOnTheMainExecutorAndBackgroundOnesElsewhere) {
  std::thread::id main_id = main_thread_id();
  auto stopped = call("stop_heartbeat", Json::object());
  ASSERT_TRUE(stopped.result);
  EXPECT_EQ(*stopped.result, Json("Heartbeat stopped"));
  EXPECT_EQ(stopped.thread, main_id);

  auto started = call("start_heartbeat", Json::parse(R"({"intervalMinutes": 0})"));
  EXPECT_NE(started.thread, main_id);
  EXPECT_NE(started.thread, std::this_thread::get_id());
}

// Each stop raises the global heartbeat generation by one, even with nothing running and with null
// arguments (Json() is null), so two calls add exactly 2.
TEST_F(CommandTableTest, StopHeartbeatAlwaysSucceedsAndAdvancesTheGeneration) {
  std::uint64_t before = core::heartbeat_generation().load();
  EXPECT_EQ(*call("stop_heartbeat", Json::object()).result, Json("Heartbeat stopped"));
  EXPECT_EQ(*call("stop_heartbeat", Json()).result, Json("Heartbeat stopped"));
  EXPECT_EQ(core::heartbeat_generation().load(), before + 2);
}

// The version must match the PENNOWL_PROJECT_VERSION build macro, and dataDir is the absolute form
// of the fixture's directory.
TEST_F(CommandTableTest, AppInfoNamesTheBuildVersionAndTheDataDirectory) {
  auto outcome = call("app_info", Json::object());
  ASSERT_TRUE(outcome.result) << outcome.result.error();
  const Json& info = *outcome.result;
  EXPECT_EQ(info.value("name", ""), "Pennowl");
  EXPECT_EQ(info.value("version", ""), PENNOWL_PROJECT_VERSION);
  EXPECT_EQ(std::filesystem::path(info.value("dataDir", "")),
            std::filesystem::absolute(data_dir_.path()));
  EXPECT_TRUE(info["privacyProblem"].is_null());
}

// The chat commands as the page calls them: the answers' shapes and the sentences of refusals.
TEST_F(CommandTableTest, ChatsAreMadeFilledListedSearchedExportedAndDeleted) {
  auto made = call("new_chat", Json::object()).result;
  ASSERT_TRUE(made) << made.error();
  // The generated id is kept for every later call on this chat.
  std::string id = (*made)["id"];
  EXPECT_EQ((*made)["title"], "New chat");
  ASSERT_TRUE(
      call("add_chat_line", {{"id", id}, {"role", "user"}, {"text", "Où est le CAFÉ ?"}}).result);
  auto line = call("add_chat_line", {{"id", id}, {"role", "system"}, {"text", "woke up"}}).result;
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["role"], "system");
  EXPECT_TRUE((*line)["time"].is_number_integer());

  auto opened = call("open_chat", {{"id", id}}).result;
  ASSERT_TRUE(opened) << opened.error();
  // The chat was made with the default title "New chat" and now carries the text of its first user
  // line, while the system line is also stored.
  EXPECT_EQ((*opened)["title"], "Où est le CAFÉ ?");
  EXPECT_EQ((*opened)["lines"].size(), 2u);
  EXPECT_EQ((*opened)["lines"][0]["text"], "Où est le CAFÉ ?");
  EXPECT_EQ((*opened)["skipped"], 0);

  auto listed = call("list_chats", Json::object()).result;
  ASSERT_EQ(listed->size(), 1u);
  // The listing reports the line count and takes last_words from the most recent line.
  EXPECT_EQ((*listed)[0]["lines"], 2);
  EXPECT_EQ((*listed)[0]["last_words"], "woke up");

  auto found = call("search_chats", {{"query", "café"}}).result;
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["chat_id"], id);
  EXPECT_EQ((*found)[0]["line"], 0);
  EXPECT_EQ((*found)[0]["match"], "CAFÉ");

  auto renamed = call("rename_chat", {{"id", id}, {"title", "Paris"}}).result;
  EXPECT_EQ((*renamed)["title"], "Paris");
  auto exported = call("export_chat", {{"id", id}}).result;
  ASSERT_TRUE(exported) << exported.error();
  // The export is named after the current title plus ".md", and its markdown opens with the title
  // as a heading.
  EXPECT_EQ((*exported)["name"], "Paris.md");
  EXPECT_TRUE((*exported)["markdown"].get<std::string>().starts_with("# Paris\n"));
  // A caller-chosen path is refused; where the export lands is left to the save dialog.
  auto elsewhere =
      call("export_chat", {{"id", id}, {"path", (data_dir_.path() / "x.md").string()}});
  EXPECT_EQ(elsewhere.result.error(), "Choose where to save the chat in the save dialog.");

  EXPECT_EQ(*call("delete_chat", {{"id", id}}).result, Json(nullptr));
  EXPECT_EQ(call("open_chat", {{"id", id}}).result.error(), "That chat no longer exists");
  // delete_all_chats answers 0 here because the only chat was already deleted.
  EXPECT_EQ(*call("delete_all_chats", Json::object()).result, Json(0));
}

// A request for a chat that is gone stops before any model is looked for.
TEST_F(CommandTableTest, AskingInAChatThatIsGoneIsRefusedFirst) {
  for (Json arguments :
       {Json{{"prompt", "hi"}, {"chatId", "1765000000000-00000000"}},
        Json{{"prompt", "hi"}, {"chatId", "1765000000000-00000000"}, {"chatLine", "hi"}}}) {
    auto outcome = call("ask_agent", arguments);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), "That chat no longer exists");
  }
  // An id that is not in chat-id form gets a different sentence than a well-formed id with no chat
  // behind it.
  EXPECT_EQ(call("ask_agent", {{"prompt", "hi"}, {"chatId", "../soul"}}).result.error(),
            "That is not the id of a chat.");
}

// run_command is called directly with a hand-built Command. The thrown message is wrapped as
// "command <name> failed: <what>", and a normal dispatch still succeeds afterwards.
TEST_F(CommandTableTest, ThrowingOperationBecomesAnErrorAndOtherCallsGoOn) {
  Command throwing{"explode", RunOn::main,
                   [](const ArgumentDecoder&, const std::shared_ptr<EventSink>&) -> CommandResult {
                     throw std::runtime_error("boom");
                   }};
  auto result = run_command(throwing, Json::object(), sink_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "command explode failed: boom");
  EXPECT_TRUE(call("stop_heartbeat", Json::object()).result);
}

// encode_json replaces the invalid byte 0xff with a replacement sequence instead of throwing. A
// string holding script markup survives the encode-and-parse round trip unchanged.
TEST(EncodeJson, InvalidUtf8IsReplacedNotThrown) {
  Json value = Json::object();
  value["text"] = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(encode_json(value),
            "{\"text\":\"a\xef\xbf\xbd"
            "b\"}");
  Json markup = Json("</script><script>alert(1)</script>");
  EXPECT_EQ(Json::parse(encode_json(markup)), markup);
}

// The page's command map (ui/src/lib/bridge/commands.ts) types every call the page makes; a command
// missing from it cannot be called, and one the core does not have fails only when it runs.
std::set<std::string> page_command_names() {
  // PENNOWL_PAGE_COMMANDS is a build macro naming the file. If it cannot be opened, getline fails
  // at once and an empty set comes back, which the table test reports.
  std::ifstream file(PENNOWL_PAGE_COMMANDS);
  std::set<std::string> names;
  std::string line;
  bool inside = false;
  // An entry is a line "  name: …" at the map's own indentation; deeper lines are its fields.
  const auto entry_name = [](std::string_view text) -> std::string_view {
    // Only lines indented by exactly two spaces qualify: "  ask_agent: {" yields "ask_agent", but
    // "    prompt: string" is rejected because its third character is a space.
    if (!text.starts_with("  ") || text.size() < 3 || text[2] == ' ')
      return {};
    text.remove_prefix(2);
    // end is npos when the rest is all lowercase letters and underscores with no colon, and 0 when
    // the name starts with anything else; both are rejected.
    size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz_");
    if (end == 0 || end == std::string_view::npos || !text.substr(end).starts_with(": "))
      return {};
    return text.substr(0, end);
  };
  while (std::getline(file, line)) {
    // Entries count only between the interface's opening line and the first line beginning with
    // "}". entry_name runs on every line, but its result is used only inside.
    if (line.starts_with("export interface Commands {")) {
      inside = true;
    } else if (inside && line.starts_with("}")) {
      break;
    } else if (std::string_view name = entry_name(line); inside && !name.empty()) {
      names.emplace(name);
    }
  }
  return names;
}

// Both sides are sets of names, so order and RunOn play no part here; placements are pinned by the
// first test.
TEST(CommandTable, NamesTheSameCommandsAsThePage) {
  std::set<std::string> table;
  for (const Command& command : command_table()) table.emplace(command.name);
  std::set<std::string> page = page_command_names();
  ASSERT_FALSE(page.empty()) << "no command map read from " << PENNOWL_PAGE_COMMANDS;
  EXPECT_EQ(page, table);
}

}  // namespace
}  // namespace pennowl::app
