// What every command of the core takes and answers, and what every event carries: the page's
// side of the command table (src/app/command_table.cpp). `invoke` and `listen` in ./bridge are
// typed by these two maps, so a misspelt command, argument or event fails the type check
// (`npm run check`) instead of failing when the page runs.
//
// A new command gets its entry in `Commands`, beside its entry in the command table (a core test
// checks that both name the same commands); a new event its entry in `Events`. The core reads an
// absent argument and a null one alike.

import type { ChatInfo, ChatMatch, ChatSummary, OpenedChat, StoredLine } from "../chats/chatStore";
import type { ModelStatusReport } from "../models/modelStatus";
import type {
  AppInfo,
  DownloadProgress,
  FileActivity,
  FileInfo,
  HeartbeatPulse,
  ImportProgress,
  MemoryName,
  MemoryUpdated,
  ModelInfo,
  ModelServerReport,
  Role,
  ServerApi,
} from "../types";

// A command that takes no arguments.
type NoArgs = Record<string, never>;

export interface Commands {
  // Background commands: each runs on a thread of its own.
  ask_agent: {
    args: {
      prompt: string;
      modelPath?: string | null;
      llamaPath?: string | null;
      allowedFolders?: string[] | null;
      activeFolder?: string | null;
      webEnabled?: boolean | null;
      gpuLayers?: number | null;
      requestId?: string | null;
      keepLoadedMinutes?: number | null;
      exactPrompt?: boolean | null;
      purpose?: "chat" | "task" | "check" | null;
      // The chat the core keeps the lines in: `chatLine` (the person's message, when there is
      // one) before the model runs, and the reply with its figures before the answer.
      chatId?: string | null;
      chatLine?: string | null;
    };
    result: string;
  };
  // The list may read every chat (its index lost), a long chat takes a moment to read, and a
  // search reads every chat.
  list_chats: { args: NoArgs; result: ChatSummary[] };
  open_chat: { args: { id: string }; result: OpenedChat };
  search_chats: { args: { query: string }; result: ChatMatch[] };
  // With a path (chosen in the window's save dialog) the file is written and null answered;
  // without, the Markdown comes back for a download.
  export_chat: {
    args: { id: string; path?: string | null };
    result: { name: string; markdown: string } | null;
  };
  // The same arguments as ask_agent: reads that request's prompt ahead, writing nothing.
  read_ahead: { args: Commands["ask_agent"]["args"]; result: null };
  import_model: { args: { path: string }; result: ModelInfo };
  // An https address of a .gguf file; the checksum and size are checked when given.
  download_model: {
    args: { address: string; sha256?: string | null; size?: number | null };
    result: ModelInfo;
  };
  start_heartbeat: { args: { intervalMinutes: number }; result: string };
  // One short completion on the server named (an absent key: the saved one, for its address).
  test_model_server: {
    args: {
      address: string;
      api: ServerApi;
      model?: string | null;
      key?: string | null;
      requestId?: string | null;
    };
    result: string;
  };

  // Main commands: run one at a time.
  stop_reply: { args: { requestId?: string | null }; result: null };
  model_status: { args: NoArgs; result: ModelStatusReport };
  unload_model: { args: NoArgs; result: null };
  // An empty address removes the server; an absent key keeps the saved one for its address.
  set_model_server: {
    args: { address: string; api?: ServerApi | null; model?: string | null; key?: string | null };
    result: ModelServerReport;
  };
  model_server: { args: NoArgs; result: ModelServerReport };
  stop_heartbeat: { args: NoArgs; result: string };
  list_models: { args: NoArgs; result: ModelInfo[] };
  remove_model: { args: { name: string }; result: null };
  cancel_download: { args: { address: string }; result: null };
  add_folder: { args: { path: string }; result: string };
  save_folders: { args: { folders: string[] }; result: null };
  load_saved_folders: { args: NoArgs; result: string[] };
  get_folder_contents: { args: { path: string }; result: FileInfo[] };
  read_file: { args: { path: string }; result: string };
  write_file: { args: { path: string; content: string }; result: null };
  find_task_files: { args: { path: string }; result: string[] };
  load_memory: { args: { name: MemoryName }; result: string };
  save_memory: { args: { name: MemoryName; content: string }; result: null };
  set_names: { args: { assistant: string; user: string }; result: null };
  app_info: { args: NoArgs; result: AppInfo };
  new_chat: { args: { title?: string | null }; result: ChatInfo };
  add_chat_line: { args: { id: string; role: Role; text: string }; result: StoredLine };
  rename_chat: { args: { id: string; title: string }; result: ChatInfo };
  delete_chat: { args: { id: string }; result: null };
  // The number of chats removed.
  delete_all_chats: { args: NoArgs; result: number };
  factory_reset: { args: { deleteModels: boolean }; result: string };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandResult<C extends CommandName> = Commands[C]["result"];

// The arguments after the command's name: optional when the command needs none.
export type ArgsParameter<C extends CommandName> =
  Record<string, never> extends CommandArgs<C> ? [args?: CommandArgs<C>] : [args: CommandArgs<C>];

export interface Events {
  reply_progress: { requestId: string | null; text: string };
  model_status: ModelStatusReport;
  model_call: {
    requestId: string | null;
    index: number;
    read_tokens: number;
    reused_tokens: number;
    prompt_ms: number;
    generated_tokens: number;
    generation_ms: number;
    device: string;
  };
  model_import_progress: ImportProgress;
  download_progress: DownloadProgress;
  heartbeat_pulse: HeartbeatPulse;
  file_activity: FileActivity;
  memory_updated: MemoryUpdated;
  // A chat request's reply was kept in this chat (sent to every page).
  chat_updated: { id: string };
  // Sent by the window while files are dragged over it.
  "file-drop-hover": NoArgs;
  "file-drop": { paths: string[] };
  "file-drop-cancelled": NoArgs;
}

export type EventName = keyof Events;
