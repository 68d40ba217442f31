// Changing tabs; two tabs refresh what they show when they are opened.

import { reloadMemory } from "./actions";
import { page } from "./store.svelte";
import type { TabId } from "./types";
import { tasksTabOpened } from "./workspace/workspace";

export function openTab(tab: TabId): void {
  page.activeTab = tab;
  if (tab === "memory") void reloadMemory();
  if (tab === "tasks") tasksTabOpened();
}
