// A stand-in for the core behind the bridge: answers commands from a table of handlers and
// records every call, so the page's helpers can be checked without a running program.

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  command: string;
  args: Record<string, unknown>;
}

export class FakeCore {
  calls: Call[] = [];
  handlers = new Map<string, Handler>();
  files = new Map<string, string>();

  constructor() {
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
    return handler(args);
  };

  named(command: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }
}
