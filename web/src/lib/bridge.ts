// The desktop actions: in the desktop window through the server's bridge routes or the shell,
// in a browser through the fallbacks each call names. Every call fails with a plain message that
// callers show through `Notices.unwrap` or ignore; none throws past them.
import { api } from "./api";
import { t } from "../i18n";
import { DESKTOP, invoke, isDesktop } from "./desktop";
import { Notices } from "./notices";
import type { ShellUpdate } from "../stores/app";
import { FolderPickerStore } from "../stores/folderPicker";

export interface DialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: Array<{ name: string; extensions: string[] }>;
}

export interface Opener {
  cmd: string;
  args?: string[];
}

const IMAGE_EXTENSIONS = ["jpg", "png", "jpeg", "webp"];

/** Opens a file or address. The server decides what runs: the page only names the opener entry. */
export async function open(uri: string, location = false, cli?: Opener): Promise<unknown> {
  if (!isDesktop()) {
    window.open(uri, "_blank", "noopener,noreferrer");
    return null;
  }
  return api.post("/api/app/tauri/open", { uri, location, cli: cli ?? null });
}

export const exit = () => api.post("/api/app/tauri/exit");
export const copy = (content: string, image = false) => api.post("/api/app/tauri/copy", { content, image });
export const openDataDir = () => api.post("/api/app/tauri/open_data_dir");

export async function openLogFile(openDir: boolean): Promise<string | undefined> {
  const answer = await api.post<{ file?: string }>("/api/app/tauri/open_log_file", { open_dir: openDir });
  return answer?.file;
}

export async function firstDir(paths: string[]): Promise<string | undefined> {
  const answer = await api.post<{ path?: string }>("/api/app/tauri/first_dir", { paths });
  return answer?.path;
}

/** The shell's file dialog; a browser has none. */
export async function fileDialog(options: DialogOptions): Promise<string | string[] | null> {
  if (!DESKTOP) throw new Error(t("bridge_no_file_dialog"));
  return invoke<string | string[] | null>("plugin:dialog|open", options);
}

/** A directory: the shell's dialog, or the in-page picker over the server's folders. */
export async function chooseDirectory(options: DialogOptions = {}): Promise<string> {
  if (DESKTOP) {
    const picked = await invoke<string | null>("plugin:dialog|open", { ...options, directory: true, multiple: false });
    if (typeof picked !== "string" || picked === "") throw new Error("cancel");
    return picked;
  }
  return new Promise<string>((resolve, reject) => FolderPickerStore.pick(resolve, (reason) => reject(new Error(reason))));
}

/** The same as `chooseDirectory`, with a cancelled choice as null. */
export async function chooseDirectoryOrNull(options: DialogOptions = {}): Promise<string | null> {
  try {
    return await chooseDirectory(options);
  } catch {
    return null;
  }
}

export async function restart() {
  if (DESKTOP) await invoke("plugin:process|restart");
}

export async function checkUpdate(): Promise<ShellUpdate | null> {
  if (!DESKTOP) throw new Error(t("bridge_no_update"));
  return invoke<ShellUpdate | null>("plugin:updater|check");
}

/** Asks for one image file in the page and puts it into a form under "file". */
export function pickImageForm(): Promise<FormData> {
  return new Promise((resolve, reject) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = "image/*";
    input.style.display = "none";
    let settled = false;
    const done = (fn: () => void) => {
      if (settled) return;
      settled = true;
      input.remove();
      fn();
    };
    input.addEventListener("change", () => {
      const file = input.files?.[0];
      if (!file) return done(() => reject(new Error(t("bridge_no_file_chosen"))));
      if (!file.type.startsWith("image/")) return done(() => reject(new Error(t("bridge_not_a_picture"))));
      const form = new FormData();
      form.append("file", file);
      done(() => resolve(form));
    });
    input.addEventListener("cancel", () => done(() => reject(new Error(t("bridge_choice_cancelled")))));
    document.body.appendChild(input);
    input.click();
  });
}

async function pickImagePath(filterName: string): Promise<string> {
  const picked = await fileDialog({ multiple: false, directory: false, filters: [{ name: filterName, extensions: IMAGE_EXTENSIONS }] });
  const path = Array.isArray(picked) ? picked[0] : picked;
  if (!path) throw new Error(t("bridge_no_picture_chosen"));
  return path;
}

/** The faces found in an image the user picks. */
export async function facesOfChosenImage<T = unknown>(filterName: string): Promise<T> {
  if (DESKTOP) {
    const image = await pickImagePath(filterName);
    const answer = await Notices.unwrap(api.post<{ data: T }>("/api/app/tauri/get_face", { image }), { loading: true, allows: ["error"] });
    return answer.data;
  }
  const form = await pickImageForm();
  const answer = await api.post<{ data: T }>("/api/app/tauri/file_features", form, { params: { face: true } });
  return answer.data;
}

/** The feature vector of an image the user picks, with a path or picture to show for it. */
export async function featuresOfChosenImage(filterName: string): Promise<{ data: number[]; path: string }> {
  if (DESKTOP) {
    const image = await pickImagePath(filterName);
    const answer = await Notices.unwrap(api.post<{ data: number[] }>("/api/app/tauri/get_features", { image }), { loading: true, allows: ["error"] });
    return { data: answer.data, path: image };
  }
  const form = await pickImageForm();
  const answer = await api.post<{ data: number[]; base64: string }>("/api/app/tauri/file_features", form);
  return { data: answer.data, path: answer.base64 };
}

export async function featuresOfPath(image: string): Promise<number[]> {
  const answer = await api.post<{ data: number[] }>("/api/app/tauri/get_features", { image });
  return answer?.data ?? [];
}

export function host(): Promise<string> {
  return DESKTOP ? invoke<string>("host") : Promise.resolve(window.location.host);
}
