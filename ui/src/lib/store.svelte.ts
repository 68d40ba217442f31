// The page's shared state and the values derived from it. Everything here lives only while
// the page does; the settings are read from local storage once, at load.

import { NO_MODEL_TEXT, PICK_MODEL_TEXT } from "./chats/chat";
import { emptyDiskText, type DiskText } from "./diskText";
import type { ModelStatus } from "./models/modelStatus";
import type { ChatSummary } from "./chats/chatStore";
import type { PendingReply } from "./replies/progress";
import {
  browserStorage,
  DEFAULT_KEEP_LOADED_MINUTES,
  parseGpuLayers,
  parseKeepLoaded,
  readSettings,
  userCallName,
} from "./settings";
import type {
  ChatLine,
  FileInfo,
  ImportProgress,
  DownloadProgress,
  MemoryName,
  ModelInfo,
  Role,
  SavedServer,
  TabId,
} from "./types";

export type MemoryLoad = "pending" | "loaded" | "failed";

// Something the companion is doing for the person, shown with its running time in the chat.
export interface Job {
  id: number;
  text: string;
  started: number;
}

// A failure shown at the top of the view until the person dismisses it.
export interface Notice {
  id: number;
  text: string;
}

const stored = readSettings(browserStorage());
const MAX_NOTICES = 5;
let nextId = 1;

class PageState {
  activeTab = $state<TabId>("chat");

  assistantName = $state(stored.assistantName);
  userName = $state(stored.userName);
  webEnabled = $state(stored.webEnabled);
  gpuLayersText = $state(stored.gpuLayersText);
  runnerPath = $state(stored.runnerPath);
  activeModel = $state(stored.activeModel);
  keepLoadedText = $state(stored.keepLoadedText);
  // The last value that was saved, used while the field holds text that is not a number.
  keepLoadedSaved = $state(parseKeepLoaded(stored.keepLoadedText).minutes);
  exactPrompt = $state(stored.exactPrompt);
  keepChats = $state(stored.keepChats);

  folders = $state<string[]>([]);
  foldersLoaded = $state(false);
  models = $state<ModelInfo[]>([]);
  modelsLoaded = $state(false);
  // Lines are only appended and never edited, so the list is kept shallow: a new line on a
  // long chat then costs no deep tracking of every earlier line.
  messages = $state.raw<ChatLine[]>([]);
  // The chat the lines are kept in (null: not made yet, or chats are not kept), its title, and
  // a count that moves on whenever another chat is shown, so that an answer for the chat shown
  // before is not put into this one.
  chatId = $state<string | null>(null);
  chatTitle = $state("");
  chatGeneration = $state(0);
  chats = $state.raw<ChatSummary[]>([]);
  chatsLoaded = $state(false);
  // At start, the chat used last is open (or there is none to open). Nothing is read ahead
  // before: a prompt without that chat's lines would take the place of what the model host
  // kept of it across the restart.
  chatOpenedAtStart = $state(false);
  // A line of the open chat to bring into view (a search result), with a count so that the
  // same line can be asked for again.
  chatJump = $state<{ line: number; count: number } | null>(null);
  // Keeps a line the page added (set by ./chats/chats, which the store cannot import).
  lineKeeper: ((line: ChatLine) => void) | null = null;
  busy = $state(false);
  chatBusy = $state(false);
  replies = $state<PendingReply[]>([]);
  modelHost = $state<ModelStatus | null>(null);
  // The model server on another computer that takes every call while it is saved.
  modelServer = $state<SavedServer | null>(null);

  heartbeatMinutes = $state(30);
  heartbeatRunning = $state(false);
  lastWake = $state<Date | null>(null);
  pulsing = $state(false);
  autoRunTasks = $state(false);

  importProgress = $state<ImportProgress | null>(null);
  // Model files waiting for the import under way to end, in order.
  importQueue = $state<string[]>([]);
  // The model download under way (one at a time), with its latest progress.
  download = $state<{ address: string; name: string; progress: DownloadProgress | null } | null>(
    null,
  );
  modelStatus = $state("");
  dropOverlay = $state(false);
  newThoughts = $state(0);
  fileWrites = $state(0);

  // Memory view: a field is saved only once its file has been read, so that a failed or
  // unfinished load can never be written back over the real file.
  memory = $state<Record<MemoryName, DiskText>>({
    soul: emptyDiskText(),
    growth: emptyDiskText(),
    thoughts: emptyDiskText(),
  });
  memoryLoad = $state<Record<MemoryName, MemoryLoad>>({
    soul: "pending",
    growth: "pending",
    thoughts: "pending",
  });
  memoryLoadError = $state<Record<MemoryName, string>>({ soul: "", growth: "", thoughts: "" });

  // Folders and Tasks views.
  openFolder = $state<string | null>(null);
  folderEntries = $state<FileInfo[]>([]);
  taskFiles = $state<string[]>([]);
  tasksFolder = $state("");
  // The task file in the editor and its text always change together: the editor never shows
  // one file's text under another file's name.
  taskFile = $state("");
  taskDoc = $state<DiskText>(emptyDiskText());
  // Why no task file is shown, when one could not be read.
  taskFileError = $state("");
  tasksStatus = $state("");
  taskRunning = $state(false);

  // The file open in the Folders view's viewer, with the same guard as the task editor.
  viewerPath = $state("");
  viewerDoc = $state<DiskText>(emptyDiskText());
  viewerError = $state("");

  notices = $state<Notice[]>([]);
  jobs = $state<Job[]>([]);

  activeModelPath = $derived(
    this.models.find((model) => model.name === this.activeModel)?.path ?? "",
  );
  gpuLayers = $derived(parseGpuLayers(this.gpuLayersText));
  keepLoadedMinutes = $derived(
    parseKeepLoaded(this.keepLoadedText).minutes ??
      this.keepLoadedSaved ??
      DEFAULT_KEEP_LOADED_MINUTES,
  );
  userCallName = $derived(userCallName(this.userName));
  // A server takes the calls, or a model of this computer is chosen.
  modelReady = $derived(this.modelServer !== null || this.activeModelPath !== "");
  noModelText = $derived(this.models.length > 0 ? PICK_MODEL_TEXT : NO_MODEL_TEXT);

  addLine(role: Role, text: string): void {
    this.pushLine({ role, text });
  }

  // `kept`: the core keeps this line itself (a chat request's message and reply).
  pushLine(line: ChatLine, kept = false): void {
    this.messages = [...this.messages, line];
    if (!kept) this.lineKeeper?.(line);
  }

  addError(text: string): void {
    this.pushLine({ role: "system", text, tone: "error" });
  }

  startJob(text: string): number {
    const id = nextId++;
    this.jobs = [...this.jobs, { id, text, started: Date.now() }];
    return id;
  }

  renameJob(id: number, text: string): void {
    this.jobs = this.jobs.map((job) => (job.id === id ? { ...job, text } : job));
  }

  endJob(id: number): void {
    this.jobs = this.jobs.filter((job) => job.id !== id);
  }

  replyFor(requestId: string): PendingReply | undefined {
    return this.replies.find((reply) => reply.requestId === requestId);
  }

  notify(text: string): void {
    const kept = this.notices.filter((notice) => notice.text !== text).slice(-(MAX_NOTICES - 1));
    this.notices = [...kept, { id: nextId++, text }];
  }

  dismiss(id: number): void {
    this.notices = this.notices.filter((notice) => notice.id !== id);
  }
}

export const page = new PageState();
