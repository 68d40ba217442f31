// The header's start/stop control. The page only knows what it did itself: it never asks
// the core whether a heartbeat runs.

import { invoke } from "../bridge/bridge";
import { page } from "../store.svelte";

export const PRESETS: readonly { label: string; minutes: number }[] = [
  { label: "10 min", minutes: 10 },
  { label: "30 min", minutes: 30 },
  { label: "1 hour", minutes: 60 },
  { label: "6 hours", minutes: 360 },
  { label: "12 hours", minutes: 720 },
  { label: "24 hours", minutes: 1440 },
];

export async function toggleHeartbeat(): Promise<void> {
  if (page.heartbeatRunning) {
    try {
      await invoke("stop_heartbeat");
      page.heartbeatRunning = false;
    } catch (error) {
      page.notify(`Could not stop the heartbeat: ${error}`);
    }
    return;
  }
  try {
    await invoke("start_heartbeat", { intervalMinutes: page.heartbeatMinutes });
    page.heartbeatRunning = true;
    page.lastWake = new Date();
  } catch (error) {
    page.notify(`Could not start the heartbeat: ${error}`);
  }
}
