import { create } from "zustand";
import { api } from "../lib/api";
import { thumbnailUrl } from "../lib/urls";
import type { Photo } from "./imageAction";
import type { Place } from "./places";
import { registerRefresher } from "./refresh";

export type DuplicateType = "eq" | "similar";
export interface PageFilter {
  page: number;
  limit: number;
  name: string;
}
const FILTER: PageFilter = { page: 0, limit: 500, name: "" };

interface DuplicatesState {
  type: DuplicateType;
  items: Photo[];
  dirs: Place[];
  dir: Place | null;
  images: Photo[];
  filter: PageFilter;
  dir_filter: PageFilter;
  /** Every live copy of a content, by its hash, as far as asked for. */
  copies: Record<string, Photo[]>;
}

export const useDuplicates = create<DuplicatesState>(() => ({ type: "eq", items: [], dirs: [], dir: null, images: [], filter: { ...FILTER }, dir_filter: { ...FILTER }, copies: {} }));
const set = useDuplicates.setState;
const get = useDuplicates.getState;

const thumbs = (rows: Photo[]) => rows.map((p) => ({ ...p, thumbnail: thumbnailUrl(p.path) }));

/** The page slice of `rows`, narrowed to names that contain the filter's name. */
export function pageSlice<T extends { name?: string }>(rows: T[], filter: PageFilter): T[] {
  const named = filter.name ? rows.filter((r) => (r.name ?? "").includes(filter.name)) : rows;
  return named.slice(filter.page * filter.limit, filter.page * filter.limit + filter.limit);
}

export const DuplicatesStore = {
  get,
  async load(type?: DuplicateType) {
    if (type !== undefined && type === get().type) return;
    const next = type ?? get().type;
    if (next === "eq") {
      // One row per group of identical files, with the number of copies in `faces`: the
      // singular route answers so; the plural one lists every copy.
      const rows = await api.get<Photo[]>("/api/images/items/duplicate");
      set({ type: next, items: Array.isArray(rows) ? thumbs(rows) : [], filter: { ...FILTER }, dir_filter: { ...FILTER }, copies: {} });
    } else {
      const rows = await api.get<Place[]>("/api/virtual_directories", { params: { type: "same", order_by: "files", limit: -1, by_hash: true } });
      const dirs = (Array.isArray(rows) ? rows : []).map((d) => ({ ...d, thumbnail: d.cover ? thumbnailUrl(d.cover) : undefined }));
      set({ type: next, dirs, filter: { ...FILTER }, dir_filter: { ...FILTER } });
    }
  },
  async read_dir(group: Place, force = false) {
    if (!force && get().dir?.id === group.id) return;
    const rows = await api.get<Photo[]>(`/api/images/items/dir/${group.id}`, { params: { by_hash: true } });
    set({ images: Array.isArray(rows) ? thumbs(rows) : [], dir: group });
  },
  /** The copies of one content, so that the user can compare them and choose which to keep. */
  async load_copies(hash: string) {
    const rows = await api.get<Photo[]>("/api/images", { params: { hash, deleted: false, limit: -1, order_by: "asc:path" } });
    set((s) => ({ copies: { ...s.copies, [hash]: Array.isArray(rows) ? thumbs(rows) : [] } }));
  },
  unselect: () => set({ dir: null, images: [], filter: { ...FILTER } }),
  updateFilter: (fields: Partial<PageFilter>) => set((s) => ({ filter: { ...s.filter, ...fields } })),
  updateDirFilter: (fields: Partial<PageFilter>) => set((s) => ({ dir_filter: { ...s.dir_filter, ...fields } })),
  refresh(clear: boolean) {
    if (clear) set({ items: [], dirs: [], dir: null, images: [], filter: { ...FILTER }, dir_filter: { ...FILTER }, copies: {} });
    else void DuplicatesStore.load().catch(() => undefined);
  },
};

registerRefresher("duplicate", DuplicatesStore.refresh);
