import { useEffect } from "react";
import { EventBus } from "../lib/eventbus";
import { DESKTOP, listenShell } from "../lib/desktop";
import { Notices } from "../lib/notices";
import { t } from "../i18n";
import { AppStore, type Microtask, type Tracker } from "../stores/app";
import { currentViewNames, refreshViews, reloadViews } from "../stores/refresh";
import { useClassifying } from "../stores/smartAlbums";

type Reaction = (payload: unknown) => void;

// Views' stores hook in here for reloads that follow events (the all-photos list, the tags).
export const followUps = {
  indexDone: [] as Array<() => void>,
  taggingDone: [] as Array<() => void>,
};

// While an index pass runs, the page shown takes in its new photos every few seconds; the end
// of the pass reloads it once more.
const PASS_RELOAD_MS = 3000;
let passTimer: ReturnType<typeof setInterval> | null = null;
function followPass(alive: boolean) {
  if (alive && passTimer === null) passTimer = setInterval(() => reloadViews(currentViewNames()), PASS_RELOAD_MS);
  if (!alive && passTimer !== null) {
    clearInterval(passTimer);
    passTimer = null;
  }
}

export const REACTIONS: Record<string, Reaction> = {
  extract(payload) {
    if (!payload || typeof payload !== "object") return;
    const tracker = payload as Tracker;
    followPass(!!tracker.alive);
    if (tracker.alive) {
      AppStore.updateStatus({ tracker });
      return;
    }
    reloadViews(currentViewNames());
    followUps.indexDone.forEach((f) => f());
    AppStore.checkIndexed().catch(() => undefined);
    // One notice ends the pass: the pictures it left out, on purpose or unreadable, are said in
    // it, not silently missing.
    const { skipped: unreadable = 0, skipped_small: small = 0, skipped_format: format = 0 } = payload as { skipped?: number; skipped_small?: number; skipped_format?: number };
    const lines = [t("sidebar_index_task_done")];
    if (small > 0 || format > 0) lines.push(t("sidebar_index_passed_over", { small, format }));
    if (unreadable > 0) lines.push(t("sidebar_index_unreadable", { n: unreadable }));
    Notices.success(lines.join("\n"), t("sidebar_index_done"));
    AppStore.updateStatus({ watch: false, tracker: null });
  },
  watch() {
    AppStore.updateStatus({ watch: true });
  },
  embedded() {
    AppStore.updateStatus({ embedded: true });
  },
  tagging(payload) {
    if (!Array.isArray(payload) || payload.length < 2) return;
    const pair: [number, number] = [Number(payload[0]), Number(payload[1])];
    AppStore.updateStatus({ tagging: pair });
    if (pair[0] === pair[1]) followUps.taggingDone.forEach((f) => f());
  },
  // A grouping job shows as a mark that does not block the page, so the user can go on
  // elsewhere while it runs; its end reloads the label views.
  classification(payload) {
    const status = (payload as { status?: number } | null)?.status;
    if (status === 0) useClassifying.setState({ running: true });
    else {
      useClassifying.setState({ running: false });
      EventBus.fire("classification", payload);
    }
  },
  common(payload) {
    const task = payload as Microtask | null;
    if (!task || typeof task.name !== "string") return;
    AppStore.updateStatus({ microtask: [task] });
    window.dispatchEvent(new CustomEvent(task.name, { detail: task }));
  },
  database_reset() {
    refreshViews(window.location.pathname.split("/").filter((s) => s !== ""));
  },
};

/** The server's live connection: a drop shows at once in the status bar; its return reloads the
 * page shown and the status it may have missed meanwhile. */
function linkLost() {
  followPass(false);
  AppStore.updateStatus({ offline: true });
}
function linkBack() {
  if (!AppStore.get().status.offline) return;
  AppStore.updateStatus({ offline: false });
  reloadViews(currentViewNames());
  AppStore.checkIndexed().catch(() => undefined);
  AppStore.fetchStatus()
    .then((answer) => followPass(!!answer?.running))
    .catch(() => undefined);
}

/** Installs the event reactions while mounted: the shell's events in the desktop window, the websocket's in a browser. */
export function useEventReactions() {
  useEffect(() => {
    const stops: Array<() => void> = [];
    for (const [name, react] of Object.entries(REACTIONS)) {
      if (DESKTOP) {
        stops.push(listenShell(name, (event) => react(event.payload)));
      } else {
        const handler = (event: Event) => react(((event as CustomEvent).detail as { payload?: unknown } | null)?.payload);
        window.addEventListener(`websocket:${name}`, handler);
        stops.push(() => window.removeEventListener(`websocket:${name}`, handler));
      }
    }
    window.addEventListener("websocket:disconnect", linkLost);
    window.addEventListener("websocket:connect", linkBack);
    stops.push(() => window.removeEventListener("websocket:disconnect", linkLost));
    stops.push(() => window.removeEventListener("websocket:connect", linkBack));
    return () => stops.forEach((stop) => stop());
  }, []);
}
