import { create } from "zustand";
import { api } from "../lib/api";
import { invoke, isDesktop } from "../lib/desktop";
import { refreshViews } from "./refresh";

export interface Tracker {
  alive?: boolean;
  action?: string;
  scanning?: boolean;
  indexing?: boolean;
  progress?: [number, number];
  /** The step of the pass at work: "scanning", "thumbnails", "analysis" or "grouping". */
  stage?: string;
}

export interface Microtask {
  name: string;
  status: number;
  progress: [number, number];
}

export interface VersionRecord {
  version?: string;
  product_name?: string;
  arch?: string;
  system?: { osName?: string; osVersion?: string };
  build_time?: string;
  commit_id?: string;
  docker?: boolean;
}

export interface ShellUpdate {
  version: string;
  date?: string;
  body?: string;
}

export interface Status {
  tracker: Tracker | null;
  watch: boolean;
  embedded: boolean;
  ready: boolean;
  ocr: { visible: boolean; progress: number; total: number };
  tagging: [number, number];
  microtask: Microtask[];
  // The live connection to the server dropped and has not come back yet.
  offline: boolean;
}

export interface AppState {
  current: { folder?: string; path?: string };
  indexed: boolean;
  version: VersionRecord;
  status: Status;
  update: {
    update: ShellUpdate | null;
    progress: number;
    visible: boolean;
    download: 0 | 1 | 2;
    latest: boolean;
    updateable: { version?: string; url?: string } | null;
    // False once the server said no update feed is configured; null before it was asked.
    configured: boolean | null;
  };
  onnxruntime: { enabled: boolean; message: string };
}

export const useApp = create<AppState>(() => ({
  current: {},
  indexed: false,
  version: {},
  status: {
    tracker: null,
    watch: false,
    embedded: false,
    ready: false,
    ocr: { visible: false, progress: 0, total: 0 },
    tagging: [0, 0],
    microtask: [],
    offline: false,
  },
  update: { update: null, progress: 0, visible: false, download: 0, latest: false, updateable: null, configured: null },
  onnxruntime: { enabled: false, message: "" },
}));

// The server's answer when no update feed is set up.
const NO_FEED = "no update feed configured";

const setStatus = (part: Partial<Status>) => useApp.setState((s) => ({ status: { ...s.status, ...part } }));
const setUpdate = (part: Partial<AppState["update"]>) => useApp.setState((s) => ({ update: { ...s.update, ...part } }));

/** Merges background task entries: same names are replaced, finished ones dropped. */
export function mergeMicrotasks(current: Microtask[], incoming: Microtask[]): Microtask[] {
  const names = new Set(incoming.map((m) => m.name));
  return [...current.filter((m) => !names.has(m.name)), ...incoming].filter((m) => m.status !== 2);
}

const blank = (text?: string) => {
  const trimmed = (text ?? "").trim();
  return trimmed === "" ? undefined : trimmed;
};

export const AppStore = {
  get: useApp.getState,

  readyCheck() {
    api
      .get<{ message?: string }>("/_ping")
      .then((answer) => {
        if (answer?.message === "ok") setStatus({ ready: true });
        else setTimeout(AppStore.readyCheck, 200);
      })
      .catch(() => setTimeout(AppStore.readyCheck, 200));
  },
  async appVersion() {
    const version = await api.get<VersionRecord>("/api/app/version");
    useApp.setState({ version: version ?? {} });
  },
  async checkIndexed() {
    const answer = await api.get<{ is_indexed?: boolean }>("/api/virtual_directories/is_image_indexed");
    useApp.setState({ indexed: !!answer?.is_indexed });
  },
  /** Asks the server's update feed; a missing feed is a setting, not a failure. */
  async checkUpdateable() {
    const answer = await api.get<Record<string, unknown>>("/api/app/upgradeable");
    if (answer && typeof answer === "object" && "version" in answer) {
      setUpdate({ updateable: answer as { version?: string; url?: string }, configured: true });
      return;
    }
    const error = typeof answer?.error === "string" ? answer.error : "";
    if (error === NO_FEED) setUpdate({ updateable: null, configured: false });
    else {
      setUpdate({ updateable: null, configured: true });
      if (error) console.warn(error);
    }
  },
  async checkUpdate(show = false) {
    await AppStore.checkUpdateable().catch(() => undefined);
    if (useApp.getState().update.configured === false) {
      setUpdate({ update: null, latest: false, visible: show });
      return;
    }
    if (!isDesktop()) {
      setUpdate({ update: null, latest: !useApp.getState().update.updateable, visible: show });
      return;
    }
    const update = await invoke<ShellUpdate | null>("plugin:updater|check");
    setUpdate({ update: update ?? null, visible: !!update || show, latest: !update });
  },
  async doUpdate() {
    if (useApp.getState().update.download === 1) return;
    try {
      const update = await invoke<ShellUpdate | null>("plugin:updater|check");
      setUpdate({ download: 1, update: update ?? null });
      await invoke("plugin:updater|download_and_install");
      setUpdate({ download: 2 });
    } catch (error) {
      setUpdate({ download: 0 });
      throw error;
    }
  },
  async fetchStatus() {
    const answer = await api.get<{ running?: boolean }>("/api/images/scan/status");
    setStatus({ tracker: { ...(useApp.getState().status.tracker ?? {}), alive: !!answer?.running } });
    return answer;
  },
  updateStatus(part: Partial<Status>) {
    const { microtask, ...rest } = part;
    const current = useApp.getState().status;
    setStatus({ ...rest, ...(microtask ? { microtask: mergeMicrotasks(current.microtask, microtask) } : {}) });
  },
  updateVisible(visible: boolean) {
    setUpdate({ visible });
  },
  async refresh_onnxruntime() {
    const answer = await api.get<{ message?: string; enabled?: boolean }>("/api/app/onnxruntime");
    useApp.setState({ onnxruntime: { enabled: !!answer?.enabled, message: answer?.message ?? "" } });
  },
  updateCurrent(folder?: string, path?: string) {
    useApp.setState({ current: { folder: blank(folder), path: blank(path) } });
  },
  resetState() {
    useApp.setState({ current: {} });
  },
  resetDatabase: () => api.get("/api/utils/reset_database"),
  optimizeDatabase: () => api.get("/api/utils/optimize_database"),
  refresh(names: string[]) {
    refreshViews(names);
  },
};
