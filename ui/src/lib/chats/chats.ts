// The chats the core keeps: opening one, starting a new one, keeping the lines the page adds,
// and the list's actions (rename, export, delete, search). Nothing is written while "Keep chats
// on this computer" is off.

import { invoke, isWindow, openDialog } from "../bridge/bridge";
import { pageLine, skippedNotice, storedText, type ChatMatch } from "./chatStore";
import { browserStorage, KEYS, readSetting, writeSetting } from "../settings";
import { page } from "../store.svelte";
import type { ChatLine } from "../types";

// The page's own lines are written one after another, in the order they were shown.
let writes: Promise<void> = Promise.resolve();
let creating: Promise<string | null> | null = null;
let jumps = 0;

function rememberChat(id: string | null): void {
  writeSetting(browserStorage(), KEYS.lastChat, id ?? "");
}

export async function refreshChatList(): Promise<void> {
  if (!page.keepChats) return;
  try {
    page.chats = await invoke("list_chats");
    page.chatsLoaded = true;
  } catch (error) {
    page.notify(`Could not read the list of chats: ${error}`);
  }
}

// The open chat's id, made when it is first needed (Send in a new chat); null while chats are
// not kept or when it could not be made.
export function ensureChat(): Promise<string | null> {
  if (!page.keepChats) return Promise.resolve(null);
  if (page.chatId !== null) return Promise.resolve(page.chatId);
  if (creating) return creating;
  const generation = page.chatGeneration;
  creating = invoke("new_chat", {})
    .then(
      (info) => {
        // Another chat was opened meanwhile: this one stays empty in the list.
        if (generation !== page.chatGeneration) return null;
        page.chatId = info.id;
        page.chatTitle = info.title;
        rememberChat(info.id);
        return info.id;
      },
      (error) => {
        page.notify(`Could not start a chat: ${error}`);
        return null;
      },
    )
    .finally(() => {
      creating = null;
    });
  return creating;
}

// Keeps a line the page added to the open chat (activity, errors).
export function keepLine(line: ChatLine): void {
  if (!page.keepChats) return;
  const generation = page.chatGeneration;
  writes = writes.then(async () => {
    if (generation !== page.chatGeneration) return;
    const id = await ensureChat();
    if (id === null) return;
    try {
      await invoke("add_chat_line", { id, role: line.role, text: storedText(line) });
    } catch (error) {
      page.notify(String(error));
    }
  });
}

page.lineKeeper = keepLine;

// Resolves once the lines shown so far are written: a message goes after them.
export function linesWritten(): Promise<void> {
  return writes;
}

export function startNewChat(): void {
  page.chatGeneration += 1;
  page.chatId = null;
  page.chatTitle = "";
  page.messages = [];
  page.chatJump = null;
  rememberChat(null);
}

export async function openChat(id: string, atLine: number | null = null): Promise<boolean> {
  const generation = ++page.chatGeneration;
  let opened;
  try {
    opened = await invoke("open_chat", { id });
  } catch (error) {
    page.notify(String(error));
    void refreshChatList();
    return false;
  }
  if (generation !== page.chatGeneration) return false;
  page.chatId = id;
  page.chatTitle = opened.title;
  page.messages = opened.lines.map((line) => pageLine(line, page.assistantName));
  page.chatJump = atLine === null ? null : { line: atLine, count: ++jumps };
  rememberChat(id);
  if (opened.skipped > 0) page.notify(skippedNotice(opened.skipped));
  return true;
}

// At start: the chat used last, when there is one and it is still there.
export async function openLastChat(): Promise<void> {
  if (!page.keepChats) return;
  await refreshChatList();
  const last = readSetting(browserStorage(), KEYS.lastChat) ?? "";
  if (last !== "" && page.chats.some((chat) => chat.id === last) && page.chatId === null) {
    if (page.messages.length === 0) await openChat(last);
  }
}

export async function renameChat(id: string, title: string): Promise<boolean> {
  try {
    const info = await invoke("rename_chat", { id, title });
    if (page.chatId === id) page.chatTitle = info.title;
  } catch (error) {
    page.notify(String(error));
    return false;
  }
  await refreshChatList();
  return true;
}

export async function deleteChat(id: string): Promise<void> {
  try {
    await invoke("delete_chat", { id });
  } catch (error) {
    page.notify(String(error));
  }
  if (page.chatId === id) startNewChat();
  await refreshChatList();
}

// Returns the status to show.
export async function deleteAllChats(): Promise<string> {
  try {
    const removed = await invoke("delete_all_chats");
    startNewChat();
    page.chats = [];
    return removed === 1 ? "✅ 1 chat was deleted." : `✅ ${removed} chats were deleted.`;
  } catch (error) {
    return `❌ ${error}`;
  }
}

function download(name: string, text: string): void {
  const address = URL.createObjectURL(new Blob([text], { type: "text/markdown;charset=utf-8" }));
  const link = document.createElement("a");
  link.href = address;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(address), 1000);
}

// The window asks where to save the Markdown; a browser downloads it.
export async function exportChat(id: string): Promise<void> {
  try {
    const exported = await invoke("export_chat", { id });
    if (exported === null) return;
    if (!isWindow()) {
      download(exported.name, exported.markdown);
      return;
    }
    const chosen = await openDialog({
      directory: false,
      multiple: false,
      save: true,
      name: exported.name,
    });
    if (chosen === null || chosen.length !== 1) return;
    await invoke("export_chat", { id, path: chosen[0] });
    page.notify(`The chat was saved to ${chosen[0]}.`);
  } catch (error) {
    page.notify(String(error));
  }
}

export async function searchChats(query: string): Promise<ChatMatch[]> {
  if (query.trim() === "") return [];
  try {
    return await invoke("search_chats", { query });
  } catch (error) {
    page.notify(String(error));
    return [];
  }
}

// A reply was kept by the core. The open chat shows it when it holds fewer lines than the file,
// as after a reload while the reply was written; this page's own replies it adds itself.
export async function onChatUpdated(payload: { id: string }): Promise<void> {
  await refreshChatList();
  if (payload.id !== page.chatId || page.chatBusy) return;
  if (page.replies.some((reply) => reply.chatId === payload.id)) return;
  const kept = page.chats.find((chat) => chat.id === payload.id);
  if (kept && kept.lines > page.messages.length) await openChat(payload.id);
}

// "Keep chats on this computer" turned off: the open chat is no longer written, and it is
// lost on reload as before.
export function stopKeepingChats(): void {
  page.chatGeneration += 1;
  page.chatId = null;
  page.chatTitle = "";
  page.chats = [];
  page.chatsLoaded = false;
  rememberChat(null);
}
