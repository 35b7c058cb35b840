import { create } from "zustand";
import { api, type Params } from "../lib/api";
import { withThumbnails } from "./allPhotos";
import type { Photo } from "./imageAction";
import { registerRefresher } from "./refresh";

export interface FaceEntry {
  face: number[];
  face_base64?: string;
  path: string;
}
export interface FeatureEntry {
  feature: number[];
  file_base64?: string;
  path: string;
}
interface History<T> {
  current: string | null;
  images: Photo[];
  history: T[];
}
export interface SearchFilter {
  delete: boolean;
  page: number;
  limit: number;
  order_by: string;
  name: string;
  path?: string | null;
  deleted?: boolean;
}

interface SearchState {
  images: Photo[];
  face_url: string | null;
  searchFaceRouters: History<FaceEntry>;
  searchFeatureRouters: History<FeatureEntry>;
  filter: SearchFilter;
}

const FILTER: SearchFilter = { delete: false, deleted: false, page: 0, limit: -1, order_by: "images", name: "", path: null };

export const useSearch = create<SearchState>(() => ({
  images: [],
  face_url: null,
  searchFaceRouters: { current: null, images: [], history: [] },
  searchFeatureRouters: { current: null, images: [], history: [] },
  filter: { ...FILTER },
}));

const set = useSearch.setState;
const get = useSearch.getState;

/** One history step: drop `key`'s entries; append `entry` and make it current, or fall back to the last. */
export function historyStep<T extends { path: string }>(h: History<T>, key: string, entry?: T): History<T> {
  const history = h.history.filter((e) => e.path !== key);
  if (entry) return { current: key, images: [], history: [...history, entry] };
  return { current: history[history.length - 1]?.path ?? null, images: [], history };
}

const clean = (query: Params = {}): Params => Object.fromEntries(Object.entries(query).filter(([, v]) => v !== undefined && v !== null));

export const SearchStore = {
  get,
  async load(fields: Params = {}) {
    const params = { ...get().filter, ...clean(fields), order_by: "id", deleted: false } as Params;
    set({ images: withThumbnails(await api.get("/api/images", { params: clean(params) })) });
  },
  async loadByPerson(id: number, faceUrl: string | null, query: Params = {}) {
    set({ images: withThumbnails(await api.get(`/api/images/items/person/${id}`, { params: clean(query) })), face_url: faceUrl });
  },
  currentFace: (): FaceEntry | undefined => {
    const h = get().searchFaceRouters;
    return h.history.find((e) => e.path === h.current);
  },
  currentFeature: (): FeatureEntry | undefined => {
    const h = get().searchFeatureRouters;
    return h.history.find((e) => e.path === h.current);
  },
  async loadByFace(query: Params = {}, threshold = 0.7) {
    const entry = SearchStore.currentFace();
    if (!entry) return;
    const rows = await api.post("/api/images/items/search/face", { features: entry.face, threshold, max: 500 }, { params: clean(query) });
    set({ images: withThumbnails(rows) });
  },
  async loadBySimilarity(hash: string, query: Params = {}) {
    set({ images: withThumbnails(await api.get(`/api/images/items/similarity/${encodeURIComponent(hash)}`, { params: clean(query) })) });
  },
  async loadByLocation(hash: string, query: Params = {}) {
    set({ images: withThumbnails(await api.get(`/api/images/items/similarity/location/${encodeURIComponent(hash)}`, { params: clean(query) })) });
  },
  async loadFeatrues(features: number[], threshold = 0.6, query: Params = {}) {
    const rows = await api.post("/api/images/items/similarity/feature", { features, threshold, max: 500 }, { params: clean(query) });
    set({ images: withThumbnails(rows) });
  },
  async loadIds(ids: number[]) {
    set({ images: withThumbnails(await api.post("/api/images/count", { id: ids })) });
  },
  updateFilter: (fields: Partial<SearchFilter>) => set((s) => ({ filter: { ...s.filter, ...fields } })),
  updateSearchFace: (key: string, entry?: FaceEntry) => set((s) => ({ searchFaceRouters: historyStep(s.searchFaceRouters, key, entry) })),
  updateSearchFeature: (key: string, entry?: FeatureEntry) => set((s) => ({ searchFeatureRouters: historyStep(s.searchFeatureRouters, key, entry) })),
  retain: (photo: Photo) => set((s) => ({ images: s.images.filter((p) => p.id !== photo.id) })),
  saveAsAlbum: (name: string) => api.post("/api/virtual_directories/create_with_id", { name, id: get().images.map((p) => p.id) }),
  reset: () => set({ images: [], face_url: null, filter: { ...FILTER } }),
  refresh(clear: boolean) {
    if (clear) SearchStore.reset();
  },
};

registerRefresher("search", (clear) => SearchStore.refresh(clear));
