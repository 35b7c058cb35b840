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
