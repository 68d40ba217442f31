// Folders and task files: opening folders, editing a task list and handing tasks over.

import { invoke } from "../bridge/bridge";
import { askForTask } from "../chats/conversation";
import { readAgain, showFresh, wrote } from "../diskText";
import { folderName, joinPath, lastNamePart } from "../format";
import { page } from "../store.svelte";
import {
  appendTask,
  firstOpenTask,
  NEW_TASK_FILE,
  NEW_TASK_FILE_CONTENT,
  nextTaskPrompt,
  tickTask,
  wholeFilePrompt,
} from "./tasks";
import type { FileInfo } from "../types";

const STATUS_MS = 3000;
let statusTimer: ReturnType<typeof setTimeout> | undefined;

function showTasksStatus(text: string, clearAfter = false): void {
  clearTimeout(statusTimer);
  page.tasksStatus = text;
  if (clearAfter) statusTimer = setTimeout(() => (page.tasksStatus = ""), STATUS_MS);
}

// Each change of the task file counts; a read that finishes after a later change is dropped,
// so a slow answer for one file can never land under another file's name.
let taskFileChange = 0;

function showTaskFile(path: string, content: string): void {
  taskFileChange += 1;
  page.taskFile = path;
  page.taskFileError = "";
  showFresh(page.taskDoc, content);
}

// No file in the editor: nothing can be added, saved or run from it until one is chosen.
function clearTaskFile(error = ""): void {
  taskFileChange += 1;
  page.taskFile = "";
  page.taskFileError = error;
  showFresh(page.taskDoc, "");
}

// Returns whether the file is now in the editor.
export async function loadTaskFile(path: string): Promise<boolean> {
  const change = ++taskFileChange;
  try {
    const content = await invoke("read_file", { path });
    if (change !== taskFileChange) return false;
    showTaskFile(path, content);
    return true;
  } catch (error) {
    if (change === taskFileChange) clearTaskFile(`Could not read ${lastNamePart(path)}: ${error}`);
    return false;
  }
}

export async function openFolder(path: string): Promise<void> {
  page.busy = true;
  try {
    let entries: FileInfo[];
    let taskFiles: string[];
    try {
      entries = await invoke("get_folder_contents", { path });
      taskFiles = await invoke("find_task_files", { path });
    } catch (error) {
      page.notify(`Could not open ${folderName(path)}: ${error}`);
      return;
    }
    page.folderEntries = entries;
    page.taskFiles = taskFiles;
    page.openFolder = path;
    page.tasksFolder = path;
    closeViewer();
    if (taskFiles.length === 0) clearTaskFile();
    else await loadTaskFile(taskFiles[0]);
  } finally {
    page.busy = false;
  }
}

export function closeFolder(): void {
  page.openFolder = null;
  closeViewer();
}

// Returns whether the folder's task files could be looked up.
export async function selectTasksFolder(folder: string): Promise<boolean> {
  page.tasksFolder = folder;
  showTasksStatus("");
  clearTaskFile();
  if (folder === "") {
    page.taskFiles = [];
    return true;
  }
  const change = taskFileChange;
  try {
    const found = await invoke("find_task_files", { path: folder });
    if (change !== taskFileChange) return true;
    page.taskFiles = found;
    if (found.length > 0) await loadTaskFile(found[0]);
    return true;
  } catch (error) {
    page.taskFiles = [];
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
  const path = page.taskFile;
  if (path === "") return;
  const content = page.taskDoc.text;
  try {
    await invoke("write_file", { path, content });
    if (page.taskFile === path) wrote(page.taskDoc, content);
    showTasksStatus("Saved", true);
  } catch (error) {
    showTasksStatus(`Could not save: ${error}`, true);
  }
}

export function addTask(task: string): Promise<void> {
  if (page.taskFile === "") return Promise.resolve();
  page.taskDoc.text = appendTask(page.taskDoc.text, task.trim());
  return saveTaskFile();
}

// The task file was written outside the editor: the editor follows it unless the person has
// edits, which are then kept and the new text is offered.
async function rereadTaskFile(): Promise<void> {
  const path = page.taskFile;
  const change = taskFileChange;
  try {
    const content = await invoke("read_file", { path });
    if (change === taskFileChange) readAgain(page.taskDoc, content);
  } catch (error) {
    if (change === taskFileChange)
      showTasksStatus(`Could not read ${lastNamePart(path)} again: ${error}`);
  }
}

// The file in the viewer, under the same rules.
async function rereadViewedFile(): Promise<void> {
  const path = page.viewerPath;
  try {
    const content = await invoke("read_file", { path });
    if (page.viewerPath === path) readAgain(page.viewerDoc, content);
  } catch (error) {
    if (page.viewerPath === path) page.viewerError = `Could not read this file again: ${error}`;
  }
}

// The companion saved a file: the open task list or the viewed file may be the one it changed.
export function fileWritten(): void {
  page.fileWrites += 1;
  if (page.taskFile !== "") void rereadTaskFile();
  if (page.viewerPath !== "") void rereadViewedFile();
}

export async function openViewer(path: string): Promise<void> {
  page.viewerPath = path;
  page.viewerError = "";
  showFresh(page.viewerDoc, "");
  try {
    const content = await invoke("read_file", { path });
    if (page.viewerPath === path) showFresh(page.viewerDoc, content);
  } catch (error) {
    if (page.viewerPath === path)
      page.viewerError = `Could not open ${lastNamePart(path)}: ${error}`;
  }
}

export function closeViewer(): void {
  page.viewerPath = "";
  page.viewerError = "";
  showFresh(page.viewerDoc, "");
}

// Returns the status to show.
export async function saveViewedFile(): Promise<string> {
  const path = page.viewerPath;
  if (path === "" || page.viewerError !== "") return "";
  const content = page.viewerDoc.text;
  try {
    await invoke("write_file", { path, content });
    if (page.viewerPath === path) wrote(page.viewerDoc, content);
    return "Saved";
  } catch (error) {
    return `Could not save: ${error}`;
  }
}

async function runFirstOpenTask(job: number): Promise<boolean> {
  const name = page.assistantName;
  for (const folder of [...page.folders]) {
    const found = await invoke("find_task_files", { path: folder });
    if (found.length === 0) continue;
    const file = found[0];
    const task = firstOpenTask(await invoke("read_file", { path: file }));
    if (!task) continue;
    page.addLine("system", `🚀 ${name} is working on: ${task.text}`);
    page.renameJob(job, `${name} is working on: ${task.text}`);
    const line = await askForTask(nextTaskPrompt(name, page.userCallName, file, task.text), {
      folder,
      job,
    });
    // A stopped task was not done: it stays open for the next run.
    if (line.stopped) {
      page.addLine("system", `⏹ Stopped. "${task.text}" stays open.`);
      return true;
    }
    const current = await invoke("read_file", { path: file });
    const ticked = tickTask(current, task.line);
    if (ticked !== null) await invoke("write_file", { path: file, content: ticked });
    if (page.taskFile === file) readAgain(page.taskDoc, ticked ?? current);
    return true;
  }
  return false;
}

export async function runNextOpenTask(): Promise<void> {
  if (page.taskRunning) return;
  if (!page.modelReady) {
    page.addLine("system", page.noModelText);
    return;
  }
  page.taskRunning = true;
  page.busy = true;
  const job = page.startJob(`${page.assistantName} is looking for the next open task`);
  try {
    if (!(await runFirstOpenTask(job))) {
      page.addLine(
        "system",
        '✅ No open tasks. Add one in the Tasks tab as "- [ ] something to do".',
      );
    }
  } catch (error) {
    page.addError(`❌ Task run failed: ${error}`);
  } finally {
    page.endJob(job);
    page.taskRunning = false;
    page.busy = false;
  }
}

export async function giveWholeFile(): Promise<void> {
  if (page.taskDoc.text.trim() === "") {
    page.addLine("system", "⚠️ No task to execute. Please load a task file first.");
    return;
  }
  if (!page.modelReady) {
    page.addLine("system", page.noModelText);
    page.activeTab = "models";
    return;
  }
  const name = page.assistantName;
  page.busy = true;
  page.addLine("system", `🚀 ${name} is processing your task...`);
  const job = page.startJob(
    `${name} is working through ${lastNamePart(page.taskFile) || "the task list"}`,
  );
  const prompt = wholeFilePrompt(
    name,
    page.userCallName,
    page.taskFile || "unsaved",
    page.taskDoc.text,
  );
  try {
    await askForTask(prompt, { job });
    page.activeTab = "chat";
  } catch (error) {
    page.addError(`❌ Error: ${error}`);
  } finally {
    page.endJob(job);
    page.busy = false;
  }
}
