import { create } from "zustand";
import { api, readKv } from "../lib/api";

export interface KvRecord {
  id: number;
  key: string;
  value: Record<string, unknown>;
  status: number;
  created_at: string;
}

export type IgnoreKind = "None" | "Glob" | "Regex";
export interface IgnoreRule {
  content: string;
  kind: IgnoreKind;
}
export interface OpenerEntry {
  path: string;
  name: string;
  type: "image_viewer" | "image_editor" | string;
  [field: string]: unknown;
}
export interface ScanOption {
  image_size_min?: number;
  image_formats?: string[];
  ignore?: IgnoreRule[];
}

export type Config = Record<string, unknown> & {
  auto_update?: boolean;
  auto_refresh_index?: boolean;
  auto_delete_missing?: boolean;
  auto_resume_index?: boolean;
  share_on_public_addresses?: boolean;
  clustering_option?: { group_threshold?: number; group_same_threshold?: number; face_threshold?: number };
  scan_option?: ScanOption;
  opener?: OpenerEntry[];
  face?: { score_thr?: number; bbox_scale?: number; bbox_square?: boolean };
  inference?: { device?: string; processing_mode?: string };
  tagger?: { language?: string; threshold?: number; model?: string };
};

/** The picture formats read without a choice of the user; the raw formats are always read. */
export const DEFAULT_WEB_FORMATS = ["JPEG", "JPG", "PNG", "GIF", "WEBP", "AVIF"];
/** Every format the indexer can read: the defaults, then those read once enabled. */
export const WEB_FORMATS = [...DEFAULT_WEB_FORMATS, "HEIC", "HEIF", "TIF", "TIFF"];
export const RAW_FORMATS = ["3FR", "ARW", "CR2", "CR3", "CRW", "DCR", "DCRAW", "ERF", "IIQ", "K25", "KDC", "MEF", "MRW", "NEF", "NRW", "ORF", "PEF", "RAF", "RAW", "RMF", "RW2", "SR2", "SRF", "X3F"];
export const ALL_FORMATS = [...WEB_FORMATS, ...RAW_FORMATS];

// The kinds as the server's settings read them; older versions stored 0, 1 and 2.
export const IGNORE_KINDS: IgnoreKind[] = ["None", "Glob", "Regex"];

/** A stored kind in its written form: numbers of older versions map back by position. */
export function ignoreKind(kind: unknown): IgnoreKind {
  if (typeof kind === "number") return IGNORE_KINDS[kind] ?? "None";
  return IGNORE_KINDS.includes(kind as IgnoreKind) ? (kind as IgnoreKind) : "None";
}

/** The rules of a stored scan option in the form the server reads. */
export function ignoreRules(option: ScanOption | undefined): IgnoreRule[] {
  return (option?.ignore ?? []).map((rule) => ({ content: String(rule?.content ?? ""), kind: ignoreKind(rule?.kind) }));
}

/** The size minimum the indexer applies (pixels of the longer side; the shorter needs half):
 * the scan option's, else the top-level setting, else 144. */
export function sizeMinimum(config: Config): number {
  const own = config.scan_option?.image_size_min ?? config.image_size_min;
  return typeof own === "number" && Number.isFinite(own) ? own : 144;
}

/** Sorts formats into the offered order. */
export function sortFormats(formats: string[]): string[] {
  return ALL_FORMATS.filter((f) => formats.includes(f));
}

/** The file name without folders and extension. */
export function baseName(path: string): string {
  const file = path.split(/[/\\]/).pop() ?? path;
  const dot = file.lastIndexOf(".");
  return dot > 0 ? file.slice(0, dot) : file;
}

/** The opener list with the entry of `type` replaced by one for `path`; the others stay. */
export function withOpener(list: OpenerEntry[] | undefined, type: string, path: string): OpenerEntry[] {
  const entries = list ?? [];
  const former = entries.find((e) => e.type === type) ?? {};
  const entry: OpenerEntry = { ...former, path, name: baseName(path), type };
  const at = entries.findIndex((e) => e.type === type);
  return at >= 0 ? entries.map((e, i) => (i === at ? entry : e)) : [...entries, entry];
}

/** A copy of `option` with `key` set, or removed when `value` is undefined. */
export function scanOption(option: ScanOption | undefined, key: keyof ScanOption, value: unknown): ScanOption {
  const next: Record<string, unknown> = { ...(option ?? {}) };
  if (value === undefined) delete next[key];
  else next[key] = value;
  return next as ScanOption;
}

interface ConfigState {
  item: KvRecord | null;
  config: Config;
}

export const useConfig = create<ConfigState>(() => ({ item: null, config: {} }));

function withDefaults(value: unknown): Config {
  const config = typeof value === "object" && value !== null && !Array.isArray(value) ? { ...(value as Config) } : {};
  if (config.auto_update === undefined) config.auto_update = true;
  // Rules stored by older versions as numbers are shown, and written back, as the server reads them.
  if (config.scan_option?.ignore) config.scan_option = { ...config.scan_option, ignore: ignoreRules(config.scan_option) };
  return config;
}

const record = (value: Config): KvRecord => ({ id: 0, key: "config", value, status: 0, created_at: "" });

export const ConfigStore = {
  get: useConfig.getState,

  async load(): Promise<Config> {
    const item = (await readKv<Config>("config").catch(() => undefined)) as KvRecord | null | undefined;
    if (item === undefined) return {};
    if (item === null) {
      // A first run: the defaults become the stored settings.
      const config = withDefaults(useConfig.getState().config);
      useConfig.setState({ config });
      void ConfigStore.create(record(config)).catch(() => undefined);
      return {};
    }
    const config = withDefaults(item.value);
    // A settings write that left after this read began holds newer settings than the reply.
    if (pendingWrites > 0) return { ...useConfig.getState().config };
    useConfig.setState({ item, config });
    return { ...config };
  },
  async create(item: KvRecord) {
    const answer = await api.post("/api/kv", item);
    await ConfigStore.load();
    return answer;
  },
  async update(item: KvRecord) {
    const answer = await api.put(`/api/kv/${item.id}`, item);
    await ConfigStore.load();
    return answer;
  },
  async delete(id: number) {
    const answer = await api.delete(`/api/kv/${id}`);
    await ConfigStore.load();
    return answer;
  },
  /** Replaces the given top-level keys and stores the whole settings document. Writes go one at
   *  a time, each with the settings as they are when it leaves: two in flight could be answered in
   *  either order, and the older document would then be the one stored. */
  updateConfig(part: Partial<Config>) {
    useConfig.setState({ config: { ...useConfig.getState().config, ...part } as Config });
    pendingWrites += 1;
    const write = writes.then(() => api.post("/api/kv", record(useConfig.getState().config)));
    writes = write.catch(() => undefined);
    return write
      .finally(() => (pendingWrites -= 1))
      .then(async (answer) => {
        if (pendingWrites === 0) await ConfigStore.load();
        return answer;
      });
  },
};

let writes: Promise<unknown> = Promise.resolve();
let pendingWrites = 0;
