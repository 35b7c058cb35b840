import { create } from "zustand";
import { api, type Params, readKv } from "../lib/api";
import { thumbnailUrl } from "../lib/urls";
import { followUps } from "../app/events";
import type { Photo } from "./imageAction";
import { registerRefresher } from "./refresh";

interface TagsState {
  tags: string[];
  tag: string | null;
  images: Photo[];
  filter: { name: string };
}

export const useTags = create<TagsState>(() => ({ tags: [], tag: null, images: [], filter: { name: "" } }));
const set = useTags.setState;
const get = useTags.getState;

export const TagsStore = {
  async load() {
    const entry = await readKv("tags");
    const value = Array.isArray(entry?.value) ? entry.value.map(String) : [];
    set({ tags: value.sort() });
  },
  async read_dir(tag: string, force = false, extra: Params = {}) {
    if (!force && get().tag === tag) return;
    const rows = await api.get<Photo[]>("/api/images", { params: { tag, limit: -1, deleted: false, ...extra } });
    set({ tag, images: (Array.isArray(rows) ? rows : []).map((p) => ({ ...p, thumbnail: thumbnailUrl(p.path) })) });
  },
  async read_dir_images(tag: string): Promise<Photo[]> {
    const rows = await api.get<Photo[]>("/api/images", { params: { tag, limit: -1, deleted: false } });
    return Array.isArray(rows) ? rows : [];
  },
  unselect_dir: () => set({ tag: null, images: [] }),
  tagging: (paths?: string[]) => api.post("/api/images/tagging", paths ? { paths } : {}),
  async removeTags(path?: string) {
    const answer = await api.delete("/api/images/tagging", { params: { path } });
    await TagsStore.load().catch(() => undefined);
    return answer;
  },
  updateFilter: (name: string) => set({ filter: { name } }),
  refresh(clear: boolean) {
    if (clear) set({ tag: null, tags: [], images: [] });
    else void TagsStore.load().catch(() => undefined);
  },
};

registerRefresher("tags", TagsStore.refresh);
followUps.taggingDone.push(() => void TagsStore.load().catch(() => undefined));
