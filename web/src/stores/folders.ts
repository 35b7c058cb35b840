import { create } from "zustand";
import { api } from "../lib/api";
import { registerFolderTreeEmpty } from "./refresh";

export interface DirNode {
  id: number | string;
  level?: number;
  path: string;
  name: string;
  label?: string;
  children?: DirNode[];
}

export interface FolderRow {
  id: number;
  name: string;
  path: string;
  type?: number;
  images?: number;
}

interface FolderState {
  items: FolderRow[];
  trees: DirNode[];
  total: number;
}

// The library folders as the sidebar lists them; the folders view adds its own operations.
export const useFolders = create<FolderState>(() => ({ items: [], trees: [], total: 0 }));

registerFolderTreeEmpty(() => useFolders.getState().trees.length === 0);

function lastSegment(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? path;
}

export const FolderStore = {
  async load(force = false) {
    const rows = await api.get<FolderRow[]>("/api/folders");
    if (!Array.isArray(rows)) return;
    const trees = await api.post<DirNode[]>("/api/utils/dir_trees", { path: rows.map((r) => r.path), force });
    const list = Array.isArray(trees) ? trees : [];
    useFolders.setState({
      items: rows,
      trees: list.map((root, index) => ({ ...root, id: rows.find((r) => r.path === root.path)?.id ?? index })),
    });
  },
  async count() {
    const total = await api.get<number>("/api/folders/count");
    useFolders.setState({ total: typeof total === "number" ? total : 0 });
  },
  async create(path: string) {
    const answer = await api.post("/api/folders", { name: lastSegment(path), path });
    await FolderStore.load().catch(() => undefined);
    return answer;
  },
  async remove_by_path(path: string) {
    const answer = await api.delete("/api/folders/operation", { params: { path } });
    await FolderStore.load(true).catch(() => undefined);
    return answer;
  },
};
