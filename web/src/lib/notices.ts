import type { ReactNode } from "react";
import { create } from "zustand";
import { localModelMessage } from "./modelMessage";

export type NoticeType = "alert" | "confirm" | "info" | "success" | "error" | "warning" | "loading" | "toast";

export interface Notice {
  type: NoticeType;
  id: number;
  message: string;
  title: string;
  content?: ReactNode;
  callback?: (ok: boolean) => void;
  okText?: string;
  cancelText?: string;
  className?: string;
  experiment?: boolean;
}

const TITLES: Record<NoticeType, [string, string]> = {
  alert: ["Alert", "提示"],
  confirm: ["Please confirm the following operation: ", "请确认以下操作: "],
  info: ["Info", "信息"],
  success: ["Operation Success", "操作成功"],
  warning: ["Warning", "警告"],
  error: ["Operation Failed", "操作失败"],
  toast: ["Toast", "提示"],
  loading: ["Loading", "加载中"],
};

/** The default title of a notice type in the page's language. */
export function defaultTitle(type: NoticeType): string {
  const language = document.documentElement.lang || navigator.language || "en-US";
  return TITLES[type][language.toLowerCase().startsWith("zh") ? 1 : 0];
}

interface NoticeState {
  items: Notice[];
}

export const useNotices = create<NoticeState>(() => ({ items: [] }));

let counter = 0;

function show(notice: Omit<Notice, "id" | "title" | "message"> & { title?: string; message?: unknown }): Notice {
  const entry: Notice = {
    ...notice,
    id: counter++,
    message: notice.message === undefined || notice.message === null ? "" : String(notice.message),
    title: notice.title || defaultTitle(notice.type),
  };
  useNotices.setState((s) => ({ items: [...s.items, entry] }));
  return entry;
}

function remove(predicate: (n: Notice) => boolean, result?: boolean) {
  const removed = useNotices.getState().items.filter(predicate);
  useNotices.setState((s) => ({ items: s.items.filter((n) => !predicate(n)) }));
  for (const n of removed) n.callback?.(result ?? false);
}

export interface UnwrapOptions {
  loading?: boolean | string;
  success?: string;
  error?: string;
  alert?: boolean;
  duration?: number;
  allows?: Array<"success" | "error">;
  ignoreNull?: boolean;
  exec_duration?: number;
}

function messageOf(value: unknown): string | undefined {
  if (typeof value === "object" && value !== null && "message" in value) {
    const m = (value as { message: unknown }).message;
    if (m !== undefined && m !== null && m !== "") return localModelMessage(String(m));
  }
  return undefined;
}

export const Notices = {
  alert(message: unknown, title?: string, content?: ReactNode) {
    return new Promise<boolean>((resolve) => show({ type: "alert", message, title, content, callback: resolve }));
  },
  confirm(message: unknown, title?: string, content?: ReactNode, extra: Partial<Notice> = {}) {
    return new Promise<boolean>((resolve) =>
      show({ ...extra, type: "confirm", message, title, content, callback: resolve }),
    );
  },
  info: (message: unknown, title?: string) => show({ type: "info", message, title }),
  success: (message: unknown, title?: string) => show({ type: "success", message, title }),
  error: (message: unknown, title?: string) => show({ type: "error", message, title }),
  warning: (message: unknown, title?: string) => show({ type: "warning", message, title }),
  loading: (message?: unknown, title?: string, experiment = false) => show({ type: "loading", message, title, experiment }),
  toast(message: unknown, options: { duration?: number; type?: string } = {}) {
    const entry = show({ type: "toast", message, className: options.type ?? "info" });
    setTimeout(() => Notices.close_by(entry.id), (options.duration ?? 3) * 1000);
    return entry;
  },
  close(type?: NoticeType, result?: boolean) {
    remove((n) => type === undefined || n.type === type, result);
  },
  close_by(id: number) {
    useNotices.setState((s) => ({ items: s.items.filter((n) => n.id !== id) }));
  },
  items: () => useNotices.getState().items,
  sleep: (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)),

  async unwrap<T>(call: Promise<T>, options: UnwrapOptions = {}): Promise<T> {
    const allows = options.allows ?? ["success", "error"];
    if (options.loading) Notices.loading(options.loading === true ? "" : options.loading);
    const [outcome] = await Promise.allSettled([call, Notices.sleep(options.exec_duration ?? 0)]);
    if (outcome.status === "fulfilled") {
      const result = outcome.value;
      if (options.ignoreNull && result === null) return result;
      const text = messageOf(result) ?? options.success ?? defaultTitle("success");
      Notices.close("loading");
      if (allows.includes("success")) {
        if (options.alert) Notices.success(text);
        else Notices.toast(text, { duration: options.duration, type: "success" });
      }
      return result;
    }
    const failure: unknown = outcome.reason;
    const text = messageOf(failure) ?? options.error ?? defaultTitle("error");
    Notices.close();
    if (allows.includes("error")) {
      if (options.alert) Notices.error(text);
      else Notices.toast(text, { duration: options.duration, type: "error" });
    }
    throw failure;
  },
};
