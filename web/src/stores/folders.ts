import { create } from "zustand";
import { api, type Params } from "../lib/api";
import { thumbnailUrl } from "../lib/urls";
import type { Photo } from "./imageAction";
import { sortEntries } from "./folderPicker";
import { registerFolderTreeEmpty, registerRefresher } from "./refresh";

export interface DirNode {
  id: number | string;
  level?: number;
  path: string;
  name: string;
  label?: string;
  is_dir?: boolean;
  created_at?: string;
  children?: DirNode[];
}

export interface FolderRow {
  id: number;
  name: string;
  path: string;
  type?: number;
  images?: number;
  created_at?: string;
}

export type ImagesFilter = Params & { page: number; limit: number; order_by: string; path?: string; recursive?: boolean; name?: string; search?: string; rating?: number };

export interface FolderEditor {
  from: string;
  to: string;
  files: string[];
  tasks: unknown[];
  [field: string]: unknown;
}

interface FolderState {
  items: FolderRow[];
  trees: DirNode[];
  item: DirNode | null;
  images: Photo[];
  images_filter: ImagesFilter;
  images_total: number;
  total: number;
  editor: FolderEditor;
  // The folder list was read at least once (an empty `items` then means no folder yet).
  loaded: boolean;
}

const IMAGES_FILTER: ImagesFilter = { page: 0, limit: 500, order_by: "asc:path" };
const EDITOR: FolderEditor = { from: "", to: "", files: [], tasks: [] };

// The library folders: the sidebar's trees and the folders page's photos.
export const useFolders = create<FolderState>(() => ({
  items: [],
  trees: [],
  item: null,
  images: [],
  images_filter: { ...IMAGES_FILTER },
  images_total: 0,
  total: 0,
  editor: { ...EDITOR },
  loaded: false,
}));
const set = useFolders.setState;
const get = useFolders.getState;

registerFolderTreeEmpty(() => get().trees.length === 0);

function lastSegment(path: string): string {
  const parts = path.split(/[/\\]/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? path;
}

const withThumbs = (rows: unknown) => (Array.isArray(rows) ? (rows as Photo[]) : []).map((p) => ({ ...p, thumbnail: thumbnailUrl(p.path) }));

/** Every library folder: the list route pages by 20 unless asked for all. */
export const ALL_FOLDERS: Params = { limit: -1 };

export const FolderStore = {
  get,
  async load(force = false) {
    const rows = await api.get<FolderRow[]>("/api/folders", { params: ALL_FOLDERS });
    if (!Array.isArray(rows)) return;
    // The roots show at once; their sub-folders follow when the trees arrive.
    set({ loaded: true, items: rows, trees: rows.map((r) => ({ id: r.id, level: 0, path: r.path, name: r.name, is_dir: true, children: [] })) });
    const trees = await api.post<DirNode[]>("/api/utils/dir_trees", { path: rows.map((r) => r.path), force });
    if (!Array.isArray(trees)) return;
    // Each level in the order a person looks for a folder, as the picker lists them.
    const sorted = (nodes: DirNode[] = []): DirNode[] => sortEntries(nodes).map((node) => ({ ...node, children: sorted(node.children) }));
    set({ trees: trees.map((root, index) => ({ ...root, id: rows.find((r) => r.path === root.path)?.id ?? index, children: sorted(root.children) })) });
  },
  async count() {
    const total = await api.get<number>("/api/folders/count");
    set({ total: typeof total === "number" ? total : 0 });
  },
  async create(path: string) {
    const answer = await api.post("/api/folders", { name: lastSegment(path), path });
    await FolderStore.load().catch(() => undefined);
    return answer;
  },
  async read_dir(node: DirNode, force = false, extra: Params = {}) {
    if (!force && get().item?.path === node.path) return;
    const query = { ...get().images_filter, ...extra, path: node.path } as ImagesFilter;
    if (query.search) {
      const rows = await api.get<Photo[]>("/api/images/items/search/content", { params: { ...query, threshold: 0.05, max_neighbors: 100 } });
      const images = withThumbs(rows);
      set({ images, images_filter: query, images_total: images.length });
      return;
    }
    const rows = await api.get<Photo[]>("/api/images", { params: { deleted: false, ...query } });
    set({ item: node, images: withThumbs(rows), images_filter: query });
  },
  async read_dir_count(extra: Params = {}) {
    const total = await api.get<number>("/api/images/count", { params: { deleted: false, ...get().images_filter, ...extra } });
    if (typeof total === "number") set({ images_total: total });
  },
  /** The sidebar's open: the folder's first page and its count. */
  open(node: DirNode) {
    void FolderStore.read_dir(node, false, { page: 0 }).catch(() => undefined);
    void FolderStore.read_dir_count({ path: node.path }).catch(() => undefined);
  },
  reload_dir() {
    const item = get().item;
    return item ? FolderStore.read_dir(item, true, get().images_filter) : Promise.resolve();
  },
  filter_images: (filter?: Partial<ImagesFilter>) => set({ images_filter: { ...(filter ?? {}) } as ImagesFilter }),
  refresh(clear: boolean) {
    if (clear) set({ images: [], item: null, items: [], trees: [], images_filter: { ...IMAGES_FILTER }, total: 0 });
  },
  async rename(path: string, name: string) {
    const answer = await api.post("/api/folders/rename", { file: path, target_name: name });
    await FolderStore.load().catch(() => undefined);
    return answer;
  },
  async remove_by_path(path: string) {
    const answer = await api.delete("/api/folders/operation", { params: { path } });
    await FolderStore.load(true).catch(() => undefined);
    return answer;
  },
  getTasks: (query: Params) => api.post<unknown[]>("/api/utils/edit/folder", query),
  getRenameTasks: (query: Params) => api.post<unknown[]>("/api/utils/edit/files_rename", query),
  async execTasks(tasks: unknown[]) {
    const answer = await api.post("/api/utils/edit/exec", tasks);
    await FolderStore.load(true).catch(() => undefined);
    return answer;
  },
  async updateEditor(args: Params & { from?: string; to?: string; ops?: string }) {
    if (args.ops === "rename") {
      set({ editor: { ...get().editor, from: args.from ?? "", to: args.to ?? "", files: get().images.map((p) => p.path) } });
      return;
    }
    // Without a template there is no layout to plan: the dialog opens empty and asks for one.
    const planned = args.ops === "remove" || String(args.format ?? "").trim() !== "";
    const tasks = planned ? await FolderStore.getTasks(args) : [];
    set({ editor: { ...get().editor, from: args.from ?? "", to: args.to ?? "", tasks: Array.isArray(tasks) ? tasks : [] } });
  },
  closeEditor: () => set({ editor: { ...get().editor, from: "", to: "", files: [] } }),
};

registerRefresher("folder", FolderStore.refresh);
