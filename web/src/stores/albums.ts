import { create } from "zustand";
import { api, type Params } from "../lib/api";
import { thumbnailUrl } from "../lib/urls";
import { withThumbnails } from "./allPhotos";
import type { Photo } from "./imageAction";
import { registerRefresher } from "./refresh";

/** An album record as the list routes answer it, with the cover's thumbnail the page adds. */
export interface Album {
  id: number;
  name: string;
  description?: string | null;
  parent_id?: number | null;
  files?: number | null;
  images?: number | null;
  type?: string | null;
  cover?: string | null;
  matcher?: string | null;
  share?: string | null;
  password?: string | null;
  created_at?: string | null;
  updated_at?: string | null;
  thumbnail?: string;
  [key: string]: unknown;
}

export interface PageFilter {
  page?: number;
  limit?: number;
  name?: string;
}

interface AlbumState {
  items: Album[];
  item: Album | null;
  images: Photo[];
  items_filter: PageFilter;
  images_filter: PageFilter;
  temp: { item: Album | null; type: "move" | "copy" };
  exif: { item: Album | null };
  edit: { status: number; ops: "none" | "copy" | "rename"; item: Album | null };
  share_base_url: string[];
}

const initial = (): AlbumState => ({
  items: [],
  item: null,
  images: [],
  items_filter: {},
  images_filter: {},
  temp: { item: null, type: "move" },
  exif: { item: null },
  edit: { status: 0, ops: "none", item: null },
  share_base_url: [window.location.origin],
});

export const useAlbums = create<AlbumState>(initial);

const set = useAlbums.setState;
const get = useAlbums.getState;

/** Adds the cover's thumbnail address to every record that has a cover. */
export function withCovers<T extends { cover?: string | null }>(rows: unknown): Array<T & { thumbnail?: string }> {
  return (Array.isArray(rows) ? (rows as T[]) : []).map((a) => (a.cover ? { ...a, thumbnail: thumbnailUrl(a.cover) } : a));
}

/** The items of one page of a list sliced in the page (page from 0, 500 a page unless told). */
export function pageSlice<T>(items: T[], filter: { page?: number; limit?: number }): T[] {
  const limit = filter.limit && filter.limit > 0 ? filter.limit : 500;
  const page = filter.page ?? 0;
  return items.slice(page * limit, (page + 1) * limit);
}

export const AlbumStore = {
  get,
  async load() {
    // Without a limit the list route answers 20 albums: ask for all of them.
    const rows = await api.get<Album[]>("/api/virtual_directories", { params: { limit: -1 } });
    set({ items: withCovers<Album>(rows) });
  },
  async create(name: string, matcher?: string, parent_id = 0) {
    await api.post("/api/virtual_directories", { name, matcher, parent_id });
    await AlbumStore.load();
  },
  /** A new album named `name` holding the photos `ids`, made by the server in one step. */
  async create_with_photos(name: string, ids: number[]) {
    await api.post("/api/virtual_directories/create_with_id", { name, id: ids });
    await AlbumStore.load();
  },
  async update(album: Album) {
    const { thumbnail: _thumb, ...record } = album;
    void _thumb;
    await api.put(`/api/virtual_directories/${album.id}`, { ...record, updated_at: new Date().toISOString() });
    await AlbumStore.load();
  },
  async delete(id: number) {
    await api.delete(`/api/virtual_directories/${id}`);
    await AlbumStore.load();
  },
  async read_dir(album: Album, force = false, query?: Params) {
    if (!force && get().item?.id === album.id) return;
    const rows = await api.get(`/api/images/items/dir/${album.id}`, { params: query });
    set({ item: album, images: withThumbnails(rows).map((p) => ({ ...p, thumbnail: p.thumbnail_url })) });
  },
  async read_dir_images(album: Album): Promise<Photo[]> {
    return withThumbnails(await api.get(`/api/images/items/dir/${album.id}`));
  },
  async remove_image(album: Album, imageId: number) {
    await api.delete(`/api/virtual_directories/image/${album.id}/${imageId}`);
    // The removal leaves the stored count as it was: the album is recounted for its card.
    await AlbumStore.refreshDir(album);
    await Promise.all([AlbumStore.read_dir(album, true), AlbumStore.load()]);
  },
  async into_dir(albumId: number, ids: number[]) {
    await api.post("/api/virtual_files/dir", { id: ids, dir_id: albumId });
    await AlbumStore.load();
  },
  refreshDir: (album: Album) => api.get(`/api/virtual_directories/files/${album.id}`),
  async move(src_id: number, dst_id: number, type: string) {
    await api.get("/api/virtual_directories/move/to", { params: { src_id, dst_id, type } });
    await AlbumStore.load();
  },
  prepMove: (album: Album, type: "move" | "copy") => set({ temp: { item: album, type } }),
  cancelMove: () => set((s) => ({ temp: { ...s.temp, item: null } })),
  filter_items: (fields: PageFilter) => set((s) => ({ items_filter: { ...s.items_filter, ...fields } })),
  filter_images: (fields: PageFilter) => set((s) => ({ images_filter: { ...s.images_filter, ...fields } })),
  select_exif_dir: (album: Album) => set({ exif: { item: album } }),
  unselect_dir: () => set({ item: null, exif: { item: null } }),
  updateEdit: (fields: Partial<AlbumState["edit"]>) => set((s) => ({ edit: { ...s.edit, ...fields } })),
  refresh(clear: boolean) {
    if (clear) set({ temp: { ...get().temp, item: null }, exif: { item: null }, item: null, items: [], images: [] });
    else void AlbumStore.load().catch(() => undefined);
  },
  reset: () => set(initial()),
};

registerRefresher("album", AlbumStore.refresh);
