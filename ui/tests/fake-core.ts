// A stand-in for the core behind the bridge: answers commands from a table of handlers and
// records every call, so the page's helpers can be checked without a running program.

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeChat {
  title: string;
  created: number;
  lines: { role: string; text: string; time: number; calls?: unknown[] }[];
}

const NO_CHAT = "That chat no longer exists";

export class FakeCore {
  calls: Call[] = [];
  handlers = new Map<string, Handler>();
  files = new Map<string, string>();
  // The chats the core keeps, in the order they were made.
  chats = new Map<string, FakeChat>();
  private chatCount = 0;

  chat(id: unknown): FakeChat {
    const found = this.chats.get(id as string);
    if (!found) throw NO_CHAT;
    return found;
  }

  constructor() {
    this.on("new_chat", ({ title }) => {
      const id = `chat-${++this.chatCount}`;
      this.chats.set(id, { title: (title as string) ?? "", created: Date.now(), lines: [] });
      return { id, title: (title as string) || "New chat", created: Date.now() };
    });
    this.on("add_chat_line", ({ id, role, text }) => {
      const line = { role: role as string, text: text as string, time: Date.now() };
      this.chat(id).lines.push(line);
      return line;
    });
    this.on("list_chats", () =>
      [...this.chats.entries()].reverse().map(([id, chat]) => ({
        id,
        title: chat.title || (chat.lines.find((line) => line.role === "user")?.text ?? "New chat"),
        created: chat.created,
        updated: chat.lines.at(-1)?.time ?? chat.created,
        lines: chat.lines.length,
        last_words: chat.lines.at(-1)?.text ?? "",
      })),
    );
    this.on("open_chat", ({ id }) => {
      const chat = this.chat(id);
      return {
        id,
        title: chat.title || "New chat",
        created: chat.created,
        lines: chat.lines,
        skipped: 0,
      };
    });
    this.on("rename_chat", ({ id, title }) => {
      const chat = this.chat(id);
      chat.title = title as string;
      return { id, title, created: chat.created };
    });
    this.on("delete_chat", ({ id }) => {
      if (!this.chats.delete(id as string)) throw NO_CHAT;
      return null;
    });
    this.on("delete_all_chats", () => {
      const count = this.chats.size;
      this.chats.clear();
      return count;
    });

    this.on("read_file", ({ path }) => {
      const content = this.files.get(path as string);
      if (content === undefined) throw "No such file or directory (os error 2)";
      return content;
    });
    this.on("write_file", ({ path, content }) => {
      this.files.set(path as string, content as string);
      return null;
    });
    this.on("find_task_files", ({ path }) =>
      [...this.files.keys()].filter((file) => file.startsWith(`${path as string}/`)).sort(),
    );
  }

  on(command: string, handler: Handler): this {
    this.handlers.set(command, handler);
    return this;
  }

  invoke = async (command: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    this.calls.push({ command, args });
    await Promise.resolve();
    const handler = this.handlers.get(command);
    if (!handler) throw `This part of Pennowl is not built yet`;
    // As the core does: a request in a chat keeps its message first and its reply last.
    if (command === "ask_agent" && typeof args.chatId === "string") {
      const chat = this.chat(args.chatId);
      if (typeof args.chatLine === "string")
        chat.lines.push({ role: "user", text: args.chatLine, time: Date.now() });
      const reply = await handler(args);
      chat.lines.push({ role: "assistant", text: reply as string, time: Date.now() });
      return reply;
    }
    return handler(args);
  };

  named(command: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }
}
