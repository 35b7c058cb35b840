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
  /** Null until the count route answered: a count never asked is not a count of 0. */
  total: number | null;
  /** The content search matched words only: the server lacks the text model. */
  wordsOnly: boolean;
}

/** Set to "words" on a content search answered by words, not meaning. */
export const WORDS_ONLY_HEADER = "X-Tesvani-Search";

// Trashed photos stay out of the library's lists: the list routes include them unless `deleted`
// says otherwise.
const FILTER: AllFilter = { page: 0, limit: 500, order_by: "asc:path", deleted: false };

export const useAllPhotos = create<AllState>(() => ({ items: [], filter: { ...FILTER }, total: null, wordsOnly: false }));

export const withThumbnails = (rows: unknown): Photo[] =>
  (Array.isArray(rows) ? (rows as Photo[]) : []).map((p) => ({ ...p, thumbnail_url: thumbnailUrl(p.path) }));

/** Fields set to undefined are dropped from the merged filter. */
function merge<T extends object>(base: T, fields: Partial<T>): T {
  const out = { ...base, ...fields } as Record<string, unknown>;
  for (const key of Object.keys(out)) if (out[key] === undefined || out[key] === null) delete out[key];
  return out as T;
}

/** The list route's query for a filter: the name box searches through the route's `search`
 * (name, type, description, keywords, place, camera and text). */
function listParams(filter: AllFilter): Params {
  const { name, ...rest } = filter;
  const params: Params = { ...rest };
  if (name) params.search = name;
  return params;
}

/** The count route's query: the list's own filter without its paging and order. */
function countParams(filter: AllFilter): Params {
  const { page: _page, limit: _limit, order_by: _order, ...rest } = listParams(filter);
  return rest;
}

// Reloads overlap (a pass's reload, a search typed meanwhile): only the latest asked list and
// count are shown, whatever order the answers come in.
const latest = { list: 0, count: 0 };

export const AllPhotosStore = {
  get: useAllPhotos.getState,
  async load(fields: Partial<AllFilter> = {}) {
    const filter = merge(useAllPhotos.getState().filter, fields);
    const ticket = ++latest.list;
    if (filter.search) {
      let wordsOnly = false;
      const count = ++latest.count;
      const rows = await api.get("/api/images/items/search/content", {
        params: { search: filter.search, threshold: 0.05, max_neighbors: 100 },
        onHeaders: (headers) => (wordsOnly = headers.get(WORDS_ONLY_HEADER) === "words"),
      });
      if (ticket !== latest.list || count !== latest.count) return;
      const items = withThumbnails(rows);
      useAllPhotos.setState({ items, filter, total: items.length, wordsOnly });
      return;
    }
    const rows = await api.get("/api/images", { params: listParams(filter) });
    if (ticket === latest.list) useAllPhotos.setState({ items: withThumbnails(rows), filter, wordsOnly: false });
  },
  /** The count of the list the filter shows (the current filter unless given). */
  async count(filter: AllFilter = useAllPhotos.getState().filter) {
    if (filter.search) return;
    const ticket = ++latest.count;
    const total = await api.get("/api/images/count", { params: countParams(filter) });
    if (typeof total === "number" && ticket === latest.count) useAllPhotos.setState({ total });
  },
  /** A new filter's list and its count, asked together. */
  async apply(fields: Partial<AllFilter> = {}) {
    const filter = merge(useAllPhotos.getState().filter, fields);
    await Promise.all([AllPhotosStore.load(fields), AllPhotosStore.count(filter)]);
  },
  reset: () => useAllPhotos.setState({ items: [], total: null, filter: { ...FILTER }, wordsOnly: false }),
  refresh(clear: boolean) {
    if (clear) return AllPhotosStore.reset();
    AllPhotosStore.apply().catch(() => undefined);
  },
};

registerRefresher("all", (clear) => AllPhotosStore.refresh(clear));
