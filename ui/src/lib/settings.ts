// The settings kept in the web view's local storage. Storage trouble (disabled storage,
// a full quota) must never reach the user: reads fall back to defaults, writes are dropped.

export const DEFAULT_ASSISTANT_NAME = "Dod";

export const KEYS = {
  assistantName: "fa_ai_name",
  userName: "fa_user_name",
  webEnabled: "fa_web_enabled",
  gpuLayers: "fa_gpu_layers",
  runnerPath: "fa_llama_path",
  activeModel: "fa_active_model",
  keepLoaded: "fa_keep_loaded_minutes",
  exactPrompt: "fa_exact_prompt",
  keepChats: "fa_keep_chats",
  lastChat: "fa_last_chat",
} as const;

export const DEFAULT_KEEP_LOADED_MINUTES = 10;
export const MAX_KEEP_LOADED_MINUTES = 24 * 60;

export interface StoredSettings {
  assistantName: string;
  userName: string;
  webEnabled: boolean;
  gpuLayersText: string;
  runnerPath: string;
  activeModel: string;
  keepLoadedText: string;
  exactPrompt: boolean;
  keepChats: boolean;
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  clear(): void;
}

export function readSetting(storage: KeyValueStore | null, key: string): string | null {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeSetting(storage: KeyValueStore | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // A setting that cannot be stored simply does not survive a reload.
  }
}

export function clearSettings(storage: KeyValueStore | null): void {
  try {
    storage?.clear();
  } catch {
    // Nothing else to do: the reset of the core already happened.
  }
}

export function readSettings(storage: KeyValueStore | null): StoredSettings {
  return {
    assistantName: readSetting(storage, KEYS.assistantName) ?? DEFAULT_ASSISTANT_NAME,
    userName: readSetting(storage, KEYS.userName) ?? "",
    webEnabled: readSetting(storage, KEYS.webEnabled) !== "off",
    gpuLayersText: readSetting(storage, KEYS.gpuLayers) ?? "",
    runnerPath: readSetting(storage, KEYS.runnerPath) ?? "",
    activeModel: readSetting(storage, KEYS.activeModel) ?? "",
    keepLoadedText: readSetting(storage, KEYS.keepLoaded) ?? String(DEFAULT_KEEP_LOADED_MINUTES),
    exactPrompt: readSetting(storage, KEYS.exactPrompt) === "on",
    keepChats: readSetting(storage, KEYS.keepChats) !== "off",
  };
}

// Writes what "Save Settings" keeps and returns the assistant name as it was saved.
export function saveSettings(storage: KeyValueStore | null, settings: StoredSettings): string {
  const name = settings.assistantName.trim() || DEFAULT_ASSISTANT_NAME;
  writeSetting(storage, KEYS.assistantName, name);
  writeSetting(storage, KEYS.userName, settings.userName.trim());
  writeSetting(storage, KEYS.webEnabled, settings.webEnabled ? "on" : "off");
  writeSetting(storage, KEYS.gpuLayers, settings.gpuLayersText.trim());
  writeSetting(storage, KEYS.runnerPath, settings.runnerPath.trim());
  writeSetting(storage, KEYS.keepLoaded, settings.keepLoadedText.trim());
  writeSetting(storage, KEYS.exactPrompt, settings.exactPrompt ? "on" : "off");
  writeSetting(storage, KEYS.keepChats, settings.keepChats ? "on" : "off");
  return name;
}

export function browserStorage(): KeyValueStore | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// The layer count the runner is told, or null to let it choose.
export function parseGpuLayers(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const value = Number(trimmed);
  if (Number.isNaN(value)) return null;
  return Math.min(99, Math.max(0, Math.round(value)));
}

export type KeepLoaded = { minutes: number; error: null } | { minutes: null; error: string };

export const KEEP_LOADED_ERROR =
  `Enter a whole number of minutes from 0 to ${MAX_KEEP_LOADED_MINUTES} ` +
  "(0 loads the model for every reply).";

// How long the model stays loaded after a reply. Blank means the default; anything but a whole
// number in range is refused with a text the field shows, never rounded or clamped into one.
export function parseKeepLoaded(text: string): KeepLoaded {
  const trimmed = text.trim();
  if (trimmed === "") return { minutes: DEFAULT_KEEP_LOADED_MINUTES, error: null };
  if (!/^[0-9]+$/.test(trimmed)) return { minutes: null, error: KEEP_LOADED_ERROR };
  const minutes = Number(trimmed);
  if (minutes > MAX_KEEP_LOADED_MINUTES) return { minutes: null, error: KEEP_LOADED_ERROR };
  return { minutes, error: null };
}

export function userCallName(userName: string): string {
  return userName.trim() || "your friend";
}
