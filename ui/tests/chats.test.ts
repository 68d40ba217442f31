import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeCore } from "./fake-core";

const bridge = vi.hoisted(() => ({
  core: null as unknown,
  handlers: new Map<string, (payload: unknown) => void>(),
}));

vi.mock("../src/lib/bridge/bridge", () => ({
  invoke: (command: string, args?: object) =>
    (bridge.core as FakeCore).invoke(command, args as Record<string, unknown>),
  listen: (event: string, handler: (payload: unknown) => void) => {
    bridge.handlers.set(event, handler);
    return () => {};
  },
  openDialog: async () => null,
  isWindow: () => false,
}));

import {
  groupChats,
  groupOf,
  pageLine,
  storedText,
  type ChatSummary,
} from "../src/lib/chats/chatStore";
import {
  onChatUpdated,
  openChat,
  openLastChat,
  startNewChat,
  stopKeepingChats,
} from "../src/lib/chats/chats";
import { sendMessage } from "../src/lib/chats/conversation";
import { giveWholeFile, runNextOpenTask } from "../src/lib/workspace/workspace";
import { page } from "../src/lib/store.svelte";

describe("the chat list's groups", () => {
  // Thursday 2026-12-10, 15:00 local time.
  const now = new Date(2026, 11, 10, 15, 0);
  it.each([
    [new Date(2026, 11, 10, 0, 0), "Today"],
    [new Date(2026, 11, 10, 14, 59), "Today"],
    [new Date(2026, 11, 9, 23, 59), "Yesterday"],
    [new Date(2026, 11, 9, 0, 0), "Yesterday"],
    [new Date(2026, 11, 8, 23, 59), "Previous 7 days"],
    [new Date(2026, 11, 3, 0, 0), "Previous 7 days"],
    [new Date(2026, 11, 2, 23, 59), "Older"],
    [new Date(2025, 0, 1), "Older"],
  ])("puts a chat last used %s under %s", (moment, group) => {
    expect(groupOf(moment.getTime(), now)).toBe(group);
  });

  it("keeps the list's order inside each group and leaves empty groups out", () => {
    const chat = (id: string, updated: Date): ChatSummary => ({
      id,
      title: id,
      created: 0,
      updated: updated.getTime(),
      lines: 1,
      last_words: "",
    });
    const groups = groupChats(
      [
        chat("a", new Date(2026, 11, 10, 14)),
        chat("b", new Date(2026, 11, 10, 9)),
        chat("c", new Date(2026, 0, 1)),
      ],
      now,
    );
    expect(groups.map((group) => [group.name, group.chats.map((c) => c.id)])).toEqual([
      ["Today", ["a", "b"]],
      ["Older", ["c"]],
    ]);
  });
});

describe("lines read back from a chat", () => {
  it("come back as the page showed them", () => {
    const stopped = pageLine({ role: "assistant", text: "Half a th\n\n(stopped)", time: 1 }, "Dod");
    expect(stopped).toEqual({ role: "assistant", text: "Half a th", stopped: true });
    expect(storedText(stopped)).toBe("Half a th\n\n(stopped)");
    expect(pageLine({ role: "assistant", text: "", time: 1 }, "Ava").text).toBe(
      "(Ava returned an empty response)",
    );
    const figures = {
      requestId: "r",
      index: 0,
      read_tokens: 5,
      reused_tokens: 0,
      prompt_ms: 10,
      generated_tokens: 3,
      generation_ms: 20,
      device: "CPU",
    };
    const reply = pageLine(
      { role: "assistant", text: "Hi", time: 1, calls: [figures, { broken: true }] },
      "Dod",
    );
    expect(reply.calls?.map((call) => call.readTokens)).toEqual([5]);
    expect(pageLine({ role: "system", text: "❌ Error: no", time: 1 }, "Dod").tone).toBe("error");
    expect(pageLine({ role: "system", text: "⚠️ Dod could not", time: 1 }, "Dod").tone).toBe(
      "warning",
    );
    expect(pageLine({ role: "system", text: "🫀 woke", time: 1 }, "Dod").tone).toBeUndefined();
  });
});

describe("keeping the conversation in a chat", () => {
  let fake: FakeCore;
  const stored = new Map<string, string>();
  const localStorage = {
    getItem: (key: string) => stored.get(key) ?? null,
    setItem: (key: string, value: string) => void stored.set(key, value),
    clear: () => stored.clear(),
  };
  vi.stubGlobal("window", { localStorage });

  beforeEach(() => {
    fake = new FakeCore();
    bridge.core = fake;
    startNewChat();
    page.keepChats = true;
    page.chats = [];
    page.notices = [];
    page.chatBusy = false;
    page.replies = [];
    page.models = [{ name: "m.gguf", path: "/models/m.gguf", size: 1 }];
    page.activeModel = "m.gguf";
    page.assistantName = "Dod";
    localStorage.clear();
  });

  async function send(text: string): Promise<void> {
    expect(sendMessage(text)).toBe(true);
    await vi.waitFor(() => expect(page.chatBusy).toBe(false));
  }

  it("makes the chat at the first Send and keeps every line once, in order", async () => {
    fake.on("ask_agent", ({ chatLine }) => `You said ${chatLine as string}`);
    await send("first");
    page.pushLine({ role: "system", text: "👀 Dod read notes.md" });
    await send("second");

    expect(fake.named("new_chat")).toHaveLength(1);
    const id = page.chatId!;
    expect(fake.chat(id).lines.map((line) => [line.role, line.text])).toEqual([
      ["user", "first"],
      ["assistant", "You said first"],
      ["system", "👀 Dod read notes.md"],
      ["user", "second"],
      ["assistant", "You said second"],
    ]);
    // The page added none of the request's own lines itself.
    expect(fake.named("add_chat_line").map((args) => args.role)).toEqual(["system"]);
    expect(localStorage.getItem("fa_last_chat")).toBe(id);
  });

  it("builds the next prompt from the lines of the chat opened", async () => {
    fake.on("ask_agent", () => "Paris.");
    await send("Capital of France?");
    const first = page.chatId!;
    startNewChat();
    await send("Something else");
    expect(page.chatId).not.toBe(first);

    expect(await openChat(first)).toBe(true);
    expect(page.messages.map((line) => line.text)).toEqual(["Capital of France?", "Paris."]);
    await send("And of Italy?");
    const prompt = fake.named("ask_agent").at(-1)!.prompt as string;
    expect(prompt).toContain("User: Capital of France?\nDod: Paris.\nUser: And of Italy?\nDod:");
    expect(prompt).not.toContain("Something else");
  });

  it("opens the chat used last when the page starts", async () => {
    fake.on("ask_agent", () => "Hoo.");
    await send("remember me");
    const id = page.chatId!;
    startNewChat();
    localStorage.setItem("fa_last_chat", id);
    await openLastChat();
    expect(page.chatId).toBe(id);
    expect(page.messages.map((line) => line.text)).toEqual(["remember me", "Hoo."]);
  });

  it("shows a reply only in the chat it was asked in", async () => {
    let answer: (reply: string) => void = () => {};
    fake.on("ask_agent", () => new Promise<string>((resolve) => (answer = resolve)));
    sendMessage("slow question");
    await vi.waitFor(() => expect(fake.named("ask_agent")).toHaveLength(1));
    const asked = page.chatId!;
    startNewChat();
    answer("late answer");
    await vi.waitFor(() => expect(page.chatBusy).toBe(false));
    expect(page.messages).toEqual([]);
    expect(fake.chat(asked).lines.at(-1)?.text).toBe("late answer");
  });

  it("has the core keep a task run's reply, after the run's own lines, and shows it once", async () => {
    fake.files.set("/w/TASKS.md", "- [ ] Sort the photos\n");
    page.folders = ["/w"];
    fake.on("ask_agent", ({ purpose }) => `${purpose as string} done`);
    await runNextOpenTask();
    const id = page.chatId!;
    const kept = fake.chat(id).lines.map((line) => [line.role, line.text]);
    expect(kept).toEqual([
      ["system", "🚀 Dod is working on: Sort the photos"],
      ["assistant", "task done"],
    ]);
    expect(page.messages.map((line) => [line.role, line.text])).toEqual(kept);
    const [asked] = fake.named("ask_agent");
    expect([asked.chatId, asked.chatLine]).toEqual([id, null]);
    expect(fake.named("add_chat_line").map((args) => args.role)).toEqual(["system"]);

    // Told of the kept reply while it is still being written, the page does not open the chat
    // again over the reply it is about to show.
    let answer: (reply: string) => void = () => {};
    fake.on("ask_agent", () => new Promise<string>((resolve) => (answer = resolve)));
    page.taskDoc.text = "- [ ] Sort the photos\n";
    const whole = giveWholeFile();
    await vi.waitFor(() => expect(fake.named("ask_agent")).toHaveLength(2));
    fake.chat(id).lines.push({ role: "assistant", text: "whole file done", time: 1 });
    await onChatUpdated({ id });
    expect(fake.named("open_chat")).toHaveLength(0);
    answer("whole file done");
    await whole;
    expect(page.messages.map((line) => line.text).slice(-2)).toEqual([
      "🚀 Dod is processing your task...",
      "whole file done",
    ]);
  });

  it("keeps a task run's reply in the chat it began in, shown there only", async () => {
    fake.files.set("/w/TASKS.md", "- [ ] Sort the photos\n");
    page.folders = ["/w"];
    let answer: (reply: string) => void = () => {};
    fake.on("ask_agent", () => new Promise<string>((resolve) => (answer = resolve)));
    const run = runNextOpenTask();
    await vi.waitFor(() => expect(fake.named("ask_agent")).toHaveLength(1));
    const began = page.chatId!;
    startNewChat();
    answer("sorted");
    await run;
    expect(page.messages.map((line) => line.text)).not.toContain("sorted");
    expect(fake.chat(began).lines.at(-1)?.text).toBe("sorted");
  });

  it("writes nothing while chats are not kept", async () => {
    stopKeepingChats();
    page.keepChats = false;
    fake.on("ask_agent", () => "ok");
    await send("private");
    page.pushLine({ role: "system", text: "activity" });
    await openLastChat();
    expect(fake.calls.map((call) => call.command)).toEqual(["ask_agent", "model_status"]);
    expect(fake.named("ask_agent")[0].chatId).toBeNull();
    expect(page.messages.map((line) => line.text)).toEqual(["private", "ok", "activity"]);
  });
});
