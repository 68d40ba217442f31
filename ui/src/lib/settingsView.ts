// Actions of the Settings view: saving the settings, testing the companion, starting over.

import { askCompanion } from "./actions";
import { invoke } from "./bridge/bridge";
import { browserStorage, clearSettings, parseKeepLoaded, saveSettings } from "./settings";
import { page } from "./store.svelte";
import { testPrompt } from "./workspace/tasks";
import type { AppInfo } from "./types";

// Returns why nothing was saved, or null once everything is.
export function saveAllSettings(): string | null {
  const keepLoaded = parseKeepLoaded(page.keepLoadedText);
  if (keepLoaded.error !== null) return `Keep the model loaded: ${keepLoaded.error}`;
  const name = saveSettings(browserStorage(), page);
  page.assistantName = name;
  page.keepLoadedSaved = keepLoaded.minutes;
  invoke("set_names", { assistant: name, user: page.userName.trim() }).catch(() => {});
  return null;
}

// Returns the test status to show.
export async function testCompanion(onStarted: (status: string) => void): Promise<string> {
  if (!page.modelReady) return `❌ ${page.noModelText}`;
  onStarted("Testing... (the first run can take up to a minute while the model loads)");
  page.busy = true;
  try {
    const reply = await askCompanion(testPrompt(page.assistantName), { purpose: "check" });
    return `✅ Working! Response: ${[...reply].slice(0, 100).join("")}`;
  } catch (error) {
    return `❌ Error: ${[...String(error)].slice(0, 300).join("")}`;
  } finally {
    page.busy = false;
  }
}

// The program's name, version and data folder, or null when the core could not say.
export async function loadAppInfo(): Promise<AppInfo | null> {
  try {
    return await invoke("app_info");
  } catch {
    return null;
  }
}

export const RESET_WORD = "RESET";
export const RELOAD_DELAY_MS = 1200;

export function resetConfirmed(text: string): boolean {
  return text.trim() === RESET_WORD;
}

// Returns the status to show; on success the page reloads shortly after.
export async function factoryReset(deleteModels: boolean): Promise<string> {
  try {
    await invoke("factory_reset", { deleteModels });
  } catch (error) {
    return `❌ ${error}`;
  }
  clearSettings(browserStorage());
  setTimeout(() => window.location.reload(), RELOAD_DELAY_MS);
  return "✅ Everything was reset. Restarting the app...";
}
