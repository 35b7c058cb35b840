import { create } from "zustand";
import { api, type Params } from "../lib/api";
import { fileUrl, thumbnailUrl } from "../lib/urls";
import { withThumbnails } from "./allPhotos";
import { faceUrl, type Face } from "./faces";
import type { Photo } from "./imageAction";
import { registerRefresher } from "./refresh";

export interface Person {
  id: number;
  name?: string | null;
  face?: string | null;
  faces?: number | null;
  images?: number | null;
  description?: string | null;
  face_url?: string;
  [key: string]: unknown;
}

interface PersonState {
  temp: { item: Person | null; type: string };
  item: Person | null;
  items: Person[];
  images: Photo[];
  selectedPersons: number[];
  lastSelectedPersonId: number | null;
  filter: Record<string, string | number | boolean | undefined>;
  person_filter: { page?: number; limit?: number };
  images_filter: { page?: number; limit?: number; name?: string };
  no_matched: { enable: boolean; count: number; face: Face | null; faces: Face[]; faces_filter: Record<string, number | boolean> };
  face_separator: { enable: boolean; face_id: number | null };
}

const FILTER = { delete: false, page: 0, limit: -1, order_by: "images" };
const FACES_FILTER = { delete: false, page: 0, limit: 500, person_id: -1 };

const initial = (): PersonState => ({
  temp: { item: null, type: "move" },
  item: null,
  items: [],
  images: [],
  selectedPersons: [],
  lastSelectedPersonId: null,
  filter: { ...FILTER },
  person_filter: {},
  images_filter: {},
  no_matched: { enable: false, count: 0, face: null, faces: [], faces_filter: { ...FACES_FILTER } },
  face_separator: { enable: false, face_id: null },
});

export const usePersons = create<PersonState>(initial);
const set = usePersons.setState;
const get = usePersons.getState;

const photos = (rows: unknown): Photo[] => withThumbnails(rows).map((p) => ({ ...p, thumbnail: p.thumbnail_url }));

/** The next selection of person cards after a click with the modifiers held. */
export function nextPersonSelection(
  ids: number[],
  selected: number[],
  last: number | null,
  id: number,
  modifiers: { shift?: boolean; ctrl?: boolean },
): { selected: number[]; last: number | null } {
  if (modifiers.shift && last !== null) {
    const a = ids.indexOf(last);
    const b = ids.indexOf(id);
    if (a >= 0 && b >= 0) return { selected: ids.slice(Math.min(a, b), Math.max(a, b) + 1), last };
  }
  if (modifiers.ctrl) return { selected: selected.includes(id) ? selected.filter((x) => x !== id) : [...selected, id], last: id };
  return { selected: [id], last: id };
}

export const PersonStore = {
  get,
  async load(changes: Record<string, string | number | boolean | undefined> = {}) {
    const filter = { ...get().filter, ...changes };
    const rows = await api.get<Person[]>("/api/persons", { params: filter as Params });
    const tag = Date.now().toString(16);
    const items = (Array.isArray(rows) ? rows : []).map((p) => ({ ...p, face_url: p.face ? thumbnailUrl(p.face, false, 144, false, tag) : undefined }));
    set({ filter, items });
  },
  async reload() {
    const item = get().item;
    if (item) await PersonStore.read_dir(item, true);
    else await PersonStore.load();
  },
  async renew() {
    await api.get("/api/persons/refresh");
    await PersonStore.load();
  },
  async create(name: string, face?: { base64?: string; features?: number[] } | null) {
    const body: Record<string, unknown> = { name };
    if (face) Object.assign(body, { face: face.base64, features: face.features });
    await api.post("/api/persons", body);
    await PersonStore.load();
  },
  async update(person: Person) {
    const { face_url: _url, ...record } = person;
    void _url;
    await api.put(`/api/persons/${person.id}`, record);
    await PersonStore.load();
  },
  async delete(id: number) {
    await api.delete(`/api/persons/${id}`);
    await PersonStore.load();
  },
  async batch_remove(ids: number[]) {
    await api.post("/api/persons/batch/remove", { id: ids });
    await PersonStore.load();
  },
  selectPerson(id: number, modifiers: { shift?: boolean; ctrl?: boolean }) {
    const { items, selectedPersons, lastSelectedPersonId } = get();
    const next = nextPersonSelection(items.map((p) => p.id), selectedPersons, lastSelectedPersonId, id, modifiers);
    set({ selectedPersons: next.selected, lastSelectedPersonId: next.last });
  },
  clearPersonSelection: () => set({ selectedPersons: [], lastSelectedPersonId: null }),
  async read_dir(person: Person, force = false, query?: Params) {
    if (!force && get().item?.id === person.id) return;
    const rows = await api.get(`/api/images/items/person/${person.id}`, { params: query });
    set({ item: person, images: photos(rows) });
  },
  read_dir_images: async (person: Person) => withThumbnails(await api.get(`/api/images/items/person/${person.id}`)),
  unselect_dir: () => set({ item: null }),
  reset: () => set({ item: null, images: [] }),
  async face_detached(face_id: number[], person_id: number) {
    await api.post("/api/faces/face_detached", { face_id, person_id });
    await PersonStore.load();
  },
  async person_preview(id: number): Promise<string> {
    const answer = await api.get<{ path: string }>(`/api/persons/cover_preview/${id}`);
    return fileUrl(answer.path);
  },
  async move(src_id: number, dst_id: number, type: string) {
    await api.get("/api/persons/move/to", { params: { src_id, dst_id, type } });
    await PersonStore.load();
  },
  prepMove: (person: Person, type: string) => set({ temp: { item: person, type } }),
  cancelMove: () => set((s) => ({ temp: { ...s.temp, item: null } })),
  // Replaced, not merged: a page choice drops a name filter and the reverse.
  filter_images: (fields: PersonState["images_filter"]) => set({ images_filter: fields }),
  filter_person: (fields: PersonState["person_filter"]) => set({ person_filter: fields }),
  refresh(clear: boolean) {
    if (clear) set({ temp: { item: null, type: "move" }, item: null, items: [], images: [], filter: { ...FILTER }, person_filter: {}, images_filter: {} });
    else {
      set({ item: null });
      void PersonStore.load().catch(() => undefined);
    }
  },
  async onMatchedChange(on: boolean, withCount = false) {
    if (on) void PersonStore.uncategorized_faces().catch(() => undefined);
    set((s) => ({ no_matched: { ...s.no_matched, enable: on, ...(on ? {} : { face: null }) }, ...(on ? {} : { images: [] }) }));
    if (on && withCount) {
      const count = await api.get<number | { count?: number }>("/api/faces/count", { params: { person_id: -1 } });
      set((s) => ({ no_matched: { ...s.no_matched, count: typeof count === "number" ? count : Number(count?.count ?? 0) } }));
    }
  },
  async uncategorized_faces(changes: Record<string, number | boolean> = {}) {
    const query = { ...get().no_matched.faces_filter, ...changes, person_id: -1 };
    const rows = await api.get<Face[]>("/api/faces", { params: query });
    const faces = (Array.isArray(rows) ? rows : []).map((f) => ({ ...f, thumbnail_url: faceUrl(f) }));
    set((s) => ({ no_matched: { ...s.no_matched, faces, faces_filter: query } }));
  },
  async uncategorized_face_images(face: Face, query: Params = {}) {
    const rows = await api.get("/api/images", { params: { ...query, hash: face.file_hash } });
    set((s) => ({ images: photos(rows), no_matched: { ...s.no_matched, face } }));
  },
  uncategorized_face_unselect: () => set((s) => ({ images: [], no_matched: { ...s.no_matched, face: null } })),
  to_album: (person: Person) => api.get(`/api/persons/to_album/${person.id}`),
  update_face_separator: (fields: Partial<PersonState["face_separator"]>) => set((s) => ({ face_separator: { ...s.face_separator, ...fields } })),
  async set_cover(face_id: number) {
    const item = get().item;
    if (!item) return;
    await api.post("/api/persons/cover", { person_id: item.id, face_id });
    await PersonStore.load();
  },
};

registerRefresher("person", PersonStore.refresh);
