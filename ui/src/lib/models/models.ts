// Importing, choosing and removing model files.

import { refreshModels, setActiveModel } from "../actions";
import { invoke } from "../bridge/bridge";
import { page } from "../store.svelte";

export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf("\\"), path.lastIndexOf("/"));
  return path.slice(cut + 1) || "model";
}

async function importOne(path: string): Promise<void> {
  page.modelStatus = "";
  page.importProgress = { name: fileName(path), copied: 0, total: 0 };
  try {
    const model = await invoke("import_model", { path });
    const models = await refreshModels();
    const inUse = models.some((entry) => entry.name === page.activeModel);
    if (page.activeModel === "" || !inUse) setActiveModel(model.name);
    page.modelStatus = `✅ Added ${model.name}`;
  } catch (error) {
    page.modelStatus = `❌ ${error}`;
  } finally {
    page.importProgress = null;
  }
}

let importing: Promise<void> | null = null;

async function importQueued(): Promise<void> {
  while (page.importQueue.length > 0) {
    const [next, ...rest] = page.importQueue;
    page.importQueue = rest;
    await importOne(next);
  }
  importing = null;
}

// One after another: each copy is large, and a failed one must not stop the rest. Paths given
// while an import is under way wait in the queue; the promise ends when the queue is empty.
export function importModels(paths: readonly string[]): Promise<void> {
  page.importQueue = [...page.importQueue, ...paths];
  importing ??= importQueued();
  return importing;
}

export async function removeModel(name: string): Promise<void> {
  try {
    await invoke("remove_model", { name });
  } catch (error) {
    page.modelStatus = `❌ ${error}`;
    return;
  }
  const models = await refreshModels();
  if (page.activeModel === name) setActiveModel(models[0]?.name ?? "");
  page.modelStatus = `Removed ${name}`;
}

export function importProgressText(name: string, copied: number, total: number): string {
  const amount = total > 0 ? ` (${Math.round((copied / total) * 100)}%)` : "...";
  return `Adding ${name}${amount}`;
}

export function importProgressPercent(copied: number, total: number): number {
  return total > 0 ? Math.min(100, (copied / total) * 100) : 3;
}
