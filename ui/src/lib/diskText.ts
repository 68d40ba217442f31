// The text of one editor next to the file it came from. The person's edits are never replaced
// behind their back: while the text differs from what was last read or written, a newer text
// found on disk is held aside until they choose to reload it or keep their own.

export interface DiskText {
  // What the editor shows and the person edits.
  text: string;
  // The file's text as last read from or written to disk.
  base: string;
  // A text read from disk that differs from `base` while the person had edits, waiting for
  // "Reload" or "Keep mine"; null when there is none.
  newer: string | null;
}

export function emptyDiskText(): DiskText {
  return { text: "", base: "", newer: null };
}

export function isEdited(doc: DiskText): boolean {
  return doc.text !== doc.base;
}

// A file was opened (or closed, with ""): whatever the editor held belonged to another file.
export function showFresh(doc: DiskText, content: string): void {
  doc.text = content;
  doc.base = content;
  doc.newer = null;
}

// The same file was read again. Without edits the editor follows the file; with edits it
// keeps the person's text and holds the file's new text aside, unless the file reads the
// same as when it was loaded or the same as the person's text.
export function readAgain(doc: DiskText, content: string): void {
  if (!isEdited(doc)) {
    showFresh(doc, content);
  } else if (content === doc.text) {
    doc.base = content;
    doc.newer = null;
  } else {
    doc.newer = content === doc.base ? null : content;
  }
}

// "Reload": the file's text replaces the person's.
export function takeNewer(doc: DiskText): void {
  if (doc.newer !== null) showFresh(doc, doc.newer);
}

// "Keep mine": the person's text stays and stays unsaved; the file's text is taken as seen, so
// the same file text does not ask again.
export function keepMine(doc: DiskText): void {
  if (doc.newer === null) return;
  doc.base = doc.newer;
  doc.newer = null;
}

// `content` was written to the file; edits made while the write was under way stay edits.
export function wrote(doc: DiskText, content: string): void {
  doc.base = content;
  doc.newer = null;
}
