// Planning helpers of the two-phase file edits: templates, search and replace on file names,
// and the natural order of the preview table.
import { api } from "./api";

export interface EditTask {
  type: "none" | "rename" | "remove" | "copy";
  from: string;
  to: string;
  overwrite: boolean;
}

export interface Replacer {
  find: string;
  replace: string;
  ignore_case: boolean;
  match_all: boolean;
  is_regex: boolean;
}

/** Appends a placeholder; the extension joins a non-blank template with a dot. */
export function appendPlaceholder(template: string, token: string): string {
  if (token === "{ext}" && template.trim() !== "") return `${template}.{ext}`;
  return template + token;
}

/** Drops everything from the last "{" on; nothing without one. */
export function dropLastPlaceholder(template: string): string {
  const at = template.lastIndexOf("{");
  return at < 0 ? template : template.slice(0, at);
}

/** A rename template keeps the extension: ".{ext}" is added unless it names one or ends in {filename}. */
export function renameFormat(format: string): string {
  if (/\.[^.]+/.test(format) || format.endsWith("{filename}")) return format;
  return `${format}.{ext}`;
}

function stemOf(text: string, replacer: Replacer): string {
  const { find, replace, ignore_case, match_all, is_regex } = replacer;
  if (find === "") return text;
  if (is_regex) {
    try {
      return text.replace(new RegExp(find, ignore_case ? "gi" : "g"), replace);
    } catch {
      return text;
    }
  }
  const quoted = find.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const flags = (match_all ? "g" : "") + (ignore_case ? "i" : "");
  // A function keeps "$" in the replacement literal outside regex mode.
  return text.replace(new RegExp(quoted, flags), () => replace);
}

/** The search-and-replace preview: the file name's stem changes, folder and extension stay. */
export function replaceInNames(tasks: EditTask[], replacer: Replacer): EditTask[] {
  return tasks.map((task) => {
    const slash = task.from.lastIndexOf("/");
    const dir = task.from.slice(0, slash + 1);
    const name = task.from.slice(slash + 1);
    const dot = name.lastIndexOf(".");
    const stem = dot < 0 ? name : name.slice(0, dot);
    const ext = dot < 0 ? null : name.slice(dot + 1);
    return { ...task, to: dir + stemOf(stem, replacer) + (ext === null ? "" : `.${ext}`) };
  });
}

const withoutExt = (path: string) => {
  const dot = path.lastIndexOf(".");
  return dot < 0 ? path : path.slice(0, dot);
};

/** Natural order of two paths: trailing numbers compare as numbers when the rest is equal. */
export function naturalCompare(a: string, b: string): number {
  const x = withoutExt(a).match(/^(.*?)(\d+)$/);
  const y = withoutExt(b).match(/^(.*?)(\d+)$/);
  if (x && y && x[1] === y[1]) {
    const diff = Number(x[2]) - Number(y[2]);
    if (diff !== 0) return diff;
  }
  return a.localeCompare(b);
}

export function sortTasks(tasks: EditTask[], by: "from" | "to", asc: boolean, natural = true): EditTask[] {
  const compare = natural ? naturalCompare : (a: string, b: string) => a.localeCompare(b);
  return [...tasks].sort((p, q) => (asc ? 1 : -1) * compare(p[by] ?? "", q[by] ?? ""));
}

/** The empty-field texts of a request: absent until a choice is made. */
export function emptyFieldTexts(choice: string | null, t: (key: string) => string): Record<string, string> {
  if (choice === null) return {};
  return {
    album: t("folder_page_unknown_album"),
    location: t("folder_page_unknown_location"),
    person: t("folder_page_unknown_person"),
    camera: t("folder_page_unknown_camera"),
    tag: t("folder_page_unknown_tag"),
    unknown: choice === "unknown" ? t("folder_page_unknown") : "",
  };
}

export const editRoutes = {
  folder: (query: object) => api.post<EditTask[]>("/api/utils/edit/folder", query),
  album: (query: object) => api.post<EditTask[]>("/api/utils/edit/album", query),
  filesRename: (query: object) => api.post<EditTask[]>("/api/utils/edit/files_rename", query),
  exec: (tasks: EditTask[]) => api.post("/api/utils/edit/exec", tasks),
};
