// Context-menu entries of the photo grid that reach the preferences' openers, the photo tools,
// the places and the grouping by example photos.
import type { TFunction } from "i18next";
import { api } from "../lib/api";
import { open } from "../lib/bridge";
import { Notices } from "../lib/notices";
import type { OpenerEntry } from "../stores/config";
import { ImageActionStore, type Photo } from "../stores/imageAction";
import { PlacesStore, usePlaces } from "../stores/places";
import type { ContextEntry } from "./ContextMenu";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export const PhotoTools = {
  /** One entry per configured program, viewers after editors (by type, descending). */
  openers(list: OpenerEntry[] | undefined, photo: Photo, t: TFunction): ContextEntry[] {
    const entries = (list ?? []).filter((e) => e && typeof e.path === "string" && e.path !== "");
    entries.sort((a, b) => (a.type < b.type ? 1 : a.type > b.type ? -1 : 0));
    return entries.map((e) => {
      const role = e.type === "image_viewer" ? ` (${t("images_view_preview")})` : e.type === "image_editor" ? ` (${t("images_view_edit")})` : "";
      const args = Array.isArray(e.args) ? (e.args as unknown[]).map(String) : undefined;
      return {
        label: `${e.name || e.path}${role}`,
        testId: `opener-${e.type}`,
        onSelect: () => quiet(Notices.unwrap(Promise.resolve(open(photo.path, false, { cmd: e.path, args })), { allows: ["error"] })),
      };
    });
  },

  utils(t: TFunction): ContextEntry {
    const { items, ids } = ImageActionStore.get();
    const children: ContextEntry[] = [
      { label: t("images_view_compare"), testId: "tool-compare", disabled: items.length < 2, onSelect: () => ImageActionStore.compare() },
      { label: t("utils_puzzle.title"), testId: "tool-puzzle", disabled: items.length < 2 && ids.length < 2, onSelect: () => ImageActionStore.puzzle() },
    ];
    if (ids.length > 0) {
      const group = (semantic: boolean) => async () => {
        if (!(await Notices.confirm(t("group_ai_page_group_by_image.confirm")))) return;
        const chosen = ImageActionStore.get().ids;
        quiet(Notices.unwrap(api.post("/api/virtual_directories/by_image_folder", { id: chosen, is_semantic: semantic }), { loading: true }));
        ImageActionStore.updateCrossPageSelected({ enabled: false });
      };
      const base = t("group_ai_page_group_by_image.group_by_image");
      children.push({ label: `${base} - ${t("group_ai_page_group_by_image.by_similarity")}`, onSelect: group(false) });
      children.push({ label: `${base} - ${t("group_ai_page_group_by_image.by_semantics")}`, onSelect: group(true) });
    }
    return { label: t("images_view_utils"), testId: "tools", children };
  },

  places(ids: () => number[], t: TFunction): ContextEntry[] {
    const { items, item } = usePlaces.getState();
    const others = items.filter((p) => p.id !== item?.id);
    if (others.length === 0) return [];
    return [
      {
        label: t("images_view_add_to_place"),
        children: others.map((place) => ({ label: place.name, onSelect: () => quiet(Notices.unwrap(PlacesStore.into_dir(place.id, ids()))) })),
      },
    ];
  },
};
