import { create } from "zustand";
import { api } from "../lib/api";

export type SelectType = "" | "ctrl" | "alt" | "shift";

export interface SelectedItem {
  path: string;
  size: number;
  width: number;
  height: number;
}

/** An image row as the list routes answer it, with the thumbnail address the page adds. */
export interface Photo {
  id: number;
  name: string;
  path: string;
  folder: string;
  width?: number | null;
  height?: number | null;
  size: number;
  date_time?: string | null;
  file_hash: string;
  rgba_hash?: string | null;
  quality?: number | null;
  faces?: number | null;
  latitude?: number | null;
  longitude?: number | null;
  exif?: Record<string, unknown> | null;
  ocr?: string | null;
  tags?: string | null;
  thumbnail_url?: string;
  thumbnail?: string;
}

export interface Previewer {
  index: number;
  display: boolean;
  info: boolean;
  meta: boolean;
  exif: boolean;
  compare: boolean;
}

// The photo grid's selection and the dialogs it opens. `selected` holds the selected tile
// indices in selection order, `lastIndex` the one clicked last; `multiPage` and `ids` are the
// cross-page selection.
interface ImageActionState {
  type: SelectType;
  selected: number[];
  lastIndex: number | null;
  last: SelectedItem | null;
  multiPage: boolean;
  ids: number[];
  items: Photo[];
  previewer: Previewer;
  utils: { compared: boolean; puzzle: boolean };
  rename: { open: boolean };
}

const PREVIEWER: Previewer = { index: 0, display: false, info: false, meta: false, exif: false, compare: false };

export const useImageAction = create<ImageActionState>(() => ({
  type: "",
  selected: [],
  lastIndex: null,
  last: null,
  multiPage: false,
  ids: [],
  items: [],
  previewer: { ...PREVIEWER },
  utils: { compared: false, puzzle: false },
  rename: { open: false },
}));

const set = useImageAction.setState;
const get = useImageAction.getState;

/** The next selection after a click on `index` under the mode held. */
export function nextSelection(items: number[], index: number, mode: SelectType): number[] {
  if (mode === "ctrl" || mode === "alt") return [...items.filter((i) => i !== index), index];
  if (mode === "shift") {
    if (items.length === 0) return [index];
    const anchor = items[0];
    const range: number[] = [];
    for (let i = Math.min(index, anchor); i <= Math.max(index, anchor); i++) if (i !== anchor) range.push(i);
    return [anchor, ...range];
  }
  return [index];
}

export const ImageActionStore = {
  get,
  setType: (type: SelectType) => set({ type }),
  updateType: (type: SelectType) => set({ type }),

  select_index(index: number) {
    const { type, selected, multiPage } = get();
    set({ lastIndex: index, selected: nextSelection(selected, index, multiPage ? "" : type) });
  },
  selects: (items: Photo[]) => set({ items }),
  unselect: () => set({ selected: [], lastIndex: null, items: [], last: null }),
  setLast: (last: SelectedItem | null) => set({ last }),

  selectAll(photos: Photo[], unselect = false, current?: Photo) {
    const { multiPage, ids } = get();
    if (multiPage) {
      const mine = new Set(photos.map((p) => p.id));
      if (unselect) set({ ids: ids.filter((id) => !mine.has(id)) });
      else set({ ids: [...ids, ...photos.map((p) => p.id).filter((id) => !ids.includes(id))] });
      return;
    }
    if (unselect) {
      set({ selected: [], lastIndex: null, items: [] });
      return;
    }
    const at = current ? photos.findIndex((p) => p.id === current.id) : -1;
    set({ selected: photos.map((_, i) => i), lastIndex: at >= 0 ? at : null, type: "", items: photos });
  },

  /** Select-all toggle: all selected already means unselect all. */
  toggleAll(photos: Photo[]) {
    const { multiPage, ids, items } = get();
    const count = multiPage ? ids.length : items.length;
    ImageActionStore.selectAll(photos, count === photos.length);
  },
  allSelected(photos: Photo[]) {
    const { multiPage, ids, items } = get();
    return (multiPage ? ids.length : items.length) === photos.length;
  },

  updateCrossPageSelected(fields: { enabled?: boolean; ids?: number[] }) {
    const next: Partial<ImageActionState> = {};
    if (fields.ids) next.ids = fields.ids;
    if (fields.enabled !== undefined) {
      next.multiPage = fields.enabled;
      if (!fields.enabled) next.ids = [];
    }
    set(next);
  },
  toggleMultiPage: () => ImageActionStore.updateCrossPageSelected({ enabled: !get().multiPage }),
  onCrossPageSelected(photo: Photo) {
    const { multiPage, ids } = get();
    if (!multiPage) return;
    set({ ids: ids.includes(photo.id) ? ids.filter((id) => id !== photo.id) : [...ids, photo.id] });
  },
  clearIds: () => set({ ids: [] }),

  /** The ids an action applies to. */
  get_selected_id(): number[] {
    const { multiPage, ids, items } = get();
    if (!multiPage) return items.map((p) => p.id);
    if (items.length === 1) return ids.includes(items[0].id) ? ids : [items[0].id];
    return ids;
  },

  preview(fields: Partial<Previewer>) {
    const next = { ...get().previewer, ...fields };
    if (fields.exif) Object.assign(next, { info: false, meta: false });
    else if (fields.info) Object.assign(next, { exif: false, meta: false });
    else if (fields.meta) Object.assign(next, { exif: false, info: false });
    set({ previewer: next });
  },
  compare: (value?: boolean) => set((s) => ({ utils: { ...s.utils, compared: value ?? !s.utils.compared } })),
  puzzle: (value?: boolean) => set((s) => ({ utils: { ...s.utils, puzzle: value ?? !s.utils.puzzle } })),
  updateRename: (open: boolean) => set({ rename: { open } }),

  async soft_remove_items(id: number[]) {
    await api.post("/api/images/disable", { id });
    ImageActionStore.selectAll([]);
  },
  async hard_remove_items(id: number[]) {
    await api.post("/api/images/remove", { id }, { params: { deleted: true } });
    ImageActionStore.selectAll([]);
  },
  update_exif: (id: number[], exif: Record<string, unknown>, replace_keywords: boolean) => api.post("/api/images/exif/id", { id, exif, replace_keywords }),
  update_exif_dir: (id: number[], exif: Record<string, unknown>, replace_keywords: boolean) => api.post("/api/images/exif/dir", { id, exif, replace_keywords }),
  clear_exif: (id: number[]) => api.put("/api/images/exif/id", { id }),
  clear_exif_dir: (id: number[]) => api.put("/api/images/exif/dir", { id }),
  async place(longitude: number, latitude: number): Promise<string> {
    try {
      const answer = await api.post<{ name?: string }>("/api/utils/place", { longitude, latitude });
      return answer?.name ?? "";
    } catch {
      return "";
    }
  },
  reset_index: (id: number[]) => api.post("/api/images/reset", { id }),
  ocr_rebuild: (body: unknown) => api.post("/api/utils/microtask/ocr", body),
  blur_detect_rebuild: (body: unknown) => api.post("/api/utils/microtask/blur_detect", body),
  cluster_rebuild: (kind: string) => api.get(`/api/images/cluster/${kind}`, { params: { reset: true } }),
  exif_rebuild: () => api.patch("/api/images/update_meta"),
  refresh_index: () => api.get("/api/utils/refresh_index"),
  rebuild_index: () => api.get("/api/utils/rebuild_index"),
  rebuild_embbeding: () => api.get("/api/utils/rebuild_embbeding"),
};
