import { beforeEach, describe, expect, it, vi } from "vitest";
import { FakeCore } from "./fake-core";

const core = vi.hoisted(() => ({ current: null as null | { invoke: (...a: never[]) => unknown } }));

vi.mock("../src/lib/bridge/bridge", () => ({
  invoke: (command: string, args?: object) =>
    (core.current as unknown as FakeCore).invoke(command, args as Record<string, unknown>),
  listen: () => () => {},
  openDialog: async () => null,
  isWindow: () => false,
}));

import { addFolder, reloadMemory } from "../src/lib/actions";
import { startNewChat } from "../src/lib/chats/chats";
import { emptyDiskText, readAgain, showFresh } from "../src/lib/diskText";
import { saveMemory, memoryLoadErrors } from "../src/lib/memory";
import { importModels, removeModel } from "../src/lib/models/models";
import { stopReply } from "../src/lib/replies/replies";
import { handleDrop } from "../src/lib/startup";
import { page } from "../src/lib/store.svelte";
import {
  addTask,
  fileWritten,
  loadTaskFile,
  openFolder,
  openViewer,
  saveViewedFile,
  runNextOpenTask,
  saveTaskFile,
  selectTasksFolder,
} from "../src/lib/workspace/workspace";

let fake: FakeCore;

beforeEach(() => {
  fake = new FakeCore();
  core.current = fake as never;
  // Each test's core starts without chats: none is open.
  startNewChat();
  page.messages = [];
  page.folders = [];
  page.foldersLoaded = false;
  page.models = [{ name: "tiny.gguf", path: "/data/models/tiny.gguf", size: 10 }];
  page.activeModel = "tiny.gguf";
  page.assistantName = "Dod";
  page.userName = "";
  page.taskFile = "";
  page.taskDoc = emptyDiskText();
  page.taskFileError = "";
  page.tasksStatus = "";
  page.notices = [];
  page.jobs = [];
  page.replies = [];
  page.memory = { soul: emptyDiskText(), growth: emptyDiskText(), thoughts: emptyDiskText() };
  page.tasksFolder = "";
  page.openFolder = null;
  page.taskRunning = false;
  page.busy = false;
  page.activeTab = "chat";
});

describe("runNextOpenTask", () => {
  beforeEach(() => {
    fake.files.set("/a/TASKS.md", "# Tasks\n- [x] old\n");
    fake.files.set("/b/TASKS.md", "# Tasks\n- [ ] Buy milk\n- [ ] Buy milk\n");
    page.folders = ["/a", "/b"];
  });

  it("runs the first open task of the first folder that has one and ticks it", async () => {
    fake.on("ask_agent", () => "Done.");
    await runNextOpenTask();

    const asks = fake.named("ask_agent");
    expect(asks).toHaveLength(1);
    expect(asks[0].activeFolder).toBe("/b");
    expect(asks[0].modelPath).toBe("/data/models/tiny.gguf");
    expect(asks[0].prompt).toBe(
      "You are Dod. your friend gave you this task, from the file /b/TASKS.md:\n\nBuy milk\n\n" +
        "Do it. Use your file tools if the task needs files. Then tell your friend briefly what " +
        "you did, honestly.\nDod:",
    );
    expect(fake.files.get("/b/TASKS.md")).toBe("# Tasks\n- [x] Buy milk\n- [ ] Buy milk\n");
    expect(page.messages).toEqual([
      { role: "system", text: "🚀 Dod is working on: Buy milk" },
      { role: "assistant", text: "Done." },
    ]);
    expect(page.busy).toBe(false);
  });

  it("does not start a second run while one is going", async () => {
    let finish: (reply: string) => void = () => {};
    fake.on("ask_agent", () => new Promise<string>((resolve) => (finish = resolve)));
    const first = runNextOpenTask();
    await vi.waitFor(() => expect(fake.named("ask_agent")).toHaveLength(1));
    await runNextOpenTask();
    finish("");
    await first;
    expect(fake.named("ask_agent")).toHaveLength(1);
    expect(page.messages.at(-1)).toEqual({
      role: "assistant",
      text: "(Dod returned an empty response)",
    });
  });

  it("leaves the task open when the companion rewrote its line, and after a failure", async () => {
    fake.on("ask_agent", () => {
      fake.files.set("/b/TASKS.md", "# Tasks\n- [x] Buy milk (bought)\n");
      return "Bought it.";
    });
    await runNextOpenTask();
    expect(fake.files.get("/b/TASKS.md")).toBe("# Tasks\n- [x] Buy milk (bought)\n");

    fake.files.set("/b/TASKS.md", "- [ ] Call Ann\n");
    fake.on("ask_agent", () => {
      throw "The model runner failed";
    });
    await runNextOpenTask();
    expect(fake.files.get("/b/TASKS.md")).toBe("- [ ] Call Ann\n");
    expect(page.messages.at(-1)).toEqual({
      role: "system",
      text: "❌ Task run failed: The model runner failed",
      tone: "error",
    });
    expect(page.taskRunning).toBe(false);
  });

  it("updates the editor when it shows the ticked file, but never over unsaved edits", async () => {
    const before = fake.files.get("/b/TASKS.md")!;
    const ticked = "# Tasks\n- [x] Buy milk\n- [ ] Buy milk\n";
    page.taskFile = "/b/TASKS.md";
    showFresh(page.taskDoc, before);
    fake.on("ask_agent", () => "ok");
    await runNextOpenTask();
    expect(page.taskDoc.text).toBe(ticked);

    page.taskDoc.text = `${ticked}- [ ] typed, not saved\n`;
    await runNextOpenTask();
    expect(page.taskDoc.text).toBe(`${ticked}- [ ] typed, not saved\n`);
    expect(page.taskDoc.newer).toBe("# Tasks\n- [x] Buy milk\n- [x] Buy milk\n");
    expect(page.jobs).toEqual([]);
  });

  it("says so when no folder has an open task, and sends nothing without a model", async () => {
    fake.files.set("/b/TASKS.md", "- [x] done\n");
    await runNextOpenTask();
    expect(page.messages.at(-1)?.text).toBe(
      '✅ No open tasks. Add one in the Tasks tab as "- [ ] something to do".',
    );
    page.activeModel = "";
    await runNextOpenTask();
    expect(page.messages.at(-1)?.text).toBe(page.noModelText);
    expect(fake.named("ask_agent")).toHaveLength(0);
  });

  it("can be stopped from its job line, and a stopped task stays open", async () => {
    let finish: (reply: string) => void = () => {};
    fake.on("ask_agent", () => new Promise<string>((resolve) => (finish = resolve)));
    fake.on("stop_reply", () => null);
    const run = runNextOpenTask();
    await vi.waitFor(() => expect(page.replies).toHaveLength(1));
    // The job that shows the wait is the one that offers Stop for this request.
    expect(page.replies[0]).toMatchObject({ purpose: "task", job: page.jobs[0].id });
    const requestId = fake.named("ask_agent")[0].requestId as string;
    expect(page.replies[0].requestId).toBe(requestId);
    await stopReply(requestId);
    expect(fake.named("stop_reply")).toEqual([{ requestId }]);
    finish("I bought\n\n(stopped)");
    await run;

    expect(fake.files.get("/b/TASKS.md")).toBe("# Tasks\n- [ ] Buy milk\n- [ ] Buy milk\n");
    expect(page.messages.slice(-2)).toEqual([
      { role: "assistant", text: "I bought", stopped: true },
      { role: "system", text: '⏹ Stopped. "Buy milk" stays open.' },
    ]);
    expect(page.replies).toEqual([]);
    expect(page.jobs).toEqual([]);
  });
});

describe("memory files", () => {
  it("never saves a file whose load failed, and shows why", async () => {
    fake.on("load_memory", ({ name }) => {
      if (name === "growth")
        throw "growth.md could not be read: stream did not contain valid UTF-8";
      if (name === "thoughts") throw "command load_memory not found";
      return `# ${name as string}\n`;
    });
    fake.on("save_memory", () => null);
    await reloadMemory();
    page.memory.soul.text = "# soul\nedited";

    expect(await saveMemory()).toBe(
      "Saved, except growth.md and thoughts.md, which are not loaded",
    );
    expect(fake.named("save_memory")).toEqual([{ name: "soul", content: "# soul\nedited" }]);
    // The core's text names the file already: one prefix, not two.
    expect(memoryLoadErrors()).toEqual([
      "growth.md could not be read: stream did not contain valid UTF-8",
      "Could not load thoughts.md: command load_memory not found",
    ]);

    fake.on("load_memory", ({ name }) => `# ${name as string} again\n`);
    await reloadMemory();
    expect(memoryLoadErrors()).toEqual([]);
    expect(await saveMemory()).toBe("Saved");
  });

  it("stops at the first failed save", async () => {
    fake.on("load_memory", () => "text");
    fake.on("save_memory", ({ name }) => {
      if (name === "soul") throw "Permission denied (os error 13)";
      return null;
    });
    await reloadMemory();
    expect(await saveMemory()).toBe("Could not save: Permission denied (os error 13)");
    expect(fake.named("save_memory")).toHaveLength(1);
  });
});

describe("models", () => {
  it("imports dropped models one after another and adds the folders", async () => {
    page.models = [];
    page.activeModel = "";
    const library: { name: string; path: string; size: number }[] = [];
    fake.on("import_model", ({ path }) => {
      if ((path as string).includes("bad")) throw "That file is not a GGUF model";
      const name = (path as string).split("/").pop()!;
      const model = { name, path: `/data/models/${name}`, size: 4 };
      library.push(model);
      return model;
    });
    fake.on("list_models", () => [...library]);
    fake.on("add_folder", ({ path }) => `Folder added: ${path as string}`);

    handleDrop(["/m/first.GGUF", "/home/docs", "/m/bad.gguf", "/m/third.gguf"]);
    expect(page.activeTab).toBe("models");
    await vi.waitFor(() => expect(page.importProgress).toBeNull());
    await vi.waitFor(() => expect(fake.named("import_model")).toHaveLength(3));
    await vi.waitFor(() => expect(page.modelStatus).toBe("✅ Added third.gguf"));

    expect(fake.named("import_model").map((args) => args.path)).toEqual([
      "/m/first.GGUF",
      "/m/bad.gguf",
      "/m/third.gguf",
    ]);
    expect(page.activeModel).toBe("first.GGUF");
    expect(page.folders).toEqual(["/home/docs"]);
  });

  it("moves the model in use to the first remaining one when it is removed", async () => {
    page.models = [
      { name: "a.gguf", path: "/d/a.gguf", size: 1 },
      { name: "b.gguf", path: "/d/b.gguf", size: 1 },
    ];
    page.activeModel = "b.gguf";
    fake.on("remove_model", () => null);
    fake.on("list_models", () => [{ name: "a.gguf", path: "/d/a.gguf", size: 1 }]);
    await removeModel("b.gguf");
    expect(page.activeModel).toBe("a.gguf");
    expect(page.modelStatus).toBe("Removed b.gguf");

    fake.on("list_models", () => []);
    await removeModel("a.gguf");
    expect(page.activeModel).toBe("");
  });
});

describe("the task editor only ever shows a file with its own text", () => {
  const LATIN1_ERROR = "stream did not contain valid UTF-8";

  beforeEach(() => {
    fake.files.set("/a/TASKS.md", "# A\n- [ ] a task\n");
    fake.files.set("/b/TASKS.md", "latin-1 bytes");
    fake.on("get_folder_contents", () => []);
    fake.on("read_file", ({ path }) => {
      if (path === "/b/TASKS.md") throw LATIN1_ERROR;
      const content = fake.files.get(path as string);
      if (content === undefined) throw "No such file or directory (os error 2)";
      return content;
    });
  });

  it("opening a folder whose task file cannot be read leaves no file to add to or save", async () => {
    await openFolder("/a");
    expect(page.taskFile).toBe("/a/TASKS.md");
    await openFolder("/b");

    expect(page.openFolder).toBe("/b");
    expect(page.tasksFolder).toBe("/b");
    expect(page.taskFile).toBe("");
    expect(page.taskDoc.text).toBe("");
    expect(page.taskFileError).toBe(`Could not read TASKS.md: ${LATIN1_ERROR}`);

    await addTask("written into the wrong list?");
    await saveTaskFile();
    expect(fake.named("write_file")).toEqual([]);
    expect(fake.files.get("/a/TASKS.md")).toBe("# A\n- [ ] a task\n");
  });

  it("a folder that cannot be looked in clears the editor and says why", async () => {
    await selectTasksFolder("/a");
    expect(page.taskFile).toBe("/a/TASKS.md");
    fake.on("find_task_files", () => {
      throw "Permission denied (os error 13)";
    });
    expect(await selectTasksFolder("/c")).toBe(false);
    expect(page.taskFile).toBe("");
    expect(page.taskDoc.text).toBe("");
    expect(page.tasksStatus).toBe("Could not open that folder: Permission denied (os error 13)");
  });

  it("a slow read of an earlier choice never lands under a later one", async () => {
    let answer: (text: string) => void = () => {};
    fake.on("read_file", ({ path }) =>
      path === "/a/TASKS.md" ? new Promise<string>((resolve) => (answer = resolve)) : "# C\n",
    );
    fake.files.set("/c/TASKS.md", "# C\n");
    const first = loadTaskFile("/a/TASKS.md");
    await vi.waitFor(() => expect(fake.named("read_file")).toHaveLength(1));
    await loadTaskFile("/c/TASKS.md");
    answer("# A, late\n");
    expect(await first).toBe(false);
    expect(page.taskFile).toBe("/c/TASKS.md");
    expect(page.taskDoc.text).toBe("# C\n");
  });

  it("a file written by the companion is offered, not forced, while the person has edits", async () => {
    await loadTaskFile("/a/TASKS.md");
    page.taskDoc.text = "# A\n- [ ] a task\n- [ ] mine\n";
    fake.files.set("/a/TASKS.md", "# A\n- [x] a task\n");
    fileWritten();
    await vi.waitFor(() => expect(page.taskDoc.newer).toBe("# A\n- [x] a task\n"));
    expect(page.taskDoc.text).toBe("# A\n- [ ] a task\n- [ ] mine\n");

    await saveTaskFile();
    expect(fake.files.get("/a/TASKS.md")).toBe("# A\n- [ ] a task\n- [ ] mine\n");
    expect(page.taskDoc.newer).toBeNull();
  });
});

describe("the file viewer", () => {
  it("opens a text file, keeps edits when the companion rewrites it, and saves them", async () => {
    fake.files.set("/a/notes.md", "one\n");
    await openViewer("/a/notes.md");
    expect(page.viewerDoc.text).toBe("one\n");
    page.viewerDoc.text = "one\ntwo\n";
    fake.files.set("/a/notes.md", "one\nfrom Dod\n");
    fileWritten();
    await vi.waitFor(() => expect(page.viewerDoc.newer).toBe("one\nfrom Dod\n"));
    expect(page.viewerDoc.text).toBe("one\ntwo\n");
    expect(await saveViewedFile()).toBe("Saved");
    expect(fake.files.get("/a/notes.md")).toBe("one\ntwo\n");
  });

  it("says why a file cannot be opened and offers nothing to save", async () => {
    fake.files.set("/a/notes.md", "one\n");
    await openViewer("/a/notes.md");
    await openViewer("/a/gone.md");
    expect(page.viewerError).toBe("Could not open gone.md: No such file or directory (os error 2)");
    expect(page.viewerDoc.text).toBe("");
    expect(await saveViewedFile()).toBe("");
    expect(fake.named("write_file")).toEqual([]);
  });
});

describe("typed memory text across a reload", () => {
  it("is kept when a note is added, and Save writes it", async () => {
    const files: Record<string, string> = { soul: "# soul\n", growth: "# growth\n", thoughts: "" };
    fake.on("load_memory", ({ name }) => files[name as string]);
    fake.on("save_memory", ({ name, content }) => {
      files[name as string] = content as string;
      return null;
    });
    await reloadMemory();
    page.memory.growth.text = "# growth\nmy own words\n";
    files.growth = "# growth\n- a note from Dod\n";
    files.soul = "# soul\nchanged too\n";
    await reloadMemory();

    expect(page.memory.soul.text).toBe("# soul\nchanged too\n");
    expect(page.memory.growth.text).toBe("# growth\nmy own words\n");
    expect(page.memory.growth.newer).toBe("# growth\n- a note from Dod\n");
    expect(await saveMemory()).toBe("Saved");
    expect(files.growth).toBe("# growth\nmy own words\n");
    expect(page.memory.growth.newer).toBeNull();
  });
});

describe("failures the person sees", () => {
  it("shows a folder that could not be added, typed or dropped", async () => {
    fake.on("add_folder", () => {
      throw "That is not a folder that exists";
    });
    expect(await addFolder("/nowhere")).toBe(false);
    handleDrop(["/home/me/report.pdf"]);
    await vi.waitFor(() => expect(page.notices).toHaveLength(2));
    expect(page.notices.map((notice) => notice.text)).toEqual([
      "Could not add the folder /nowhere: That is not a folder that exists",
      "/home/me/report.pdf was not added: only folders and .gguf model files can be dropped " +
        "here (That is not a folder that exists).",
    ]);
    expect(page.activeTab).toBe("folders");
    expect(page.folders).toEqual([]);
  });

  it("shows a folder that could not be opened and keeps what was open", async () => {
    fake.files.set("/a/TASKS.md", "# A\n");
    fake.on("get_folder_contents", ({ path }) => {
      if (path === "/gone") throw "No such file or directory (os error 2)";
      return [];
    });
    await openFolder("/a");
    await openFolder("/gone");
    expect(page.notices.at(-1)?.text).toBe(
      "Could not open gone: No such file or directory (os error 2)",
    );
    expect(page.openFolder).toBe("/a");
    expect(page.taskFile).toBe("/a/TASKS.md");
  });
});

describe("model imports", () => {
  it("queues an import started while another copies, in view, and runs it after", async () => {
    page.models = [];
    page.activeModel = "";
    page.importQueue = [];
    const answers: ((model: unknown) => void)[] = [];
    fake.on("import_model", () => new Promise((resolve) => answers.push(resolve)));
    fake.on("list_models", () => []);
    const first = importModels(["/m/one.gguf"]);
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    const second = importModels(["/m/two.gguf", "/m/three.gguf"]);

    expect(page.importProgress?.name).toBe("one.gguf");
    expect(page.importQueue).toEqual(["/m/two.gguf", "/m/three.gguf"]);
    expect(fake.named("import_model")).toHaveLength(1);

    answers[0]({ name: "one.gguf", path: "/data/models/one.gguf", size: 1 });
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    expect(page.importProgress?.name).toBe("two.gguf");
    expect(page.importQueue).toEqual(["/m/three.gguf"]);
    answers[1]({ name: "two.gguf", path: "/data/models/two.gguf", size: 1 });
    await vi.waitFor(() => expect(answers).toHaveLength(3));
    answers[2]({ name: "three.gguf", path: "/data/models/three.gguf", size: 1 });
    await Promise.all([first, second]);
    expect(page.importProgress).toBeNull();
    expect(page.modelStatus).toBe("✅ Added three.gguf");
  });
});
