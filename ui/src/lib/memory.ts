// Saving the three memory files from the Memory view.

import { invoke } from "./bridge/bridge";
import { wrote } from "./diskText";
import { page } from "./store.svelte";
import { MEMORY_NAMES } from "./types";

export function memoryFileName(name: string): string {
  return `${name}.md`;
}

// Saves, in order, the files whose text came from the core; stops at the first failure.
// Returns the status line to show.
export async function saveMemory(): Promise<string> {
  for (const name of MEMORY_NAMES) {
    if (page.memoryLoad[name] !== "loaded") continue;
    const content = page.memory[name].text;
    try {
      await invoke("save_memory", { name, content });
      wrote(page.memory[name], content);
    } catch (error) {
      return `Could not save: ${error}`;
    }
  }
  const skipped = MEMORY_NAMES.filter((name) => page.memoryLoad[name] !== "loaded");
  if (skipped.length === 0) return "Saved";
  if (skipped.length === MEMORY_NAMES.length) return "Nothing was saved: no memory file is loaded";
  const left = skipped.map(memoryFileName).join(" and ");
  return `Saved, except ${left}, which ${skipped.length === 1 ? "is" : "are"} not loaded`;
}

// Lines for the files whose last load failed, shown until a load succeeds. The core's own
// text already names the file ("soul.md could not be read: …"); any other text gets the name.
export function memoryLoadErrors(): string[] {
  return MEMORY_NAMES.filter((name) => page.memoryLoad[name] === "failed").map((name) => {
    const file = memoryFileName(name);
    const error = page.memoryLoadError[name];
    return error.startsWith(`${file} `) ? error : `Could not load ${file}: ${error}`;
  });
}
