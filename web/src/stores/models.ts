import { create } from "zustand";
import { api } from "../lib/api";

/** One model as the diagnostics list it. */
export interface ModelInfo {
  id: string;
  name: string;
  files: string[];
  file: string;
  folders: string[];
  present: boolean;
  built_in: boolean;
  path: string | null;
  /** The file name of what is used; tells the named face detector from the light one. */
  in_use: string | null;
  load: "loaded" | "failed" | "not_loaded";
  load_error: string | null;
}

interface ModelsState {
  models: ModelInfo[] | null;
  folder: string;
}

export const useModels = create<ModelsState>(() => ({ models: null, folder: "" }));

let pending: Promise<void> | null = null;

export const ModelsStore = {
  /** Reads the list anew (a model file added meanwhile shows at once); one request at a time. */
  load(): Promise<void> {
    if (pending) return pending;
    pending = api
      .get<{ models?: ModelInfo[]; models_folder?: string }>("/api/app/deps")
      .then((answer) => {
        if (Array.isArray(answer?.models)) useModels.setState({ models: answer.models, folder: answer.models_folder ?? "" });
      })
      .catch(() => undefined)
      .finally(() => (pending = null));
    return pending;
  },
  /** The first of the models that is missing, once the list is known. */
  firstMissing(ids: string[]): ModelInfo | null {
    const models = useModels.getState().models ?? [];
    return models.find((m) => ids.includes(m.id) && !m.present) ?? null;
  },
};
