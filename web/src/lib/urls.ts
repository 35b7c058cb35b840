import { api } from "./api";
import { useAuth } from "../stores/auth";

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
}

// The desktop window's key: its images and links reach the server marked as coming from another
// site, and the server lets them through only with this key (or the login token) in the query.
let windowKey = "";

/** Sets the desktop window's key, asked of the shell once the server is found. */
export function setWindowKey(key: string) {
  windowKey = key;
}

/** The token for file URLs: needed only when the page and the server are on different hosts. */
function tokenParam(): string | null {
  if (hostOf(api.baseURL) === window.location.host) return null;
  const token = useAuth.getState().token;
  if (token) return token;
  const header = api.headers["Authorization"] ?? "";
  const blank = header.indexOf(" ");
  const bearer = blank >= 0 ? header.slice(blank + 1) : "";
  return bearer || windowKey;
}

/** The leading query of a thumbnail address: `raw` when asked, `size` unless 0, and a fresh
 * `rnd` when a refresh is asked. */
export function thumbnailQuery(raw: boolean, size: number, refresh: boolean): URLSearchParams {
  const query = new URLSearchParams();
  if (raw) query.append("raw", "true");
  if (size !== 0) query.append("size", String(size));
  if (refresh) {
    query.append("refresh", "true");
    query.append("rnd", String(Date.now()));
  }
  return query;
}

export function thumbnailUrl(path: string, raw = false, size = 144, refresh = false, tag?: string): string | undefined {
  if (path.startsWith("data:image")) return path;
  if (!path) return undefined;
  const query = thumbnailQuery(raw, size, refresh);
  const token = tokenParam();
  if (token !== null) query.append("authorization", token);
  query.append("path", path);
  let url = `${api.baseURL}/api/utils/file/thumbnail?${query.toString()}`;
  if (tag) url += `&t=${encodeURIComponent(tag)}`;
  return url;
}

export function fileUrl(path: string): string {
  const query = new URLSearchParams();
  const token = tokenParam();
  if (token !== null) query.append("authorization", token);
  query.append("path", path);
  return `${api.baseURL}/api/utils/file/read?${query.toString()}`;
}

export async function fileText(path: string): Promise<{ text: string; url: string }> {
  const url = fileUrl(path);
  const response = await fetch(url, { headers: { Authorization: api.headers["Authorization"] ?? "" } });
  if (!response.ok) throw new Error(`Request failed with status code ${response.status}`);
  return { text: await response.text(), url };
}
