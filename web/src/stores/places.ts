import { create } from "zustand";
import { api, type Params } from "../lib/api";
import { thumbnailUrl } from "../lib/urls";
import { homeLoads } from "../app/HomeLayout";
import type { Photo } from "./imageAction";
import { registerRefresher } from "./refresh";

export interface Place {
  id: number;
  name: string;
  cover?: string | null;
  files?: number;
  type?: string;
  extra?: { geo?: { latitude?: string | number; longitude?: string | number; location?: string } } | null;
  thumbnail?: string;
  [field: string]: unknown;
}

const FILTER: Params = { delete: false, type: "geo", order_by: "files", limit: -1 };
const IMAGES_FILTER = { limit: 500, page: 0 } as { limit: number; page: number; name?: string };

interface PlacesState {
  items: Place[];
  filter: Params & { page?: number };
  item: Place | null;
  images: Photo[];
  images_filter: typeof IMAGES_FILTER;
  temp: { item: Place | null; type: "copy" | "move" };
  exif: { item: Place | null };
}

export const usePlaces = create<PlacesState>(() => ({
  items: [],
  filter: { ...FILTER },
  item: null,
  images: [],
  images_filter: { ...IMAGES_FILTER },
  temp: { item: null, type: "move" },
  exif: { item: null },
}));
const set = usePlaces.setState;
const get = usePlaces.getState;

const withThumbs = <T extends { path?: string; cover?: string | null }>(rows: T[], key: "path" | "cover") =>
  rows.map((r) => ({ ...r, thumbnail: r[key] ? thumbnailUrl(String(r[key])) : undefined }));

export const PlacesStore = {
  get,
  async load(fields: Params = {}) {
    const filter = { ...get().filter, ...fields };
    set({ filter });
    const { page: _page, ...query } = filter;
    const rows = await api.get<Place[]>("/api/virtual_directories", { params: query });
    if (Array.isArray(rows)) set({ items: withThumbs(rows, "cover") });
  },
  async create(name: string, latitude: string, longitude: string, parent_id = 0) {
    const answer = await api.post("/api/virtual_directories", { id: 0, name, parent_id, type: "geo", extra: { geo: { latitude, longitude, location: name } }, created_at: "" });
    await PlacesStore.load();
    return answer;
  },
  async update(place: Place) {
    const { thumbnail: _t, ...row } = place;
    const answer = await api.put(`/api/virtual_directories/${place.id}`, row);
    await PlacesStore.load();
    return answer;
  },
  async delete(id: number) {
    const answer = await api.delete(`/api/virtual_directories/${id}`);
    await PlacesStore.load();
    return answer;
  },
  async read_dir(place: Place, force = false, query: Params = {}) {
    if (!force && get().item?.id === place.id) return;
    const rows = await api.get<Photo[]>(`/api/images/items/dir/${place.id}`, { params: query });
    set({ item: place, images: Array.isArray(rows) ? withThumbs(rows, "path") : [] });
  },
  async read_dir_images(place: Place): Promise<Photo[]> {
    const rows = await api.get<Photo[]>(`/api/images/items/dir/${place.id}`);
    return Array.isArray(rows) ? rows : [];
  },
  async remove_image(place: Place, photo_id: number) {
    const answer = await api.delete(`/api/virtual_directories/image/${place.id}/${photo_id}`);
    // The removal leaves the stored count as it was: the place is recounted for its card.
    await api.get(`/api/virtual_directories/files/${place.id}`);
    await Promise.all([PlacesStore.read_dir(place, true), PlacesStore.load()]);
    return answer;
  },
  async into_dir(place_id: number, photo_ids: number[]) {
    const answer = await api.post("/api/virtual_files/dir", { id: photo_ids, dir_id: place_id });
    await PlacesStore.load();
    return answer;
  },
  async move(src_id: number, dst_id: number, type: "copy" | "move") {
    const answer = await api.get("/api/virtual_directories/move/to", { params: { src_id, dst_id, type } });
    await PlacesStore.load();
    return answer;
  },
  prepMove: (item: Place, type: "copy" | "move") => set({ temp: { item, type } }),
  cancelMove: () => set({ temp: { item: null, type: "move" } }),
  select_exif_dir: (item: Place) => set({ exif: { item } }),
  unselect_dir: () => set({ item: null, exif: { item: null } }),
  filter_location: (fields: Params & { page?: number }) => set({ filter: fields }),
  filter_images: (fields: Partial<typeof IMAGES_FILTER>) => set({ images_filter: { ...IMAGES_FILTER, ...fields } }),
  rebuild_cluster: () => api.get("/api/images/cluster/geo"),
  refresh(clear: boolean) {
    if (clear) set({ temp: { item: null, type: "move" }, exif: { item: null }, item: null, items: [], images: [], filter: { ...FILTER }, images_filter: { ...IMAGES_FILTER } });
    else void PlacesStore.load().catch(() => undefined);
  },
};

registerRefresher("geo", PlacesStore.refresh);
// The grid's place submenu needs the list before the places page is visited.
homeLoads.push(() => PlacesStore.load());
