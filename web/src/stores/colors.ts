import { create } from "zustand";
import { api } from "../lib/api";
import { thumbnailUrl } from "../lib/urls";
import type { Photo } from "./imageAction";

export interface ColorGroup {
  name: string;
  path: string;
  colors: string[];
  features: number[];
  thumbnail?: string;
}

const QUERY = { delete: false, epsilon: 20.9, min_cluster_size: 2, min_samples: 2 };

function hexToRgb(hex: string): [number, number, number] | null {
  const m = /^#?([0-9a-f]{6})$/i.exec(hex.trim());
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function rgbToHsl([r, g, b]: [number, number, number]): [number, number, number] {
  const [R, G, B] = [r / 255, g / 255, b / 255];
  const max = Math.max(R, G, B);
  const min = Math.min(R, G, B);
  const l = (max + min) / 2;
  if (max === min) return [0, 0, l];
  const d = max - min;
  const s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  let h = max === R ? (G - B) / d + (G < B ? 6 : 0) : max === G ? (B - R) / d + 2 : (R - G) / d + 4;
  h *= 60;
  return [h, s, l];
}

function hslHex(h: number, s: number, l: number): string {
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    const a = s * Math.min(l, 1 - l);
    const c = l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
    return Math.round(c * 255).toString(16).padStart(2, "0");
  };
  return `#${f(0)}${f(8)}${f(4)}`;
}

/** The group a main colour falls in: twelve hue sectors around the wheel, and black, grey and
 * white for colours without a hue to speak of. */
export function colorBucket(hex: string): string | null {
  const rgb = hexToRgb(hex);
  if (!rgb) return null;
  const [h, s, l] = rgbToHsl(rgb);
  if (l < 0.12) return "#111111";
  if (l > 0.9) return "#ffffff";
  if (s < 0.15) return "#808080";
  return hslHex((Math.round(h / 30) % 12) * 30, 1, 0.5);
}

function mainColor(colors: unknown): string | null {
  if (!Array.isArray(colors) || colors.length === 0) return null;
  const first = colors[0];
  if (typeof first === "string") return first;
  if (Array.isArray(first) && first.length >= 3) return `#${first.slice(0, 3).map((v) => Number(v).toString(16).padStart(2, "0")).join("")}`;
  return null;
}

/** Groups photos by the bucket of their main colour; buckets with fewer than `minSize` photos
 * join the unclustered group "-1". */
export function groupByColor(photos: Array<Pick<Photo, "id" | "path"> & { colors?: unknown }>, minSize = 2): ColorGroup[] {
  const buckets = new Map<string, ColorGroup>();
  for (const photo of photos) {
    const main = mainColor(photo.colors);
    const bucket = main ? colorBucket(main) : null;
    if (!main || !bucket) continue;
    const group = buckets.get(bucket) ?? { name: bucket, path: photo.path, colors: [bucket], features: [] };
    group.features.push(photo.id);
    if (!group.colors.includes(main.toLowerCase())) group.colors.push(main.toLowerCase());
    buckets.set(bucket, group);
  }
  const out: ColorGroup[] = [];
  const noise: ColorGroup = { name: "-1", path: "", colors: [], features: [] };
  for (const group of buckets.values()) {
    if (group.features.length >= minSize) out.push(group);
    else {
      noise.features.push(...group.features);
      noise.path ||= group.path;
      noise.colors.push(...group.colors.slice(1));
    }
  }
  if (noise.features.length > 0) out.push(noise);
  return out;
}

interface ColorsState {
  items: ColorGroup[];
  item: ColorGroup | null;
  images: Photo[];
}

export const useColors = create<ColorsState>(() => ({ items: [], item: null, images: [] }));

export const ColorsStore = {
  async load() {
    const answer = await api.get<unknown>("/api/images/cluster/color", { params: QUERY }).catch(() => null);
    let groups: ColorGroup[];
    if (Array.isArray(answer)) {
      groups = answer as ColorGroup[];
    } else {
      // The server confirms the request without groups: they are formed here from the stored palettes.
      const rows = await api.get<Array<Photo & { colors?: unknown }>>("/api/images", { params: { limit: -1, deleted: false } });
      groups = groupByColor(Array.isArray(rows) ? rows : [], QUERY.min_cluster_size);
    }
    const items = groups
      .map((g) => ({ ...g, name: g.name === "-1" || g.name === "#000000" ? "#fff" : g.name, thumbnail: g.path ? thumbnailUrl(g.path) : undefined }))
      .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    useColors.setState({ items });
  },
  async read_dir(group: ColorGroup) {
    const rows = await api.post<Photo[]>("/api/images/count", { id: group.features });
    useColors.setState({ item: group, images: (Array.isArray(rows) ? rows : []).map((p) => ({ ...p, thumbnail: thumbnailUrl(p.path) })) });
  },
  unselect_dir: () => useColors.setState({ item: null, images: [] }),
};
