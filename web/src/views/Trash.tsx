import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { ContextMenu, type ContextEntry } from "../components/ContextMenu";
import { PageHeader } from "../components/SearchBox";
import { TrashStore, useTrash } from "../stores/trash";
import type { Photo } from "../stores/imageAction";
import { Button } from "../ui/kit";
import { Icon } from "../ui/icons";
import { Empty } from "./AllPhotos";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export function Trash() {
  const { t } = useTranslation();
  const items = useTrash((s) => s.items);
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; photo: Photo } | null>(null);

  useEffect(() => quiet(TrashStore.load()), []);

  const deleted = { success: t("trash_page_delete_all_success"), error: t("trash_page_delete_all_error") };
  const restoreAll = () => quiet(Notices.unwrap(TrashStore.enable_all(), { success: t("trash_page_restore_all_success"), error: t("trash_page_restore_all_error") }));
  const deleteAll = async () => {
    if (await Notices.confirm(t("trash_page_delete_all_alert"), t("trash_page_delete_all_confirm"))) quiet(Notices.unwrap(TrashStore.delete_all(), deleted));
  };
  // Files leave the disk only after a confirmation that names how many go.
  const deleteAllFromDisk = async () => {
    // The server removes every trashed photo, whatever the page lists.
    const count = await TrashStore.count().catch(() => useTrash.getState().items.length);
    if (await Notices.confirm(`${t("trash_page_delete_all_disk_alert")} (${count})`, t("trash_page_delete_all_confirm"))) quiet(Notices.unwrap(TrashStore.delete_all(true), deleted));
  };
  const entries = (photo: Photo): ContextEntry[] => [
    { label: t("trash_page_restore"), onSelect: () => quiet(Notices.unwrap(TrashStore.enable(photo.id))) },
    {
      label: t("trash_page_delete"),
      tone: "danger",
      onSelect: async () => {
        if (await Notices.confirm(t("trash_page_delete_all_alert"), t("trash_page_delete_all_confirm"))) quiet(Notices.unwrap(TrashStore.delete(photo.id)));
      },
    },
    {
      label: t("trash_page_delete_disk"),
      tone: "danger",
      onSelect: async () => {
        const text = t("trash_page_delete_all_disk_alert_name").replace("{name}", photo.name);
        if (await Notices.confirm(text, t("trash_page_delete_all_confirm"))) quiet(Notices.unwrap(TrashStore.delete(photo.id, true)));
      },
    },
  ];
  return (
    <div className="view">
      <PageHeader>
        <Icon name="trash" />
        <span className="page-title">{t("trash_page_title")}</span>
        <span data-testid="trash-count">{`(${items.length})`}</span>
        <span className="spacer" />
        <Button onClick={restoreAll}>{t("trash_page_restore_all")}</Button>
        <Button onClick={deleteAll}>{t("trash_page_delete_all")}</Button>
        <Button onClick={deleteAllFromDisk}>{t("trash_page_delete_all_disk")}</Button>
      </PageHeader>
      {items.length === 0 ? (
        <Empty />
      ) : (
        <div className="tile-grid" data-testid="trash-grid">
          {items.map((photo) => (
            <div
              key={photo.id}
              className="tile trash-tile"
              data-id={photo.id}
              onContextMenu={(e) => {
                e.preventDefault();
                setMenu({ at: { x: e.clientX, y: e.clientY }, photo });
              }}
            >
              <img src={photo.thumbnail_url} alt="" loading="lazy" />
              <div className="tile-name" title={photo.name}>
                {photo.name}
              </div>
              <div className="tile-sub">{photo.width && photo.height ? `${photo.width} x ${photo.height}` : ""}</div>
            </div>
          ))}
        </div>
      )}
      <ContextMenu at={menu?.at ?? null} entries={menu ? entries(menu.photo) : []} onClose={() => setMenu(null)} />
    </div>
  );
}
