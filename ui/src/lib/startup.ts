// What the page does once it has loaded: event subscriptions and the start-up calls.

import { addFolder, refreshModels, reloadMemory, setActiveModel } from "./actions";
import { invoke, listen } from "./bridge/bridge";
import { onChatUpdated, openLastChat } from "./chats/chats";
import { activityLine, memoryNoteLine, wakeLine } from "./chats/chat";
import { onDownloadProgress } from "./models/downloads";
import { droppedPaths, routeDrop } from "./drop";
import { timeOfDay } from "./format";
import { importModels } from "./models/models";
import { loadModelServer } from "./models/modelServer";
import { onModelCall, onModelStatus, onReplyProgress, refreshModelStatus } from "./replies/replies";
import { page } from "./store.svelte";
import type { FileActivity, HeartbeatPulse, MemoryUpdated } from "./types";
import { fileWritten, runNextOpenTask } from "./workspace/workspace";

const PULSE_MS = 1000;
let pulseTimer: ReturnType<typeof setTimeout> | undefined;

function onPulse(payload: HeartbeatPulse): void {
  const parsed = new Date(payload.timestamp);
  const moment = Number.isNaN(parsed.getTime()) ? new Date() : parsed;
  page.lastWake = moment;
  page.pulsing = true;
  clearTimeout(pulseTimer);
  pulseTimer = setTimeout(() => (page.pulsing = false), PULSE_MS);
  page.addLine("system", wakeLine(page.assistantName, timeOfDay(moment)));
  if (page.autoRunTasks) void runNextOpenTask();
}

function onFileActivity(activity: FileActivity): void {
  page.pushLine(activityLine(activity, page.assistantName));
  if (activity.ok && activity.kind === "write") fileWritten();
}

function onMemoryUpdated(update: MemoryUpdated): void {
  if (update.name === "thoughts") page.newThoughts += 1;
  else page.addLine("system", memoryNoteLine(update.name, update.note, page.assistantName));
  void reloadMemory();
}

export function handleDrop(paths: readonly string[]): void {
  const route = routeDrop(paths);
  if (route.models.length > 0) {
    page.activeTab = "models";
    void importModels(route.models);
  }
  // Folders alone: the Folders view shows them being added, or why one was not.
  if (route.models.length === 0 && route.folders.length > 0) page.activeTab = "folders";
  for (const folder of route.folders) void addFolder(folder, true);
}

function subscribe(): void {
  listen("heartbeat_pulse", onPulse);
  listen("file_activity", onFileActivity);
  listen("memory_updated", onMemoryUpdated);
  listen("chat_updated", (payload) => void onChatUpdated(payload));
  listen("reply_progress", onReplyProgress);
  listen("model_status", onModelStatus);
  listen("model_call", onModelCall);
  listen("download_progress", onDownloadProgress);
  listen("model_import_progress", (progress) => {
    page.importProgress = progress;
  });
  listen("file-drop-hover", () => (page.dropOverlay = true));
  listen("file-drop-cancelled", () => (page.dropOverlay = false));
  listen("file-drop", (payload) => {
    page.dropOverlay = false;
    handleDrop(droppedPaths(payload));
  });
}

async function loadFolders(): Promise<void> {
  let folders: string[] = [];
  try {
    folders = await invoke("load_saved_folders");
  } catch {
    // Start with no folders.
  }
  page.folders = folders;
  page.foldersLoaded = true;
  invoke("save_folders", { folders: [...folders] }).catch(() => {});
}

// A stored model that is gone is replaced by the first one. With no stored model (the first
// start, or a reset that kept the models) nothing is chosen for the person: the Models view
// asks them to pick one.
async function chooseStartModel(): Promise<void> {
  const models = await refreshModels();
  if (page.activeModel === "" || models.length === 0) return;
  if (!models.some((model) => model.name === page.activeModel)) setActiveModel(models[0].name);
}

export function startPage(): void {
  subscribe();
  invoke("set_names", { assistant: page.assistantName, user: page.userName })
    .catch(() => {})
    .finally(() => void reloadMemory());
  void loadFolders();
  void chooseStartModel();
  void loadModelServer();
  void refreshModelStatus();
  void openLastChat().finally(() => (page.chatOpenedAtStart = true));
  void sayPrivacyProblem();
}

// A data folder that could not be made private is said once, when the page starts.
async function sayPrivacyProblem(): Promise<void> {
  try {
    const info = await invoke("app_info");
    if (info.privacyProblem !== null) page.notify(info.privacyProblem);
  } catch {
    // The Settings view shows what it can of the app's details.
  }
}
