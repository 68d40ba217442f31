// Draws the tokens of a reply as elements and text nodes. Replies never change once shown, so
// they are built once, directly, without a component per token. Only the tags named here are
// ever created, attributes are set only to the checked values below, and every text of the
// reply goes into text nodes, so nothing in a reply can become markup.

import { copyText } from "./clipboard";
import {
  decodeEntities,
  markdownTokens,
  plainText,
  safeHref,
  type Token,
  type Tokens,
} from "./markdown";

const COPIED_MS = 1500;

function element<K extends keyof HTMLElementTagNameMap>(
  parent: Node,
  tag: K,
  className = "",
): HTMLElementTagNameMap[K] {
  const created = document.createElement(tag);
  if (className !== "") created.className = className;
  parent.appendChild(created);
  return created;
}

function text(parent: Node, value: string): void {
  parent.appendChild(document.createTextNode(value));
}

function codeBlock(parent: Node, code: string): void {
  const frame = element(parent, "div", "code");
  const copy = element(frame, "button", "copy");
  copy.type = "button";
  copy.textContent = "Copy";
  let timer: ReturnType<typeof setTimeout> | undefined;
  copy.addEventListener("click", async () => {
    copy.textContent = (await copyText(code)) ? "Copied" : "Copy failed";
    clearTimeout(timer);
    timer = setTimeout(() => (copy.textContent = "Copy"), COPIED_MS);
  });
  text(element(element(frame, "pre"), "code"), code);
}

function link(parent: Node, token: Tokens.Link | Tokens.Image): void {
  const href = safeHref(token.href);
  const target = href === null ? parent : element(parent, "a");
  if (target instanceof HTMLAnchorElement && href !== null) {
    target.href = href;
    target.target = "_blank";
    target.rel = "noopener noreferrer";
  }
  if (token.type === "image") text(target, `🖼 ${token.text}`);
  else inline(target, token.tokens);
  // The address is always shown, so a link never hides where it leads.
  if (plainText(token.tokens) !== token.href)
    text(element(parent, "span", "address"), ` (${token.href})`);
}

function inline(parent: Node, tokens: readonly Token[] | undefined): void {
  for (const token of tokens ?? []) {
    switch (token.type) {
      case "text":
        if ((token as Tokens.Text).tokens) inline(parent, (token as Tokens.Text).tokens);
        else text(parent, decodeEntities(token.text));
        break;
      case "escape":
        text(parent, token.text);
        break;
      case "strong":
      case "em":
      case "del":
        inline(element(parent, token.type), (token as Tokens.Strong).tokens);
        break;
      case "codespan":
        text(element(parent, "code"), token.text);
        break;
      case "br":
        element(parent, "br");
        break;
      case "link":
      case "image":
        link(parent, token as Tokens.Link | Tokens.Image);
        break;
      case "checkbox":
        text(parent, (token as Tokens.Checkbox).checked ? "☑ " : "☐ ");
        break;
      case "html":
        // Markup written in a reply is shown as the text it is.
        text(parent, token.text);
        break;
    }
  }
}

function list(parent: Node, token: Tokens.List): void {
  const listElement = element(parent, token.ordered ? "ol" : "ul");
  if (token.ordered && typeof token.start === "number" && token.start !== 1)
    (listElement as HTMLOListElement).start = token.start;
  for (const item of token.items) blocks(element(listElement, "li"), item.tokens);
}

function table(parent: Node, token: Tokens.Table): void {
  const grid = element(element(parent, "div", "table-scroll"), "table");
  const head = element(element(grid, "thead"), "tr");
  for (const cell of token.header) inline(element(head, "th"), cell.tokens);
  const body = element(grid, "tbody");
  for (const row of token.rows) {
    const line = element(body, "tr");
    for (const cell of row) inline(element(line, "td"), cell.tokens);
  }
}

function blocks(parent: Node, tokens: readonly Token[]): void {
  for (const token of tokens) {
    switch (token.type) {
      case "paragraph":
        inline(element(parent, "p"), (token as Tokens.Paragraph).tokens);
        break;
      case "text":
      case "checkbox":
        inline(parent, [token]);
        break;
      case "code":
        codeBlock(parent, token.text);
        break;
      case "heading":
        inline(element(parent, "p", "md-heading"), (token as Tokens.Heading).tokens);
        break;
      case "list":
        list(parent, token as Tokens.List);
        break;
      case "blockquote":
        blocks(element(parent, "blockquote"), (token as Tokens.Blockquote).tokens);
        break;
      case "table":
        table(parent, token as Tokens.Table);
        break;
      case "hr":
        element(parent, "hr");
        break;
      case "html":
        text(element(parent, "p", "raw"), token.text);
        break;
    }
  }
}

export function renderMarkdown(source: string): DocumentFragment {
  const fragment = document.createDocumentFragment();
  blocks(fragment, markdownTokens(source));
  return fragment;
}
