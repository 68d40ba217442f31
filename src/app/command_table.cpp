/*
 * Builds the fixed table of commands the page may call and hands it out as a span. Each entry's
 * lambda decodes named arguments through ArgumentDecoder with PENNOWL_DECODE, which returns the
 * first rejection straight out of the lambda. It then calls one subsystem operation and turns its
 * std::expected answer into JSON through answer and the to_json overloads. Background entries
 * receive the shared event sink and pass it on to long operations, while main entries ignore it.
 * The array is static, so the span and any pointer into it stay valid for the whole run.
 */
#include <utility>

#include "agent/agent.hpp"
#include "app/about.hpp"
#include "app/chat_commands.hpp"
#include "app/commands.hpp"
#include "app/factory_reset.hpp"
#include "app/model_download.hpp"
#include "app/model_server.hpp"
#include "chats/chats.hpp"
#include "core/heartbeat.hpp"
#include "memory/memory.hpp"
#include "runtime/runtime.hpp"
#include "workspace/workspace.hpp"

namespace pennowl::app {

namespace {

// Encodes a workspace file entry as a JSON object whose keys mirror its fields one for one.
Json to_json(const workspace::FileInfo& file) {
  Json object = Json::object();
  object["name"] = file.name;
  object["path"] = file.path;
  object["file_type"] = file.file_type;
  object["size"] = file.size;
  object["is_readable"] = file.is_readable;
  return object;
}

// Encodes a model entry with its name, path and size only.
Json to_json(const runtime::ModelInfo& model) {
  Json object = Json::object();
  object["name"] = model.name;
  object["path"] = model.path;
  object["size"] = model.size;
  return object;
}

// Encodes a vector element by element through the matching to_json overload, so a vector of file
// entries becomes a JSON array of objects; an empty vector gives an empty array, not null.
template <typename T>
Json to_json(const std::vector<T>& items) {
  Json array = Json::array();
  for (const T& item : items) array.push_back(to_json(item));
  return array;
}

// As a non-template overload this wins over the vector template for lists of text, so they become
// a JSON array of strings directly.
Json to_json(const std::vector<std::string>& texts) {
  return Json(texts);
}
// Lets answer pass a plain text result through as a JSON string.
Json to_json(const std::string& text) {
  return Json(text);
}

// Turns an operation's answer into a command result.
template <typename T>
CommandResult answer(std::expected<T, std::string> result) {
  // A failed operation's error text is moved into the command's error unchanged.
  if (!result)
    return std::unexpected(std::move(result.error()));
  // Operations that answer nothing on success give JSON null, so the page still receives a value.
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else {
    // The to_json overload is chosen for T at compile time; for example, when T is
    // std::vector<runtime::ModelInfo>, the array overload encodes each model as an object.
    return to_json(*result);
  }
}

// Unpacks a decoded argument or returns its rejection from the enclosing lambda.
// `variable` names the new variable, so it cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PENNOWL_DECODE(variable, expression)            \
  auto variable##_decoded = (expression);               \
  if (!variable##_decoded)                              \
    return std::unexpected(variable##_decoded.error()); \
  auto variable = std::move(*variable##_decoded)
// NOLINTEND(bugprone-macro-parentheses)

using Events = std::shared_ptr<EventSink>;

// The arguments of set_model_server and test_model_server.
std::expected<ServerFields, std::string> server_fields(const ArgumentDecoder& args) {
  // Only the address is required; an absent api, model or key stays unset for server_of_fields or
  // set_model_server to handle.
  PENNOWL_DECODE(address, args.required_text("address"));
  PENNOWL_DECODE(api, args.optional_text("api"));
  PENNOWL_DECODE(model, args.optional_text("model"));
  PENNOWL_DECODE(key, args.optional_text("key"));
  return ServerFields{std::move(address), std::move(api), std::move(model), std::move(key)};
}

// The arguments of a chat request (`ask_agent`, and `read_ahead` of the same request).
std::expected<agent::AskAgentRequest, std::string> chat_request(const ArgumentDecoder& args,
                                                                const Events& events) {
  // Every argument is decoded before any field is set, so the first bad argument in this order is
  // the error the page sees, and no partly filled request is returned.
  agent::AskAgentRequest request;
  PENNOWL_DECODE(prompt, args.required_text("prompt"));
  PENNOWL_DECODE(model_path, args.optional_text("modelPath"));
  PENNOWL_DECODE(llama_path, args.optional_text("llamaPath"));
  PENNOWL_DECODE(allowed_folders, args.optional_text_list("allowedFolders"));
  PENNOWL_DECODE(active_folder, args.optional_text("activeFolder"));
  PENNOWL_DECODE(web_enabled, args.optional_flag("webEnabled"));
  PENNOWL_DECODE(gpu_layers, args.optional_i32("gpuLayers"));
  PENNOWL_DECODE(request_id, args.optional_text("requestId"));
  PENNOWL_DECODE(keep_loaded, args.optional_u64("keepLoadedMinutes"));
  PENNOWL_DECODE(exact_prompt, args.optional_flag("exactPrompt"));
  PENNOWL_DECODE(purpose, args.optional_text("purpose"));
  request.prompt = std::move(prompt);
  request.model_path = std::move(model_path);
  request.llama_path = std::move(llama_path);
  request.allowed_folders = std::move(allowed_folders);
  request.active_folder = std::move(active_folder);
  request.web_enabled = web_enabled;
  request.gpu_layers = gpu_layers;
  request.request_id = std::move(request_id);
  request.keep_loaded_minutes = keep_loaded;
  request.exact_prompt = exact_prompt;
  request.purpose = std::move(purpose);
  // The request carries the same shared sink as the command, so status events raised while it runs
  // go to the page that made the call.
  request.status_events = events;
  return request;
}

// find_command scans this array in order and returns the first entry of a name. RunOn decides
// whether dispatch posts the call to the main executor or gives it a thread of its own. The
// entries that wait on a model, a download, a server test or the reading of chat files are marked
// background.
const Command k_commands[] = {
    {"ask_agent", RunOn::background,
     [](const ArgumentDecoder& args, const Events& events) -> CommandResult {
       // The chat request is decoded first, so a bad prompt or model argument is reported before
       // chatId or chatLine are looked at.
       PENNOWL_DECODE(request, chat_request(args, events));
       PENNOWL_DECODE(chat_id, args.optional_text("chatId"));
       PENNOWL_DECODE(chat_line, args.optional_text("chatLine"));
       // With a chat id the request is moved into ask_agent_in_chat together with the optional
       // chat line; without one the agent is asked directly and chatLine is not used.
       if (chat_id)
         return answer(ask_agent_in_chat(std::move(request), *chat_id, chat_line, *events));
       return answer(agent::ask_agent(request, *events));
     }},
    {"read_ahead", RunOn::background,
     [](const ArgumentDecoder& args, const Events& events) -> CommandResult {
       // Decodes the same fields as ask_agent, but chatId and chatLine are not read, so any that
       // are sent are ignored.
       PENNOWL_DECODE(request, chat_request(args, events));
       return answer(agent::read_ahead(request));
     }},
    {"stop_reply", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(request_id, args.optional_text("requestId"));
       return answer(agent::stop_reply(request_id));
     }},
    {"model_status", RunOn::main,
     [](const ArgumentDecoder&, const Events&) -> CommandResult {
       // The status JSON is returned directly, because model_status has no error case here.
       return runtime::to_json(runtime::model_status());
     }},
    {"unload_model", RunOn::main,
     [](const ArgumentDecoder&, const Events&) -> CommandResult {
       // unload_model gives no result, so this command always answers null.
       runtime::unload_model();
       return Json(nullptr);
     }},
    {"test_model_server", RunOn::background,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(fields, server_fields(args));
       PENNOWL_DECODE(request_id, args.optional_text("requestId"));
       // Even well-formed fields can still be rejected when they are turned into a server, and
       // that rejection is returned as is.
       auto server = server_of_fields(fields);
       if (!server)
         return std::unexpected(std::move(server.error()));
       return answer(agent::test_model_server(*server, request_id));
     }},
    {"set_model_server", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(fields, server_fields(args));
       // set_model_server already answers a CommandResult, so no answer wrapping is needed.
       return set_model_server(fields);
     }},
    {"model_server", RunOn::main,
     [](const ArgumentDecoder&, const Events&) -> CommandResult { return model_server_answer(); }},
    {"import_model", RunOn::background,
     [](const ArgumentDecoder& args, const Events& events) -> CommandResult {
       PENNOWL_DECODE(path, args.required_text("path"));
       // The sink is passed as a reference to the object, unlike start_heartbeat, which takes the
       // shared pointer.
       return answer(runtime::import_model(path, *events));
     }},
    {"download_model", RunOn::background,
     [](const ArgumentDecoder& args, const Events& events) -> CommandResult {
       PENNOWL_DECODE(address, args.required_text("address"));
       // sha256 and size are optional and reach download_model unset when the page leaves them
       // out.
       PENNOWL_DECODE(sha256, args.optional_text("sha256"));
       PENNOWL_DECODE(size, args.optional_u64("size"));
       return answer(download_model(address, sha256, size, *events));
     }},
    {"start_heartbeat", RunOn::background,
     [](const ArgumentDecoder& args, const Events& events) -> CommandResult {
       // The shared pointer itself is passed so the heartbeat can hold the sink after this call
       // has answered.
       PENNOWL_DECODE(interval, args.required_u64("intervalMinutes"));
       return answer(core::start_heartbeat(interval, events));
     }},
    {"stop_heartbeat", RunOn::main,
     [](const ArgumentDecoder&, const Events&) -> CommandResult {
       // stop_heartbeat's result is sent as JSON as it is, with no error case.
       return Json(core::stop_heartbeat());
     }},
    {"list_models", RunOn::main,
     [](const ArgumentDecoder&, const Events&) -> CommandResult {
       // list_models gives a plain vector rather than an expected, so it goes straight through the
       // array overload of to_json.
       return to_json(runtime::list_models());
     }},
    {"remove_model", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(name, args.required_text("name"));
       return answer(runtime::remove_model(name));
     }},
    {"cancel_download", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(address, args.required_text("address"));
       return answer(cancel_download(address));
     }},
    {"add_folder", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(path, args.required_text("path"));
       return answer(workspace::add_folder(path));
     }},
    {"save_folders", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(folders, args.required_text_list("folders"));
       return answer(workspace::save_folders(folders));
     }},
    {"load_saved_folders", RunOn::main,
     [](const ArgumentDecoder&, const Events&) -> CommandResult {
       // load_saved_folders also gives a plain value, so it is encoded directly with no error
       // path.
       return to_json(workspace::load_saved_folders());
     }},
    {"get_folder_contents", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(path, args.required_text("path"));
       return answer(workspace::get_folder_contents(path));
     }},
    {"read_file", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(path, args.required_text("path"));
       return answer(workspace::read_file(path));
     }},
    {"write_file", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(path, args.required_text("path"));
       PENNOWL_DECODE(content, args.required_text("content"));
       return answer(workspace::write_file(path, content));
     }},
    {"find_task_files", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(path, args.required_text("path"));
       return answer(workspace::find_task_files(path));
     }},
    {"load_memory", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(name, args.required_text("name"));
       return answer(memory::load_memory(name));
     }},
    {"save_memory", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(name, args.required_text("name"));
       PENNOWL_DECODE(content, args.required_text("content"));
       return answer(memory::save_memory(name, content));
     }},
    {"set_names", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(assistant, args.required_text("assistant"));
       PENNOWL_DECODE(user, args.required_text("user"));
       // set_names answers nothing, so once both names decode the command always answers null.
       memory::set_names(assistant, user);
       return Json(nullptr);
     }},
    {"new_chat", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(title, args.optional_text("title"));
       return new_chat_answer(title);
     }},
    // The list reads every chat again when its index was lost, a long chat takes a moment to
    // read, a search reads every chat: none of them holds up the window.
    {"list_chats", RunOn::background,
     [](const ArgumentDecoder&, const Events&) -> CommandResult { return list_chats_answer(); }},
    {"open_chat", RunOn::background,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(id, args.required_text("id"));
       return open_chat_answer(id);
     }},
    {"add_chat_line", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(id, args.required_text("id"));
       PENNOWL_DECODE(role, args.required_text("role"));
       PENNOWL_DECODE(text, args.required_text("text"));
       return add_chat_line_answer(id, role, text);
     }},
    {"rename_chat", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(id, args.required_text("id"));
       PENNOWL_DECODE(title, args.required_text("title"));
       return rename_chat_answer(id, title);
     }},
    {"delete_chat", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(id, args.required_text("id"));
       return answer(chats::delete_chat(id));
     }},
    {"delete_all_chats", RunOn::main,
     [](const ArgumentDecoder&, const Events&) -> CommandResult {
       // The error is unwrapped by hand here, and on success the value is sent through the Json
       // constructor instead of to_json.
       auto removed = chats::delete_all_chats();
       if (!removed)
         return std::unexpected(std::move(removed.error()));
       return Json(*removed);
     }},
    {"search_chats", RunOn::background,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(query, args.required_text("query"));
       return search_chats_answer(query);
     }},
    {"export_chat", RunOn::background,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(id, args.required_text("id"));
       PENNOWL_DECODE(path, args.optional_text("path"));
       // path is optional, so export_chat_answer is called with it unset when the page gives none.
       return export_chat_answer(id, path);
     }},
    {"app_info", RunOn::main,
     [](const ArgumentDecoder&, const Events&) -> CommandResult { return app_info(); }},
    {"factory_reset", RunOn::main,
     [](const ArgumentDecoder& args, const Events&) -> CommandResult {
       PENNOWL_DECODE(delete_models, args.required_flag("deleteModels"));
       // The required flag becomes the ModelFiles choice: true removes model files, false keeps
       // them.
       return answer(factory_reset(delete_models ? ModelFiles::remove : ModelFiles::keep));
     }},
};

#undef PENNOWL_DECODE

}  // namespace

// Returns a view of the static array, so its entries and any pointer to them live for the whole
// program.
std::span<const Command> command_table() {
  return k_commands;
}

}  // namespace pennowl::app
