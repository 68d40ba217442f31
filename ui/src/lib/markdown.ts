// Replies are Markdown. The text is only ever parsed into tokens here and drawn as elements and
// text nodes by the Markdown components, never handed to the browser as markup: raw HTML in a
// reply is shown as the text it is, and only web and mail addresses become links.

import { Lexer, type Token, type Tokens } from "marked";

export type { Token, Tokens };

const OPTIONS = { gfm: true, breaks: true } as const;

export function markdownTokens(text: string): Token[] {
  return Lexer.lex(text, OPTIONS);
}

const LINK_PROTOCOLS = new Set(["http:", "https:", "mailto:"]);

// The address a link may open in the system browser, or null for any other kind (script,
// data, file and relative addresses are shown as text only).
export function safeHref(href: string): string | null {
  let url: URL;
  try {
    url = new URL(href.trim());
  } catch {
    return null;
  }
  return LINK_PROTOCOLS.has(url.protocol) ? url.href : null;
}

const NAMED_ENTITIES: Record<string, string> = {
  amp: "&",
  lt: "<",
  gt: ">",
  quot: '"',
  apos: "'",
  nbsp: "\u00a0",
};

function fromCodePoint(code: number, fallback: string): string {
  return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff)
    ? String.fromCodePoint(code)
    : fallback;
}

// The parser leaves character references in text as written; the common ones are shown as
// the characters they stand for (as text, so "&lt;b&gt;" reads "<b>" and stays text).
export function decodeEntities(text: string): string {
  if (!text.includes("&")) return text;
  return text.replace(/&(#x[0-9a-f]{1,6}|#[0-9]{1,7}|[a-z]+);/gi, (whole, body: string) => {
    if (body[0] !== "#") {
      const key = body.toLowerCase();
      return Object.hasOwn(NAMED_ENTITIES, key) ? NAMED_ENTITIES[key] : whole;
    }
    const hex = body[1] === "x" || body[1] === "X";
    return fromCodePoint(parseInt(body.slice(hex ? 2 : 1), hex ? 16 : 10), whole);
  });
}

// The plain text of inline tokens, for comparing a link's words with its address.
export function plainText(tokens: readonly Token[] | undefined): string {
  return (tokens ?? []).map((token) => ("text" in token ? String(token.text) : "")).join("");
}
