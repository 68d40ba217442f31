// The access token of `pennowl serve` travels once in the page's address.

// The token in a page address, and the address without it (path, other parameters and fragment
// kept); `found` says whether the address named a token at all. An empty token counts as none.
export function splitToken(address: string): {
  token: string | null;
  found: boolean;
  rest: string;
} {
  const url = new URL(address);
  const found = url.searchParams.has("token");
  const token = url.searchParams.get("token");
  url.searchParams.delete("token");
  return { token: token || null, found, rest: `${url.pathname}${url.search}${url.hash}` };
}
