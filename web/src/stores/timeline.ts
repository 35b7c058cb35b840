import { create } from "zustand";
import { api, type Params } from "../lib/api";
import { thumbnailUrl } from "../lib/urls";
import { withThumbnails } from "./allPhotos";
import type { Photo } from "./imageAction";
import { registerRefresher } from "./refresh";
import { localIso, wallClock } from "../lib/wallClock";

export interface Range {
  begin?: string;
  end?: string;
}
export interface HeatDay {
  date: string;
  count: number;
}
export interface TimeGroup {
  begin: string;
  end: string;
  count?: number;
  image?: { path?: string } | string | null;
  thumbnail?: string;
}
export type RecentKind = "default" | "today" | "yesterday" | "recent3days" | "recent7days";

export interface TimelineFilter extends Range {
  range_at: string;
  limit: number;
  page?: number;
  path?: string;
  search?: string;
  deleted?: boolean;
}

interface TimelineState {
  years: number[];
  year: number | null;
  year_heat_maps: HeatDay[];
  images: Photo[];
  images_filter: TimelineFilter;
  images_count: number;
  search: { path: string | null };
  recent: { selected: RecentKind | null; default: Range };
  group: { enable: boolean; items: TimeGroup[]; query: Params };
}

function yearStart(): Range {
  const now = new Date();
  return { begin: localIso(new Date(now.getFullYear(), 0, 1)), end: localIso(now) };
}
const initialFilter = (): TimelineFilter => ({ ...yearStart(), range_at: "date_time", limit: 500, deleted: false });

export const useTimeline = create<TimelineState>(() => ({
  years: [],
  year: null,
  year_heat_maps: [],
  images: [],
  images_filter: initialFilter(),
  images_count: 0,
  search: { path: null },
  recent: { selected: "default", default: yearStart() },
  group: { enable: false, items: [], query: { ...yearStart(), range_at: "date_time", group_by: "d" } },
}));

const set = useTimeline.setState;
const get = useTimeline.getState;

/** A year in local time, from 1 January 00:00:00 to 31 December 23:59:59. */
export function yearRange(y: number): Range {
  return { begin: localIso(new Date(y, 0, 1, 0, 0, 0)), end: localIso(new Date(y, 11, 31, 23, 59, 59)) };
}

/** The grouping unit for a span: days above 7 whole days, hours from 24 hours, else 10 minutes. */
export function groupUnit(begin: Date, end: Date): { group_by: string; round_interval?: number } {
  const ms = end.getTime() - begin.getTime();
  const days = Math.floor(ms / 86400000);
  if (days > 7) return { group_by: "d" };
  if (ms >= 86400000) return { group_by: "h" };
  return { group_by: "m", round_interval: 10 };
}

/** The range of a quick choice, from local midnight `days - 1` days back until now. */
export function recentRange(kind: RecentKind, now = new Date()): Range | null {
  const days = { today: 1, yesterday: 2, recent3days: 3, recent7days: 7, default: 0 }[kind] ?? 0;
  if (days <= 0) return null;
  const start = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (days - 1));
  return { begin: localIso(start), end: localIso(now) };
}

/** The range an address's "find same time" asks for, or null for a date that does not parse: the
 * photo's own day, month or year. */
export function sameTimeRange(type: string, datetime: string): { year: number; range?: Range } | null {
  const d = wallClock(datetime);
  if (!d) return null;
  const [Y, M, D] = [d.getFullYear(), d.getMonth(), d.getDate()];
  if (type === "month") return { year: Y, range: { begin: localIso(new Date(Y, M, 1)), end: localIso(new Date(Y, M + 1, 1)) } };
  if (type === "day") return { year: Y, range: { begin: localIso(new Date(Y, M, D)), end: localIso(new Date(Y, M, D, 23, 59, 59)) } };
  return { year: Y };
}

const clean = (q: Params): Params => Object.fromEntries(Object.entries(q).filter(([, v]) => v !== undefined && v !== null));

export const TimelineStore = {
  get,
  async load(year?: number, noFind = false) {
    const years = await api.get<number[]>("/api/images/datetime/years");
    const list = Array.isArray(years) ? years.map(Number).filter((y) => Number.isFinite(y)).reverse() : [];
    set({ years: list });
    const y = get().year ?? year ?? list[0];
    if (y !== undefined) await TimelineStore.read_year(y, noFind);
  },
  reload: (year?: number, noFind = false) => TimelineStore.load(year, noFind),
  async read_year(y: number, noFind = false) {
    const range = yearRange(y);
    if (get().group.enable) await TimelineStore.loadTimeGroup(range).catch(() => undefined);
    const heat = await api.get<HeatDay[]>(`/api/images/datetime/year/${y}`);
    set((s) => ({
      year_heat_maps: Array.isArray(heat) ? heat : [],
      year: y,
      images_filter: { ...s.images_filter, ...range },
      recent: { ...s.recent, default: range },
    }));
    if (!get().group.enable) {
      set((s) => ({ group: { ...s.group, items: [] } }));
      if (!noFind) await TimelineStore.findImages(range);
    }
  },
  async findImages(fields: Partial<TimelineFilter> = {}) {
    const query = { ...get().images_filter, ...fields, order_by: "date_time" } as Params;
    const rows = await api.get("/api/images", { params: clean(query) });
    const filter = { ...query } as unknown as TimelineFilter;
    delete (filter as unknown as Params).order_by;
    set({ images: withThumbnails(rows), images_filter: filter });
    if (!query.page) await TimelineStore.countImages(query).catch(() => undefined);
  },
  async countImages(query: Params) {
    const count = await api.get("/api/images/count", { params: clean(query) });
    if (typeof count === "number") set({ images_count: count });
  },
  updateGroup: (fields: Partial<TimelineState["group"]>) => set((s) => ({ group: { ...s.group, ...fields } })),
  async loadTimeGroup(range: Range) {
    const query: Params = { ...get().group.query, ...range };
    delete query.round_interval;
    if (range.begin && range.end) Object.assign(query, groupUnit(new Date(range.begin), new Date(range.end)));
    const rows = await api.get<TimeGroup[]>("/api/images/cluster/time", { params: clean(query) });
    const items = (Array.isArray(rows) ? rows : []).map((g) => {
      const path = typeof g.image === "string" ? g.image : g.image?.path;
      return { ...g, thumbnail: path ? thumbnailUrl(path) : undefined };
    });
    set((s) => ({ group: { ...s.group, items, query } }));
  },
  async onTimeGroupCheckedChange(on: boolean) {
    if (!on) return set((s) => ({ group: { ...s.group, items: [], enable: false } }));
    set((s) => ({ group: { ...s.group, enable: true } }));
    const f = get().images_filter;
    await TimelineStore.loadTimeGroup({ begin: f.begin, end: f.end ?? localIso(new Date()) });
  },
  async updateRecent(kind: RecentKind | null = "default", range?: Range | null) {
    const chosen = kind ?? "default";
    const computed = recentRange(chosen);
    const r = computed ?? range ?? null;
    if (get().group.enable && r) await TimelineStore.loadTimeGroup(r).catch(() => undefined);
    await TimelineStore.findImages(r ?? {});
    set((s) => ({ recent: { selected: kind, default: range ?? s.recent.default } }));
  },
  updateRecentLatest: (range: Range) => set((s) => ({ recent: { ...s.recent, default: range } })),
  async findImagesByFace(features: number[], extra: Params = {}, threshold = 0.7) {
    const rows = await api.post("/api/images/items/search/face", { features, threshold, max: 500, ...extra }, { params: clean({ ...get().images_filter } as Params) });
    set({ images: withThumbnails(rows) });
  },
  async findImagesByFeatrues(features: number[], threshold = 0.6, extra: Params = {}) {
    const rows = await api.post("/api/images/items/similarity/feature", { features, threshold, max: 500, ...extra }, { params: clean({ ...get().images_filter } as Params) });
    set({ images: withThumbnails(rows) });
  },
  updateSearch: (path: string | null) => set({ search: { path } }),
  refresh(clear: boolean) {
    if (!clear) return void TimelineStore.load().catch(() => undefined);
    set({ images: [], year: null, years: [], year_heat_maps: [], images_filter: initialFilter(), images_count: 0 });
  },
};

registerRefresher("timeline", (clear) => TimelineStore.refresh(clear));
