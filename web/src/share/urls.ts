// Addresses of the share page: everything goes to the public routes of the server the page came
// from. File and thumbnail reads name the album and its password, because the server hands out
// only members of a shared album to a caller who knows its password; a photo is named by its
// image id, never by a path of the server's disk.
import { thumbnailQuery } from "../lib/urls";

export interface AlbumAccess {
  key?: string;
  password?: string;
}

/** The page's address without "/share.html" and what follows it. */
export function pageBase(href = window.location.href): string {
  const at = href.indexOf("/share.html");
  if (at >= 0) return href.slice(0, at);
  return new URL(href).origin;
}

function withAccess(query: URLSearchParams, access: AlbumAccess) {
  if (access.key) query.append("key", access.key);
  if (access.password) query.append("password", access.password);
}

/** The picture of the album's image `id`. */
export function shareThumbnailUrl(id: number | undefined | null, access: AlbumAccess, raw = false, size = 144, refresh = false): string | undefined {
  if (id === undefined || id === null) return undefined;
  const query = thumbnailQuery(raw, size, refresh);
  query.append("id", String(id));
  withAccess(query, access);
  return `${pageBase()}/endpoint/utils/file/thumbnail?${query.toString()}`;
}

/** The export archive the server named. */
export function shareArchiveUrl(name: string, access: AlbumAccess): string {
  const query = new URLSearchParams();
  query.append("path", name);
  withAccess(query, access);
  return `${pageBase()}/endpoint/utils/file?${query.toString()}`;
}

/** A date or time text as "yyyy-MM-dd" in local time; a text that is no date stays as it is. */
export function dayOf(value: unknown): string | undefined {
  if (value === undefined || value === null || value === "") return undefined;
  const text = String(value);
  let date = new Date(text);
  // Camera times write the date with colons: "2024:01:31 10:00:00".
  if (Number.isNaN(date.getTime())) date = new Date(text.replace(/^(\d{4}):(\d{2}):(\d{2})/, "$1-$2-$3"));
  if (Number.isNaN(date.getTime())) return text;
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** Starts a download of `url` under `name`. */
export function download(url: string, name: string) {
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.rel = "noopener";
  document.body.appendChild(link);
  link.click();
  link.remove();
}

/** The file name of a download: runs of white space become "_". */
export const downloadName = (name: string, extension: string) => `${name.replace(/\s+/g, "_")}${extension}`;
