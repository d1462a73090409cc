// Cover addresses come from adapter packages and the agent, so only a plain public HTTPS address
// is ever loaded: no credentials, no explicit port, no local or numeric host.
const MAX_COVER_URL_LENGTH = 2048;
const REFUSED_CHARACTERS = /[\s\\#\p{Cc}]/u;
const LOCAL_SUFFIXES = [".localhost", ".local", ".internal"];

export function coverImageUrl(value: unknown): string | null {
  if (typeof value !== "string" || !value.startsWith("https://") || value.length > MAX_COVER_URL_LENGTH) return null;
  if (REFUSED_CHARACTERS.test(value)) return null;
  // The parser drops a default port, so the written authority is checked for one itself.
  const authority = value.slice("https://".length).split(/[/?]/)[0];
  if (authority.includes(":") || authority.includes("@")) return null;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.username || url.password || url.port) return null;
  const host = url.hostname.endsWith(".") ? url.hostname.slice(0, -1) : url.hostname;
  if (!host.includes(".") || /^[\d.]+$/.test(host)) return null;
  if (LOCAL_SUFFIXES.some((suffix) => host.endsWith(suffix))) return null;
  return value;
}
