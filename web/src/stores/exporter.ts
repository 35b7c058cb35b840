import { create } from "zustand";
import { api } from "../lib/api";
import { fileUrl } from "../lib/urls";

export type ExportFormat = "none" | "jpg" | "png" | "webp" | "avif";
export type ExportMode = "contain" | "cover" | "fill" | "width" | "height" | "none";
export interface ExportSize {
  width: number;
  height: number;
}
/** The page that shows a shared album exports through its own handler. */
export type ExportHandler = (format: ExportFormat, quality: number, size: ExportSize, mode: ExportMode, ignore_small: boolean) => Promise<unknown>;

export interface ExporterCache {
  visable: boolean;
  zip: boolean;
  title?: string;
  name?: string;
  image_id: number[] | (() => Promise<number[]> | number[]);
  handler?: ExportHandler;
}

const CLOSED: ExporterCache = { visable: false, zip: false, title: undefined, name: undefined, image_id: [], handler: undefined };

export const useExporter = create<{ cache: ExporterCache }>(() => ({ cache: { ...CLOSED } }));

export const ExporterStore = {
  /** Opens the dialog with the fields given. */
  exec(fields: Partial<ExporterCache>) {
    useExporter.setState({ cache: { ...CLOSED, ...fields, visable: true } });
  },
  update(fields: Partial<ExporterCache>) {
    useExporter.setState((s) => ({ cache: { ...s.cache, ...fields, visable: true } }));
  },
  close() {
    useExporter.setState({ cache: { ...CLOSED } });
  },
  async export(id: number[], to: string, zip: string | undefined, format: ExportFormat, quality: number, size: ExportSize, mode: ExportMode, ignore_small: boolean, browser = false): Promise<string> {
    const body: Record<string, unknown> = { id, to, format, quality, size, mode, ignore_small, browser };
    if (zip !== undefined) body.zip = zip;
    const answer = await api.post<{ path?: string | null }>("/api/images/export", body);
    const path = answer?.path ?? to;
    return browser ? fileUrl(path) : path;
  },
};
