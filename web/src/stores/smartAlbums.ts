import { create } from "zustand";
import { api, type Params } from "../lib/api";
import { withThumbnails } from "./allPhotos";
import { withCovers, type Album, type PageFilter } from "./albums";
import type { Photo } from "./imageAction";

export type Tab = "similar" | "classification" | "group_by_image" | "group_by_semantics" | "group_by_ocr";
export const TABS: Tab[] = ["similar", "classification", "group_by_image", "group_by_semantics", "group_by_ocr"];
export const virtual_directory_type = { semantic: "semantic", zeroshot: "zeroshot", img_group: "img_group", ocr_group: "ocr_group" } as const;

/** The label type and the job family of each label tab. */
export const TAB_KIND: Record<Exclude<Tab, "similar">, { type: string; family: string }> = {
  classification: { type: "zeroshot", family: "zeroshot" },
  group_by_image: { type: "img_group", family: "by_image" },
  group_by_semantics: { type: "semantic", family: "by_semantics" },
  group_by_ocr: { type: "ocr_group", family: "by_ocr" },
};

export interface ImagesFilter extends PageFilter {
  path?: string;
}

export interface Classification {
  item: Album | null;
  items: Album[];
  images: Photo[];
  filter: Record<string, string | number | boolean | undefined>;
  items_filter: PageFilter;
  images_filter: ImagesFilter;
}

const classificationOf = (filter: Classification["filter"]): Classification => ({ item: null, items: [], images: [], filter, items_filter: {}, images_filter: {} });

/** Photos of an open label narrowed in the page: name, folder ("/**" below, "/" directly in). */
export function filterPhotos(photos: Photo[], filter: ImagesFilter): Photo[] {
  let out = filter.name ? photos.filter((p) => p.name.includes(filter.name!)) : photos;
  const path = filter.path;
  if (path) {
    if (path.endsWith("/**")) out = out.filter((p) => (p.folder ?? "").startsWith(path.slice(0, -3)));
    else if (path.endsWith("/")) out = out.filter((p) => p.folder === path.slice(0, -1));
    else out = out.filter((p) => p.folder === path);
  }
  return out;
}

/** The folder filter of a folder search: with sub-folders, "<path>/**". */
export function folderFilter(path: string, children: boolean): string {
  if (!children) return path;
  const slashed = path.replace(/\\/g, "/");
  return `${slashed.endsWith("/") ? slashed : `${slashed}/`}**`;
}

/** Batch names: split on commas, semicolons (both widths) and line breaks; blanks and repeats dropped. */
export function batchNames(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.trim().split(/[,;，；\r\n]+/)) {
    if (piece.trim() === "" || out.includes(piece)) continue;
    out.push(piece);
  }
  return out;
}

// A grouping job under way; the pages and the frame show it without blocking the page.
export const useClassifying = create<{ running: boolean }>(() => ({ running: false }));

interface SmartState {
  tab: Tab;
  items: Album[];
  item: Album | null;
  images: Photo[];
  filter: Record<string, string | number | boolean | undefined>;
  items_filter: PageFilter;
  images_filter: ImagesFilter;
  classification: Classification;
}

const CLASSIFICATION_FILTER = { type: "zeroshot", order_by: "files", limit: -1 };

export const useSmartAlbums = create<SmartState>(() => ({
  tab: "similar",
  items: [],
  item: null,
  images: [],
  filter: { type: "group", order_by: "files", limit: -1, group_size: 1 },
  items_filter: {},
  images_filter: {},
  classification: classificationOf({ ...CLASSIFICATION_FILTER }),
}));

const set = useSmartAlbums.setState;
const get = useSmartAlbums.getState;
const setClassification = (part: Partial<Classification>) => set((s) => ({ classification: { ...s.classification, ...part } }));
const labelPhotos = (rows: unknown) => withThumbnails(rows);

/** Reads the photos of a label: by path, with the rows of every copy of a picture. */
const readLabel = (id: number, query?: Params) => api.get(`/api/images/items/dir/${id}`, { params: { ...query, order_by: "path", by_hash: true } });

export const SmartAlbumStore = {
  get,
  async load(query: Record<string, string | number | boolean | undefined> = {}) {
    const filter = { ...get().filter, ...query };
    const rows = await api.get<Album[]>("/api/virtual_directories", { params: filter as Params });
    set({ filter, items: withCovers<Album>(rows) });
  },
  async try_load() {
    if (get().items.length === 0) await SmartAlbumStore.load();
  },
  async load_classification(query: Record<string, string | number | boolean | undefined> = {}) {
    const { tab, classification } = get();
    const filter = { ...classification.filter, ...query };
    if (!("type" in query) && tab !== "similar") filter.type = TAB_KIND[tab].type;
    const rows = await api.get<Album[]>("/api/virtual_directories", { params: filter as Params });
    setClassification({ filter, items: withCovers<Album>(rows) });
  },
  async create_classification(name: string, description?: string, names?: string[], type = "zeroshot") {
    const trimmed = name.trim();
    if (trimmed === "") return;
    const text = description?.trim();
    await api.post("/api/virtual_directories", { name: trimmed, parent_id: 0, type, description: text ? text : undefined, names });
    await SmartAlbumStore.load_classification();
  },
  async reloadTab() {
    if (get().tab === "similar") await SmartAlbumStore.load();
    else await SmartAlbumStore.load_classification();
  },
  async delete_album(id: number) {
    await api.delete(`/api/virtual_directories/${id}`);
    await SmartAlbumStore.reloadTab();
  },
  async update_album(id: number, record: Album) {
    const { thumbnail: _t, ...copy } = record;
    void _t;
    await api.put(`/api/virtual_directories/${id}`, { ...copy });
    await SmartAlbumStore.reloadTab();
  },
  async execute_classification(extra: Record<string, unknown> = {}) {
    const tab = get().tab;
    if (tab === "similar") return;
    await api.post(`/api/images/cluster/${TAB_KIND[tab].family}`, extra);
    await SmartAlbumStore.load_classification();
  },
  async remove_classification() {
    const tab = get().tab;
    if (tab === "similar") return;
    await api.delete(`/api/virtual_directories/remove/${TAB_KIND[tab].type}`);
    await SmartAlbumStore.load_classification();
  },
  async status_classification(): Promise<boolean> {
    const tab = get().tab;
    if (tab === "similar") return false;
    const answer = await api.get<{ running?: boolean }>(`/api/images/cluster/${TAB_KIND[tab].family}/status`);
    if (answer?.running) await SmartAlbumStore.load_classification();
    return !!answer?.running;
  },
  async read_dir(label: Album, force = false, query?: Params) {
    const { tab, item, classification } = get();
    const open = tab === "similar" ? item : classification.item;
    if (!force && open?.id === label.id) return;
    const images = labelPhotos(await readLabel(label.id, query));
    if (tab === "similar") set({ item: label, images });
    else setClassification({ item: label, images });
  },
  unselect_dir: () => set((s) => ({ item: null, images: [], classification: { ...s.classification, item: null, images: [] } })),
  filter_images(fields: ImagesFilter) {
    if (get().tab === "similar") set((s) => ({ images_filter: { ...s.images_filter, ...fields } }));
    else setClassification({ images_filter: { ...get().classification.images_filter, ...fields, page: fields.page } });
  },
  /** Replaces the label photos' filter (a cleared field goes away). */
  set_images_filter: (fields: ImagesFilter) => (get().tab === "similar" ? set({ images_filter: fields }) : setClassification({ images_filter: fields })),
  filter_items(fields: PageFilter) {
    if (get().tab === "similar") set((s) => ({ items_filter: { ...s.items_filter, ...fields } }));
    else setClassification({ items_filter: { ...get().classification.items_filter, ...fields } });
  },
  async select_tab(tab: Tab) {
    set({ tab });
    if (tab !== "similar") await SmartAlbumStore.load_classification({ type: TAB_KIND[tab].type });
  },
  duplicate_album: (id: number) => api.get(`/api/virtual_directories/duplicate/${id}`),
};

// The classification of one library folder: a root album named by the folder, labels below it.
interface FolderClassState {
  dir_id: number | null;
  dir_path: string | null;
  classification: Classification;
}

const FOLDER_FILTER = { deleted: false, type: "zeroshot_folder", order_by: "files", limit: -1 };

export const useFolderClassification = create<FolderClassState>(() => ({ dir_id: null, dir_path: null, classification: classificationOf({ ...FOLDER_FILTER }) }));
const fset = useFolderClassification.setState;
const fget = useFolderClassification.getState;
const setFolderClass = (part: Partial<Classification>) => fset((s) => ({ classification: { ...s.classification, ...part } }));

export const FolderClassStore = {
  get: fget,
  async init(path: string): Promise<number | null> {
    const rows = await api.get<Album[]>("/api/virtual_directories", { params: { name: path, eq: true, type: "zeroshot_folder" } });
    const dir_id = Array.isArray(rows) && rows.length > 0 ? rows[0].id : null;
    fset({ dir_id, dir_path: path, classification: classificationOf({ ...FOLDER_FILTER }) });
    return dir_id;
  },
  async load_classification(query: Record<string, string | number | boolean | undefined> = {}) {
    const { dir_id, classification } = fget();
    const parent = query.parent_id ?? dir_id;
    if (parent === null || parent === undefined) return;
    const filter = { ...classification.filter, ...query, parent_id: parent };
    const rows = await api.get<Album[]>("/api/virtual_directories", { params: filter as Params });
    setFolderClass({ filter, items: withCovers<Album>(rows) });
  },
  async create_before(): Promise<number> {
    const { dir_id, dir_path } = fget();
    if (dir_id !== null) return dir_id;
    if (!dir_path) throw new Error("dir_path is empty");
    const answer = await api.post<{ id: number }>("/api/virtual_directories/zeroshot_folder", { path: dir_path });
    fset({ dir_id: answer.id });
    return answer.id;
  },
  async create_classification(name: string, description?: string, names?: string[]) {
    const trimmed = name.trim();
    if (trimmed === "") return;
    const text = description?.trim();
    const root = await FolderClassStore.create_before();
    await api.post("/api/virtual_directories", { name: trimmed, parent_id: root, type: "zeroshot_folder", description: text ? text : undefined, names });
    await FolderClassStore.load_classification();
  },
  async execute_classification(extra: Record<string, unknown> = {}) {
    const { dir_path } = fget();
    if (!dir_path) return;
    await api.post("/api/images/cluster/zeroshot", { ...extra, folder: dir_path });
    await FolderClassStore.load_classification();
  },
  async remove_classification() {
    const { dir_id } = fget();
    if (dir_id !== null) {
      await api.delete(`/api/virtual_directories/${dir_id}`);
      fset({ dir_id: null });
    }
    setFolderClass({ items: [] });
    await FolderClassStore.load_classification();
  },
  async status_classification(): Promise<boolean> {
    const answer = await api.get<{ running?: boolean }>("/api/images/cluster/zeroshot/status");
    if (answer?.running) await FolderClassStore.load_classification();
    return !!answer?.running;
  },
  async read_dir(label: Album, force = false, query?: Params) {
    if (!force && fget().classification.item?.id === label.id) return;
    const rows = await api.get(`/api/images/items/dir/${label.id}`, { params: { ...query, order_by: "path" } });
    setFolderClass({ item: label, images: labelPhotos(rows) });
  },
  unselect_dir: () => setFolderClass({ item: null, images: [] }),
  filter_images: (fields: ImagesFilter) => setFolderClass({ images_filter: { ...fget().classification.images_filter, ...fields, page: fields.page } }),
  set_images_filter: (fields: ImagesFilter) => setFolderClass({ images_filter: fields }),
  filter_items: (fields: PageFilter) => setFolderClass({ items_filter: { ...fget().classification.items_filter, ...fields } }),
  duplicate_album: (id: number) => api.get(`/api/virtual_directories/duplicate/${id}`),
  async delete_album(id: number) {
    await api.delete(`/api/virtual_directories/${id}`);
    await FolderClassStore.load_classification();
  },
  async update_album(id: number, record: Album) {
    const { thumbnail: _t, ...copy } = record;
    void _t;
    await api.put(`/api/virtual_directories/${id}`, copy);
    await FolderClassStore.load_classification();
  },
  async create_by_images(ids: number[] | undefined, semantic: boolean): Promise<number> {
    if (!ids) throw new Error("dir_path is empty");
    const answer = await api.post<{ id: number }>("/api/virtual_directories/by_image_folder", { id: ids, is_semantic: semantic });
    return answer.id;
  },
  reset: () => fset({ dir_id: null, dir_path: null, classification: classificationOf({ ...FOLDER_FILTER }) }),
};

// The folders that have a classification.
interface FolderListState {
  items: Album[];
  items_total: number;
  filter: Record<string, string | number | boolean | undefined>;
}

export const useFolderList = create<FolderListState>(() => ({
  items: [],
  items_total: 0,
  filter: { eq: true, type: "zeroshot_folder", order_by: "asc:name", parent_id: 0, page: 0, limit: 500 },
}));

export const FolderListStore = {
  async load(query: Record<string, string | number | boolean | undefined> = {}) {
    const filter = { ...useFolderList.getState().filter, ...query };
    const rows = await api.get<Album[]>("/api/virtual_directories", { params: filter as Params });
    useFolderList.setState({ filter, items: withCovers<Album>(rows) });
  },
  async count(query: Record<string, string | number | boolean | undefined> = {}) {
    const filter = { ...useFolderList.getState().filter, ...query };
    const total = await api.get<number>("/api/virtual_directories/count", { params: filter as Params });
    useFolderList.setState({ filter, items_total: Number(total) || 0 });
  },
  async remove(id: number) {
    await api.delete(`/api/virtual_directories/${id}`);
    await FolderListStore.load();
    await FolderListStore.count();
  },
};
