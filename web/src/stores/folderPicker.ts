import { create } from "zustand";
import { api } from "../lib/api";
import type { DirNode } from "./folders";

// The in-browser folder picker: walks the server machine's folders one directory per click.
interface FolderPickerState {
  open: boolean;
  route: string;
  trees: DirNode[];
  onSubmit: ((path: string) => void) | null;
  onCancel: ((reason: string) => void) | null;
}

const initial = { open: false, route: "/", trees: [] as DirNode[], onSubmit: null, onCancel: null };

export const useFolderPicker = create<FolderPickerState>(() => ({ ...initial }));

export const FolderPickerStore = {
  get: useFolderPicker.getState,
  async load(path?: string) {
    const trees = await api.post<DirNode[]>("/api/utils/dir_children", { path: path ?? null });
    useFolderPicker.setState({ trees: Array.isArray(trees) ? trees : [], route: path || "/" });
  },
  pick(onSubmit: (path: string) => void, onCancel: (reason: string) => void) {
    // A picker left open by an earlier caller is cancelled so its promise settles.
    useFolderPicker.getState().onCancel?.("cancel");
    useFolderPicker.setState({ open: true, onSubmit, onCancel });
  },
  close() {
    const { onCancel } = useFolderPicker.getState();
    useFolderPicker.setState({ open: false, onSubmit: null, onCancel: null });
    onCancel?.("cancel");
  },
  submit() {
    const { route, onSubmit, onCancel } = useFolderPicker.getState();
    useFolderPicker.setState({ open: false, onSubmit: null, onCancel: null });
    if (!route || route === "/") onCancel?.("cancel");
    else onSubmit?.(route);
  },
};

/** The path bar's segments: each with the ancestor directory it loads (leading "/" kept, "/" at the end). */
export function routeSegments(route: string): Array<{ name: string; path: string }> {
  const lead = route.startsWith("/") ? "/" : "";
  const parts = route.split("/").filter((p) => p !== "");
  return parts.map((name, i) => ({ name, path: `${lead}${parts.slice(0, i + 1).join("/")}/` }));
}
