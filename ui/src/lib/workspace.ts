// Folders and task files: opening folders, editing a task list and handing tasks over.

import { askCompanion } from "./actions";
import { invoke } from "./bridge";
import { replyLine } from "./chat";
import { joinPath } from "./format";
import { page } from "./store.svelte";
import {
  appendTask,
  firstOpenTask,
  NEW_TASK_FILE,
  NEW_TASK_FILE_CONTENT,
  nextTaskPrompt,
  tickTask,
  wholeFilePrompt,
} from "./tasks";
import type { FileInfo } from "./types";

const STATUS_MS = 3000;
let statusTimer: ReturnType<typeof setTimeout> | undefined;

function showTasksStatus(text: string, clearAfter = false): void {
  clearTimeout(statusTimer);
  page.tasksStatus = text;
  if (clearAfter) statusTimer = setTimeout(() => (page.tasksStatus = ""), STATUS_MS);
}

export async function openFolder(path: string): Promise<void> {
  page.busy = true;
  try {
    const entries = await invoke<FileInfo[]>("get_folder_contents", { path });
    const taskFiles = await invoke<string[]>("find_task_files", { path });
    page.folderEntries = entries;
    page.taskFiles = taskFiles;
    page.openFolder = path;
    page.tasksFolder = path;
    page.taskFile = taskFiles[0] ?? "";
    if (taskFiles.length === 0) page.taskText = "";
    else page.taskText = await invoke<string>("read_file", { path: taskFiles[0] });
  } catch (error) {
    console.error("Error loading folder:", error);
  } finally {
    page.busy = false;
  }
}

export function closeFolder(): void {
  page.openFolder = null;
}

export async function loadTaskFile(path: string): Promise<void> {
  try {
    const content = await invoke<string>("read_file", { path });
    page.taskText = content;
    page.taskFile = path;
  } catch (error) {
    console.error("Error loading task:", error);
  }
}

// Returns whether the folder's task files could be looked up.
export async function selectTasksFolder(folder: string): Promise<boolean> {
  page.tasksFolder = folder;
  showTasksStatus("");
  if (folder === "") {
    page.taskFiles = [];
    page.taskFile = "";
    page.taskText = "";
    return true;
  }
  try {
    const found = await invoke<string[]>("find_task_files", { path: folder });
    page.taskFiles = found;
    if (found.length > 0) {
      await loadTaskFile(found[0]);
    } else {
      page.taskFile = "";
      page.taskText = "";
    }
    return true;
  } catch (error) {
    showTasksStatus(`Could not open that folder: ${error}`);
    return false;
  }
}

export function tasksTabOpened(): void {
  if (page.tasksFolder !== "") return;
  const folder = page.openFolder || page.folders[0];
  if (folder) void selectTasksFolder(folder);
}

export async function createTaskFile(): Promise<void> {
  const folder = page.tasksFolder;
  if (folder === "") return;
  try {
    await invoke("write_file", {
      path: joinPath(folder, NEW_TASK_FILE),
      content: NEW_TASK_FILE_CONTENT,
    });
  } catch (error) {
    showTasksStatus(`Could not create the file: ${error}`);
    return;
  }
  if (await selectTasksFolder(folder)) showTasksStatus(`Created ${NEW_TASK_FILE}`);
}

export async function saveTaskFile(): Promise<void> {
  if (page.taskFile === "") return;
  try {
    await invoke("write_file", { path: page.taskFile, content: page.taskText });
    showTasksStatus("Saved", true);
  } catch (error) {
    showTasksStatus(`Could not save: ${error}`, true);
  }
}

export function addTask(task: string): Promise<void> {
  page.taskText = appendTask(page.taskText, task.trim());
  return saveTaskFile();
}

// The companion saved a file: the open task list may be the one it changed.
export function fileWritten(): void {
  page.fileWrites += 1;
  if (page.taskFile !== "") void loadTaskFile(page.taskFile);
}

async function runFirstOpenTask(): Promise<boolean> {
  const name = page.assistantName;
  for (const folder of [...page.folders]) {
    const found = await invoke<string[]>("find_task_files", { path: folder });
    if (found.length === 0) continue;
    const file = found[0];
    const task = firstOpenTask(await invoke<string>("read_file", { path: file }));
    if (!task) continue;
    page.addLine("system", `🚀 ${name} is working on: ${task.text}`);
    const reply = await askCompanion(
      nextTaskPrompt(name, page.userCallName, file, task.text),
      folder,
    );
    page.pushLine(replyLine(reply, page.assistantName));
    const current = await invoke<string>("read_file", { path: file });
    const ticked = tickTask(current, task.line);
    if (ticked !== null) await invoke("write_file", { path: file, content: ticked });
    if (page.taskFile === file) page.taskText = ticked ?? current;
    return true;
  }
  return false;
}

export async function runNextOpenTask(): Promise<void> {
  if (page.taskRunning) return;
  if (page.activeModelPath === "") {
    page.addLine("system", page.noModelText);
    return;
  }
  page.taskRunning = true;
  page.busy = true;
  try {
    if (!(await runFirstOpenTask())) {
      page.addLine(
        "system",
        '✅ No open tasks. Add one in the Tasks tab as "- [ ] something to do".',
      );
    }
  } catch (error) {
    page.addLine("system", `❌ Task run failed: ${error}`);
  } finally {
    page.taskRunning = false;
    page.busy = false;
  }
}

export async function giveWholeFile(): Promise<void> {
  if (page.taskText.trim() === "") {
    page.addLine("system", "⚠️ No task to execute. Please load a task file first.");
    return;
  }
  if (page.activeModelPath === "") {
    page.addLine("system", page.noModelText);
    page.activeTab = "models";
    return;
  }
  const name = page.assistantName;
  page.busy = true;
  page.addLine("system", `🚀 ${name} is processing your task...`);
  const prompt = wholeFilePrompt(
    name,
    page.userCallName,
    page.taskFile || "unsaved",
    page.taskText,
  );
  try {
    const reply = await askCompanion(prompt);
    page.pushLine(replyLine(reply, page.assistantName));
    page.activeTab = "chat";
  } catch (error) {
    page.addLine("system", `❌ Error: ${error}`);
  } finally {
    page.busy = false;
  }
}
