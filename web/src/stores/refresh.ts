// The views' stores register here how they drop or reload their data; `AppStore.refresh`
// reaches them by view name.
export const VIEW_NAMES = ["album", "all", "duplicate", "face", "folder", "geo", "person", "search", "tags", "timeline", "trash"] as const;
export type ViewName = (typeof VIEW_NAMES)[number];

type Refresher = (clear: boolean) => void;
const refreshers = new Map<ViewName, Refresher>();
let folderTreeEmpty = () => false;

export function registerRefresher(name: ViewName, refresher: Refresher) {
  refreshers.set(name, refresher);
}

/** The folders view tells whether its tree is empty: then the stores clear instead of reloading. */
export function registerFolderTreeEmpty(probe: () => boolean) {
  folderTreeEmpty = probe;
}

export function refreshViews(names: string[]) {
  const all = names.includes("all");
  const clear = folderTreeEmpty();
  for (const name of VIEW_NAMES) {
    if (all || names.includes(name)) refreshers.get(name)?.(clear);
  }
}

/** The views named in the page's address (`/home/folder` names "folder"). */
export function currentViewNames(): string[] {
  return window.location.pathname.split("/").filter((s) => s !== "");
}

/** Reloads exactly the named views from the server without clearing them first, so a grid keeps
 * its rows (and the user's scroll position) while the new list is on its way. */
export function reloadViews(names: string[]) {
  for (const name of VIEW_NAMES) if (names.includes(name)) refreshers.get(name)?.(false);
}
