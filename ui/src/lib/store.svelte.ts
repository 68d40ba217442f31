// The page's shared state and the values derived from it. Everything here lives only while
// the page does; the six settings are read from local storage once, at load.

import { NO_MODEL_TEXT } from "./chat";
import { browserStorage, parseGpuLayers, readSettings, userCallName } from "./settings";
import type {
  ChatLine,
  FileInfo,
  ImportProgress,
  MemoryName,
  ModelInfo,
  Role,
  TabId,
} from "./types";

export type MemoryLoad = "pending" | "loaded" | "failed";

const stored = readSettings(browserStorage());

class PageState {
  activeTab = $state<TabId>("chat");

  assistantName = $state(stored.assistantName);
  userName = $state(stored.userName);
  webEnabled = $state(stored.webEnabled);
  gpuLayersText = $state(stored.gpuLayersText);
  runnerPath = $state(stored.runnerPath);
  activeModel = $state(stored.activeModel);

  folders = $state<string[]>([]);
  foldersLoaded = $state(false);
  models = $state<ModelInfo[]>([]);
  modelsLoaded = $state(false);
  // Lines are only appended and never edited, so the list is kept shallow: a new line on a
  // long chat then costs no deep tracking of every earlier line.
  messages = $state.raw<ChatLine[]>([]);
  busy = $state(false);
  chatBusy = $state(false);

  heartbeatMinutes = $state(30);
  heartbeatRunning = $state(false);
  lastWake = $state<Date | null>(null);
  pulsing = $state(false);
  autoRunTasks = $state(false);

  importProgress = $state<ImportProgress | null>(null);
  modelStatus = $state("");
  dropOverlay = $state(false);
  newThoughts = $state(0);
  fileWrites = $state(0);

  // Memory view: a field is saved only once its file has been read, so that a failed or
  // unfinished load can never be written back over the real file.
  memory = $state<Record<MemoryName, string>>({ soul: "", growth: "", thoughts: "" });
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
  taskFile = $state("");
  taskText = $state("");
  tasksStatus = $state("");
  taskRunning = $state(false);

  activeModelPath = $derived(
    this.models.find((model) => model.name === this.activeModel)?.path ?? "",
  );
  gpuLayers = $derived(parseGpuLayers(this.gpuLayersText));
  userCallName = $derived(userCallName(this.userName));
  readonly noModelText = NO_MODEL_TEXT;

  addLine(role: Role, text: string): void {
    this.pushLine({ role, text });
  }

  pushLine(line: ChatLine): void {
    this.messages = [...this.messages, line];
  }
}

export const page = new PageState();
