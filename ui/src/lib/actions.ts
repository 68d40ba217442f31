// Helpers the views share: calls into the core that update the page state.

import { invoke } from "./bridge/bridge";
import type { ModelCallFigures } from "./replies/callFigures";
import type { CommandArgs } from "./bridge/commands";
import { newRequestId, type ReplyPurpose } from "./replies/progress";
import { refreshModelStatus } from "./replies/replies";
import { readAgain } from "./diskText";
import { browserStorage, KEYS, writeSetting } from "./settings";
import { page } from "./store.svelte";
import { MEMORY_NAMES, type MemoryName, type ModelInfo } from "./types";

export interface AskOptions {
  // The folder the request is about, ahead of the open ones.
  folder?: string | null;
  purpose?: ReplyPurpose;
  // The job whose line offers to stop this reply.
  job?: number;
  // Gets the figures of the reply's model calls, before the answer is handed on.
  onFigures?: (calls: ModelCallFigures[]) => void;
  // The chat the core keeps the message (`chatLine`) and the reply in.
  chatId?: string | null;
  chatLine?: string | null;
}

// The arguments of a request (and of reading its prompt ahead) as the page's settings make them.
export function companionArgs(prompt: string, options: AskOptions = {}): CommandArgs<"ask_agent"> {
  const runner = page.runnerPath.trim();
  const activeFolder =
    [options.folder, page.tasksFolder, page.openFolder, page.folders[0]].find(
      (candidate): candidate is string => typeof candidate === "string" && candidate !== "",
    ) ?? null;
  return {
    prompt,
    modelPath: page.activeModelPath,
    llamaPath: runner === "" ? null : runner,
    allowedFolders: [...page.folders],
    activeFolder,
    webEnabled: page.webEnabled,
    gpuLayers: page.gpuLayers,
    keepLoadedMinutes: page.keepLoadedMinutes,
    exactPrompt: page.exactPrompt,
    purpose: options.purpose ?? "chat",
  };
}

// Sends one request with an id of its own: its reply-so-far events fill `page.replies` while it
// runs, and Stop names it.
export async function askCompanion(prompt: string, options: AskOptions = {}): Promise<string> {
  const requestId = newRequestId();
  page.replies = [
    ...page.replies,
    {
      requestId,
      purpose: options.purpose ?? "chat",
      text: "",
      stopping: false,
      job: options.job ?? null,
      calls: [],
      chat: page.chatGeneration,
      chatId: options.chatId ?? null,
    },
  ];
  try {
    return await invoke("ask_agent", {
      ...companionArgs(prompt, options),
      requestId,
      chatId: options.chatId ?? null,
      chatLine: options.chatLine ?? null,
    });
  } finally {
    options.onFigures?.(page.replyFor(requestId)?.calls ?? []);
    page.replies = page.replies.filter((reply) => reply.requestId !== requestId);
    // The call may have loaded the model, or grown its memory.
    void refreshModelStatus();
  }
}

export function setActiveModel(name: string): void {
  page.activeModel = name;
  writeSetting(browserStorage(), KEYS.activeModel, name);
}

export async function refreshModels(): Promise<ModelInfo[]> {
  try {
    const models = await invoke("list_models");
    page.models = models;
    page.modelsLoaded = true;
    return models;
  } catch {
    page.modelsLoaded = true;
    return [];
  }
}

async function loadMemoryFile(name: MemoryName): Promise<void> {
  try {
    const text = await invoke("load_memory", { name });
    // Typed text survives a reload (the companion adds notes while the person edits).
    readAgain(page.memory[name], text);
    page.memoryLoad[name] = "loaded";
    page.memoryLoadError[name] = "";
  } catch (error) {
    // The field no longer shows the file; the Memory view says why it is left out of saves.
    page.memoryLoad[name] = "failed";
    page.memoryLoadError[name] = String(error);
  }
}

export function reloadMemory(): Promise<void> {
  return Promise.all(MEMORY_NAMES.map(loadMemoryFile)).then(() => undefined);
}

function saveFolders(): void {
  if (!page.foldersLoaded) return;
  invoke("save_folders", { folders: [...page.folders] }).catch(() => {});
}

export function setFolders(folders: string[]): void {
  page.folders = folders;
  saveFolders();
}

// `dropped`: the path came from a drop onto the window, where it may be any kind of file.
export async function addFolder(path: string, dropped = false): Promise<boolean> {
  try {
    await invoke("add_folder", { path });
  } catch (error) {
    page.notify(
      dropped
        ? `${path} was not added: only folders and .gguf model files can be dropped here (${error}).`
        : `Could not add the folder ${path}: ${error}`,
    );
    return false;
  }
  if (!page.folders.includes(path)) setFolders([...page.folders, path]);
  return true;
}

export function removeFolder(path: string): void {
  setFolders(page.folders.filter((folder) => folder !== path));
}
