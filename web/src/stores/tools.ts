import { create } from "zustand";
import { api } from "../lib/api";
import type { DirNode, FolderRow } from "./folders";
import { ALL_FOLDERS } from "./folders";

export interface FolderPickerState {
  open: boolean;
  path: string;
  node: DirNode | null;
  trees: DirNode[];
  items: FolderRow[];
}

// The library folder picker's state, shared by the file-edit flow and the folder search.
export const useTools = create<{ folderPicker: FolderPickerState }>(() => ({ folderPicker: { open: false, path: "", node: null, trees: [], items: [] } }));

export const ToolsStore = {
  async loadFolderDirTree(filter_files = false, force = false) {
    const items = await api.get<FolderRow[]>("/api/folders", { params: ALL_FOLDERS });
    if (!Array.isArray(items)) return;
    const trees = await api.post<DirNode[]>("/api/utils/dir_trees", { path: items.map((r) => r.path), filter_files, force });
    const roots = (Array.isArray(trees) ? trees : []).map((root, index) => ({ ...root, id: items.find((r) => r.path === root.path)?.id ?? index }));
    ToolsStore.updateFolderPicker({ trees: roots, items });
  },
  updateFolderPicker(fields: Partial<FolderPickerState>) {
    useTools.setState((s) => ({ folderPicker: { ...s.folderPicker, ...fields } }));
  },
};
