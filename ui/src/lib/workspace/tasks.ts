// Check-list lines of a task file and the prompts that hand tasks to the companion.

const OPEN_TASK = /^\s*[-*]\s*\[ \]\s+\S/;
const OPEN_TASK_PREFIX = /^\s*[-*]\s*\[ \]\s*/;

export interface OpenTask {
  line: string;
  text: string;
}

export function isOpenTask(line: string): boolean {
  return OPEN_TASK.test(line);
}

export function taskText(line: string): string {
  return line.replace(OPEN_TASK_PREFIX, "").trim();
}

export function firstOpenTask(content: string): OpenTask | null {
  const line = content.split("\n").find(isOpenTask);
  return line === undefined ? null : { line, text: taskText(line) };
}

// Ticks the first line that still reads as the task did; null when the task's line is gone,
// because the file was changed meanwhile and must then be left as it is.
export function tickTask(content: string, taskLine: string): string | null {
  const lines = content.split("\n");
  const wanted = taskLine.trim();
  const index = lines.findIndex((line) => line.trim() === wanted);
  if (index < 0) return null;
  lines[index] = lines[index].replace("[ ]", "[x]");
  return lines.join("\n");
}

export function appendTask(content: string, task: string): string {
  const separator = content === "" || content.endsWith("\n") ? "" : "\n";
  return `${content}${separator}- [ ] ${task}\n`;
}

export const NEW_TASK_FILE = "TASKS.md";
export const NEW_TASK_FILE_CONTENT = "# Tasks\n\n";

export function nextTaskPrompt(name: string, callName: string, file: string, task: string) {
  return (
    `You are ${name}. ${callName} gave you this task, from the file ${file}:\n\n${task}\n\n` +
    `Do it. Use your file tools if the task needs files. ` +
    `Then tell ${callName} briefly what you did, honestly.\n${name}:`
  );
}

export function wholeFilePrompt(name: string, callName: string, file: string, text: string) {
  return (
    `You are ${name}. ${callName} wants you to work through this task file (${file}):\n\n` +
    `${text}\n\nUse your file tools if you need to read or write files. ` +
    `Reply clearly and briefly, and be honest about what you did.\n${name}:`
  );
}

export function testPrompt(name: string): string {
  return `Say "${name} is working!" in exactly 5 words or less.\n${name}:`;
}
