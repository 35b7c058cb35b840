import { create } from "zustand";
import { api } from "../lib/api";
import { fileUrl } from "../lib/urls";

export interface PuzzleConfig {
  id?: number[];
  images: string[];
  columns?: number;
  rows?: number;
  gap?: number;
  bg_image?: string;
  bg_image_blur?: number;
  bg_image_opacity?: number;
  bg_color?: string;
  border_color?: string;
  border_width?: number;
  max_width?: number;
  max_height?: number;
  resize_mode: "cover" | "contain";
  reference_size: "avg" | "min" | "max";
  waterfall: boolean;
  waterfall_fixed_width?: boolean;
  fmt?: "JPEG" | "WEBP" | "PNG";
}

export const INITIAL: PuzzleConfig = {
  images: [],
  bg_color: "#ffffff",
  border_color: "#ffffff",
  max_width: 1920,
  resize_mode: "cover",
  reference_size: "avg",
  waterfall: false,
};

export const usePuzzle = create<{ config: PuzzleConfig }>(() => ({ config: { ...INITIAL } }));

/** A grid close to square for `count` photos. */
export function squareGrid(count: number): { columns: number; rows: number } {
  const columns = Math.max(1, Math.ceil(Math.sqrt(count)));
  return { columns, rows: Math.max(1, Math.ceil(count / columns)) };
}

/** Entered rows: at most `count`, columns follow. */
export function withRows(rows: number, count: number) {
  const r = Math.min(rows, count);
  return { rows: r, columns: Math.ceil(count / r) };
}

/** Entered columns: at most `count`, rows follow. */
export function withColumns(columns: number, count: number) {
  const c = Math.min(columns, count);
  return { columns: c, rows: Math.ceil(count / c) };
}

export const PuzzleStore = {
  updateConfig(fields: Partial<PuzzleConfig>) {
    usePuzzle.setState((s) => ({ config: { ...s.config, ...fields } }));
  },
  reset() {
    usePuzzle.setState({ config: { ...INITIAL } });
  },
  /** Combines the photos; returns the file-read address of the picture (none when saved into `output`). */
  async onPuzzle(output?: string): Promise<string | null> {
    const { config } = usePuzzle.getState();
    const answer = await api.post<{ path?: string | null }>("/api/utils/combine_images", config, { params: { output, fmt: config.fmt } });
    return answer?.path ? fileUrl(answer.path) : null;
  },
};
