import { create } from "zustand";
import { api, type Params } from "../lib/api";
import { thumbnailUrl } from "../lib/urls";
import type { Photo } from "./imageAction";
import { registerRefresher } from "./refresh";

export interface AllFilter {
  page: number;
  limit: number;
  order_by: string;
  name?: string;
  search?: string;
  rating?: number;
  num_field?: string;
  path?: string;
  deleted?: boolean;
}

interface AllState {
  items: Photo[];
  filter: AllFilter;
  total: number;
  /** The content search matched words only: the server lacks the text model. */
  wordsOnly: boolean;
}

/** Set to "words" on a content search answered by words, not meaning. */
export const WORDS_ONLY_HEADER = "X-Tesvani-Search";

// Trashed photos stay out of the library's lists: the list routes include them unless `deleted`
// says otherwise.
const FILTER: AllFilter = { page: 0, limit: 500, order_by: "asc:path", deleted: false };

export const useAllPhotos = create<AllState>(() => ({ items: [], filter: { ...FILTER }, total: 0, wordsOnly: false }));

export const withThumbnails = (rows: unknown): Photo[] =>
  (Array.isArray(rows) ? (rows as Photo[]) : []).map((p) => ({ ...p, thumbnail_url: thumbnailUrl(p.path) }));

/** Fields set to undefined are dropped from the merged filter. */
function merge<T extends object>(base: T, fields: Partial<T>): T {
  const out = { ...base, ...fields } as Record<string, unknown>;
  for (const key of Object.keys(out)) if (out[key] === undefined || out[key] === null) delete out[key];
  return out as T;
}

export const AllPhotosStore = {
  get: useAllPhotos.getState,
  async load(fields: Partial<AllFilter> = {}) {
    const filter = merge(useAllPhotos.getState().filter, fields);
    if (filter.search) {
      let wordsOnly = false;
      const rows = await api.get("/api/images/items/search/content", {
        params: { search: filter.search, threshold: 0.05, max_neighbors: 100 },
        onHeaders: (headers) => (wordsOnly = headers.get(WORDS_ONLY_HEADER) === "words"),
      });
      const items = withThumbnails(rows);
      useAllPhotos.setState({ items, filter, total: items.length, wordsOnly });
      return;
    }
    // The list route's `search` matches name, type, description, keywords, place, camera and text.
    const params: Params = { ...filter };
    if (filter.name) params.search = filter.name;
    const rows = await api.get("/api/images", { params });
    useAllPhotos.setState({ items: withThumbnails(rows), filter, wordsOnly: false });
  },
  async count(fields: Params = {}) {
    const total = await api.get("/api/images/count", { params: { deleted: false, ...fields } });
    if (typeof total === "number") useAllPhotos.setState({ total });
  },
  reset: () => useAllPhotos.setState({ items: [], total: 0, filter: { ...FILTER }, wordsOnly: false }),
  refresh(clear: boolean) {
    if (clear) return AllPhotosStore.reset();
    AllPhotosStore.load().catch(() => undefined);
    AllPhotosStore.count().catch(() => undefined);
  },
};

registerRefresher("all", (clear) => AllPhotosStore.refresh(clear));
