import { describe, expect, it } from "vitest";
import {
  emptyDiskText,
  isEdited,
  keepMine,
  readAgain,
  showFresh,
  takeNewer,
  wrote,
  type DiskText,
} from "../src/lib/diskText";

function loaded(content: string): DiskText {
  const doc = emptyDiskText();
  showFresh(doc, content);
  return doc;
}

function edited(base: string, text: string): DiskText {
  const doc = loaded(base);
  doc.text = text;
  return doc;
}

describe("a file read again while it is in an editor", () => {
  it.each<[string, DiskText, string, DiskText]>([
    ["without edits the editor follows the file", loaded("a"), "b", loaded("b")],
    [
      "edits are kept and the new text waits",
      edited("a", "mine"),
      "b",
      { text: "mine", base: "a", newer: "b" },
    ],
    ["an unchanged file asks nothing", edited("a", "mine"), "a", edited("a", "mine")],
    [
      "a file that now reads as the edits counts as saved",
      edited("a", "mine"),
      "mine",
      loaded("mine"),
    ],
    [
      "a later change replaces the waiting text",
      { text: "mine", base: "a", newer: "b" },
      "c",
      { text: "mine", base: "a", newer: "c" },
    ],
    [
      "a file changed back to what was loaded asks no more",
      { text: "mine", base: "a", newer: "b" },
      "a",
      edited("a", "mine"),
    ],
  ])("%s", (_case, doc, content, expected) => {
    readAgain(doc, content);
    expect(doc).toEqual(expected);
  });
});

describe("the person's choice and saving", () => {
  it("Reload takes the file's text; Keep mine keeps the edits unsaved and stops asking", () => {
    const reload = edited("a", "mine");
    readAgain(reload, "b");
    takeNewer(reload);
    expect(reload).toEqual(loaded("b"));

    const keep = edited("a", "mine");
    readAgain(keep, "b");
    keepMine(keep);
    expect(keep).toEqual({ text: "mine", base: "b", newer: null });
    expect(isEdited(keep)).toBe(true);
    readAgain(keep, "b");
    expect(keep.newer).toBeNull();
    expect(keep.text).toBe("mine");
  });

  it("a save clears the question and the mark, but edits typed during the save stay edits", () => {
    const doc = edited("a", "mine");
    readAgain(doc, "b");
    wrote(doc, "mine");
    expect(doc).toEqual(loaded("mine"));

    doc.text = "mine, then more";
    wrote(doc, "mine");
    expect(isEdited(doc)).toBe(true);
    readAgain(doc, "mine");
    expect(doc.text).toBe("mine, then more");
  });

  it("opening another file drops everything of the previous one", () => {
    const doc = edited("a", "mine");
    readAgain(doc, "b");
    showFresh(doc, "");
    expect(doc).toEqual(emptyDiskText());
  });
});
