import { create } from "zustand";
import { api, readKv } from "../lib/api";

export interface UpgradeNotice {
  version?: string;
  readed: boolean;
  skip: boolean;
}

const KEY = "version_upgrade";

export const useUpgradeNotice = create<UpgradeNotice>(() => ({ readed: true, skip: false }));

function save(value: UpgradeNotice) {
  return api.post("/api/kv", { id: 0, key: KEY, value, status: 0, created_at: "" });
}

export const UpgradeNoticeStore = {
  async load() {
    const [version, folders] = await Promise.all([
      api.get<{ version?: string }>("/api/app/version").catch(() => ({}) as { version?: string }),
      api.get<unknown[]>("/api/folders").catch(() => []),
    ]);
    const noFolder = !Array.isArray(folders) || folders.length === 0;
    let entry: { value?: UpgradeNotice } | null = null;
    let absent = false;
    try {
      entry = await readKv<UpgradeNotice>(KEY);
      absent = entry === null;
    } catch {
      entry = null;
    }
    if (entry?.value?.readed) {
      useUpgradeNotice.setState(entry.value);
      return;
    }
    if (absent || noFolder) {
      // No entry yet: this version made whatever the library holds, so nothing is to be rebuilt.
      const value = { version: version?.version, readed: true, skip: false };
      useUpgradeNotice.setState(value);
      await save(value).catch(() => undefined);
      return;
    }
    if (entry?.value) useUpgradeNotice.setState({ ...entry.value, skip: false });
  },
  async updateConfig(change: Partial<UpgradeNotice>) {
    if (useUpgradeNotice.getState().readed && change.readed) return;
    useUpgradeNotice.setState(change);
    if (!change.skip) await save(useUpgradeNotice.getState()).catch(() => undefined);
  },
};
