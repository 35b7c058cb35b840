// The share page's one store: the shared albums, the open album, its page of photos and its
// statistics. Every request goes to the public routes without login.
import { create } from "zustand";
import { api, type Params } from "../lib/api";
import { dayOf, shareArchiveUrl, shareThumbnailUrl } from "./urls";

/** A shared album as the server shows it: one that needs a password the page has not given is
 * `locked`, with its name, description and contents left out. */
export interface SharedAlbum {
  id: number;
  name: string | null;
  description?: string | null;
  cover_id?: number | null;
  files?: number | null;
  share: string;
  password?: string | null;
  locked?: boolean;
  created_at?: string;
  thumbnail?: string;
}

export interface SharedPhoto {
  id: number;
  name: string;
  created_at?: string;
  date_time?: string | null;
  location?: string | null;
  width?: number | null;
  height?: number | null;
  description?: string | null;
  tags?: string | null;
  thumbnail?: string;
  selected?: boolean;
}

export interface PlaceCount {
  longitude?: number | null;
  latitude?: number | null;
  location: string;
  count: number;
}

export interface AlbumStats {
  count: number;
  location: PlaceCount[];
  begin_time?: string | null;
  end_time?: string | null;
  tags: { items: string[]; tag: string; tag_times: number };
  rating?: number | null;
}

export interface PhotoQuery {
  limit: number;
  page: number;
  password?: string;
  name?: string;
  tag?: string;
  location?: string;
  order_by?: string;
  [field: string]: string | number | undefined;
}

export interface ShareState {
  ready: boolean;
  inselect: boolean;
  query: { id?: string; password?: string };
  albums: {
    items: SharedAlbum[];
    item?: SharedAlbum;
    images: SharedPhoto[];
    image?: SharedPhoto;
    unlocked: boolean;
    /** The first read of the album has been answered: until then the lock is not shown. */
    tried: boolean;
    query: PhotoQuery;
    stats: AlbumStats;
  };
}

export interface ExportChoice {
  format: string;
  quality: number;
  size: { width: number; height: number };
  mode: string;
  ignore_small: boolean;
}

const EMPTY_STATS: AlbumStats = { count: 0, location: [], begin_time: undefined, end_time: undefined, tags: { items: [], tag: "", tag_times: 0 } };

const initial = (): ShareState => ({
  ready: false,
  inselect: false,
  query: {},
  albums: { items: [], images: [], unlocked: false, tried: false, query: { limit: 100, page: 0 }, stats: EMPTY_STATS },
});

export const useShare = create<ShareState>(initial);

const set = (change: (s: ShareState) => Partial<ShareState>) => useShare.setState(change);
const setAlbums = (change: Partial<ShareState["albums"]>) => set((s) => ({ albums: { ...s.albums, ...change } }));

const albumPath = (key: string, tail = "") => `/endpoint/album/${encodeURIComponent(key)}${tail}`;

/** The album's name in the list, or the text that stands for it while the album is locked. */
export const albumTitle = (album: SharedAlbum, t: (key: string) => string) => album.name ?? t("share_page.content_locked");

/** An empty query value counts as absent. */
const given = (value: string | null | undefined) => (value ? value : undefined);

function withAlbumFields(album: SharedAlbum, password?: string): SharedAlbum {
  return { ...album, thumbnail: shareThumbnailUrl(album.cover_id, { key: album.share, password }, true), created_at: dayOf(album.created_at) };
}

function withPhotoFields(photo: SharedPhoto, key: string, password?: string): SharedPhoto {
  return {
    ...photo,
    thumbnail: shareThumbnailUrl(photo.id, { key, password }, true),
    created_at: dayOf(photo.created_at),
    date_time: dayOf(photo.date_time) ?? photo.date_time,
  };
}

/** The statistics answer with every part the page reads present. */
function normalStats(answer: unknown): AlbumStats {
  const raw = (answer ?? {}) as Partial<AlbumStats> & { tags?: Partial<AlbumStats["tags"]> | null };
  return {
    count: Number(raw.count ?? 0),
    location: Array.isArray(raw.location) ? raw.location : [],
    begin_time: raw.begin_time ?? undefined,
    end_time: raw.end_time ?? undefined,
    tags: { items: raw.tags?.items ?? [], tag: raw.tags?.tag ?? "", tag_times: raw.tags?.tag_times ?? 0 },
    rating: raw.rating ?? undefined,
  };
}

export const ShareStore = {
  state: () => useShare.getState(),

  async init(href = window.location.href): Promise<"/album" | "/albums"> {
    const search = new URL(href).searchParams;
    const key = given(search.get("album"));
    const password = given(search.get("code"));
    await ShareStore.load(key, password);
    set(() => ({ query: { id: key, password }, ready: true }));
    return key ? "/album" : "/albums";
  },

  async load(key?: string, password?: string) {
    if (key) {
      try {
        const album = await api.get<SharedAlbum>(albumPath(key), { params: { password } });
        // The server names a password only for a caller who already holds the day's code.
        setAlbums({ item: withAlbumFields(album, password), unlocked: !!album.password });
      } catch {
        setAlbums({ item: undefined });
      }
      return;
    }
    let rows: SharedAlbum[] = [];
    try {
      const answer = await api.get<SharedAlbum[]>("/endpoint/album");
      rows = Array.isArray(answer) ? answer : [];
    } catch {
      rows = [];
    }
    setAlbums({ items: rows.map((row) => withAlbumFields(row)) });
  },

  /** The first read of the open album: with the link's code, or the empty password of an album
   * shared without one. A refusal leaves the album locked. */
  async open(password: string) {
    try {
      await ShareStore.read_dir_stats(password).catch(() => undefined);
      await ShareStore.read_dir(password).catch(() => undefined);
    } finally {
      setAlbums({ tried: true });
    }
  },

  async unlock(password: string) {
    set((s) => ({ query: { ...s.query, password } }));
    await ShareStore.read_dir_stats(password).catch(() => undefined);
    await ShareStore.read_dir(password);
  },

  async read_dir(password?: string, changes: Partial<PhotoQuery> = {}, delay = 0) {
    const { query, albums } = useShare.getState();
    const key = query.id;
    if (!key) return;
    const sent = { password: password ?? query.password, ...albums.query, ...changes } as PhotoQuery;
    for (const field of Object.keys(sent)) if (sent[field] === undefined || sent[field] === null) delete sent[field];
    const [answer] = await Promise.all([
      api.get<SharedPhoto[]>(albumPath(key, "/images"), { params: sent as Params }),
      new Promise((resolve) => setTimeout(resolve, delay)),
    ]);
    const rows = Array.isArray(answer) ? answer : [];
    let item = useShare.getState().albums.item;
    // The password let the page in: the album's name and cover are shown to it now.
    if (item?.locked) item = await api.get<SharedAlbum>(albumPath(key), { params: { password: sent.password } }).catch(() => item);
    setAlbums({
      images: rows.map((row) => withPhotoFields(row, key, sent.password)),
      unlocked: true,
      query: sent,
      // The cover is readable now that the password is known.
      item: item ? withAlbumFields(item, sent.password) : item,
    });
  },

  async read_dir_stats(password?: string) {
    const key = useShare.getState().query.id;
    if (!key) return;
    const answer = await api.get(albumPath(key, "/stats"), { params: { password } });
    setAlbums({ stats: normalStats(answer) });
  },

  select_images(id: number) {
    const images = useShare.getState().albums.images.map((p) => (p.id === id ? { ...p, selected: !p.selected } : p));
    setAlbums({ images });
  },

  preview(photo?: SharedPhoto) {
    setAlbums({ image: photo });
  },

  onSelect() {
    const leaving = useShare.getState().inselect;
    set((s) => ({ inselect: !leaving, albums: leaving ? { ...s.albums, images: s.albums.images.map((p) => ({ ...p, selected: false })) } : s.albums }));
  },

  /** Exports the selected photos of the page, or the whole album when none is selected; yields
   * the address of the archive the server named. */
  async export(choice: ExportChoice): Promise<string> {
    const { query, albums } = useShare.getState();
    const key = query.id ?? "";
    const ids = albums.images.filter((p) => p.selected).map((p) => p.id);
    const answer = await api.post<{ path: string }>(
      albumPath(key, "/export"),
      { id: ids, ...choice, all: ids.length === 0 },
      { params: { password: query.password } },
    );
    return shareArchiveUrl(answer.path, { key, password: query.password });
  },

  reset() {
    useShare.setState(initial(), true);
  },
};
