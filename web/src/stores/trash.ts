import { create } from "zustand";
import { api } from "../lib/api";
import { thumbnailUrl } from "../lib/urls";
import type { Photo } from "./imageAction";
import { registerRefresher } from "./refresh";

export const useTrash = create<{ items: Photo[] }>(() => ({ items: [] }));

export const TrashStore = {
  async load() {
    const rows = await api.get<Photo[]>("/api/images", { params: { limit: 1000, deleted: true } });
    if (!Array.isArray(rows)) return;
    useTrash.setState({ items: rows.map((p) => ({ ...p, thumbnail_url: thumbnailUrl(p.path) })) });
  },
  /** Every photo in the trash, not only the listed ones: what "delete all" removes. */
  async count(): Promise<number> {
    const answer = await api.get<number | { count?: number }>("/api/images/count", { params: { deleted: true } });
    return typeof answer === "number" ? answer : (answer?.count ?? 0);
  },
  async delete(id: number, from_disk = false) {
    const answer = await api.delete(`/api/images/${id}`, { params: { deleted: from_disk } });
    await TrashStore.load();
    return answer;
  },
  async delete_all(from_disk = false) {
    const answer = await api.delete("/api/images", { params: { deleted: from_disk } });
    await TrashStore.load();
    return answer;
  },
  async enable(id: number) {
    const answer = await api.head(`/api/images/${id}`);
    await TrashStore.load();
    return answer;
  },
  async enable_all() {
    const answer = await api.head("/api/images");
    await TrashStore.load();
    return answer;
  },
  refresh(clear: boolean) {
    if (clear) useTrash.setState({ items: [] });
    else void TrashStore.load().catch(() => undefined);
  },
};

registerRefresher("trash", TrashStore.refresh);
