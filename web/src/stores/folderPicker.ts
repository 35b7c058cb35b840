import { create } from "zustand";
import { api } from "../lib/api";
import type { DirNode } from "./folders";

// The in-browser folder picker: walks the server machine's folders one directory per click.
interface FolderPickerState {
  open: boolean;
  route: string;
  // The server user's home folder, where the picker starts; null until known (then "/").
  home: string | null;
  trees: DirNode[];
  onSubmit: ((path: string) => void) | null;
  onCancel: ((reason: string) => void) | null;
}

const initial = { open: false, route: "/", home: null, trees: [] as DirNode[], onSubmit: null, onCancel: null };

// Folder names in natural order ("2" before "10"), case aside.
const NATURAL = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

/** The listed entries in the order a person looks for them: natural order by name, hidden
 * folders (a leading ".") after the others. */
export function sortEntries(nodes: DirNode[]): DirNode[] {
  const hidden = (n: DirNode) => (n.name.startsWith(".") ? 1 : 0);
  return [...nodes].sort((a, b) => hidden(a) - hidden(b) || NATURAL.compare(a.name, b.name) || NATURAL.compare(a.path, b.path));
}

export const useFolderPicker = create<FolderPickerState>(() => ({ ...initial }));

export const FolderPickerStore = {
  get: useFolderPicker.getState,
  /** Lists `path`; without one, the start: the home folder when known, else the root. */
  async load(path?: string) {
    const target = path ?? useFolderPicker.getState().home ?? undefined;
    const trees = await api.post<DirNode[]>("/api/utils/dir_children", { path: target ?? null });
    useFolderPicker.setState({ trees: sortEntries(Array.isArray(trees) ? trees : []), route: target || "/" });
  },
  /** Learns the home folder, then lists it. */
  async start() {
    const answer = await api.get<{ path?: string | null }>("/api/utils/home_dir").catch(() => null);
    if (typeof answer?.path === "string" && answer.path !== "") useFolderPicker.setState({ home: answer.path });
    await FolderPickerStore.load();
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
