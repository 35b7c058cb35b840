// The card of an album-like record (albums, labels, groups, persons) and the menu they share.
import { useState, type ReactNode } from "react";
import { Notices } from "../lib/notices";
import type { Photo } from "../stores/imageAction";
import { ContextMenu, type ContextEntry } from "./ContextMenu";
import { Icon } from "../ui/icons";
import { Button, Dialog } from "../ui/kit";

export interface ExportRequest {
  image_id: number[] | (() => Promise<number[]>);
  zip: boolean;
  title: string;
  name: string;
}

// Seams other views fill: the exporter dialog and the album-sharing dialog. Until one is set
// its entries say what is missing instead of failing silently.
export const cardHooks = {
  export: null as null | ((request: ExportRequest) => void | Promise<unknown>),
  share: null as null | ((album: { id: number; name: string; share?: string | null; password?: string | null }) => void),
};

/** The export entries of a card: ids are collected when the export starts. */
export function exportEntries(t: (key: string) => string, name: string, photos: () => Promise<Photo[]>): ContextEntry[] {
  const run = (zip: boolean, title: string) => () => {
    const request: ExportRequest = { image_id: async () => (await photos()).map((p) => p.id), zip, title, name };
    if (cardHooks.export) void Promise.resolve(cardHooks.export(request)).catch(() => undefined);
    else Notices.toast(t("menu_export_image"), { type: "warning" });
  };
  return [
    { label: t("menu_export_folder"), onSelect: run(false, t("menu_export_folder")) },
    { label: t("menu_export_zip"), onSelect: run(true, t("menu_export_zip")) },
  ];
}

export interface CardProps {
  id: number;
  picture?: string;
  label: ReactNode;
  count: number;
  shared?: boolean;
  round?: boolean;
  selected?: boolean;
  tooltip?: string;
  /** Entries in the menu's order: the caller builds them with `cardEntries`. */
  entries: ContextEntry[];
  onClick?: (event: React.MouseEvent) => void;
  extra?: ReactNode;
}

/** The built-in picture of an album without a cover. */
export function EmptyAlbum(props: { size?: number }) {
  return (
    <span className="empty-album" style={{ width: props.size, height: props.size }} data-testid="empty-album">
      <Icon name="album" size={(props.size ?? 96) / 2} />
    </span>
  );
}

export function Card(props: CardProps) {
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [failed, setFailed] = useState(false);
  return (
    <div
      className={`album-card ${props.selected ? "selected" : ""}`}
      data-testid="album-card"
      data-id={props.id}
      title={props.tooltip}
      onClick={props.onClick}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu({ x: e.clientX, y: e.clientY });
      }}
    >
      <div className={`album-card-picture ${props.round ? "round" : ""}`}>
        {props.picture && !failed ? <img src={props.picture} alt="" loading="lazy" onError={() => setFailed(true)} /> : <EmptyAlbum />}
        {props.shared && (
          <span className="album-card-shared" data-testid="share-mark" aria-label="shared">
            <Icon name="copy" size={12} />
          </span>
        )}
        {props.extra}
      </div>
      <div className="album-card-label">
        <span className="album-card-name">{props.label}</span>
        <button
          className="icon-button album-card-menu"
          aria-label="menu"
          onClick={(e) => {
            e.stopPropagation();
            setMenu({ x: e.clientX, y: e.clientY });
          }}
        >
          <Icon name="menu" size={14} />
        </button>
      </div>
      <ContextMenu at={menu} entries={props.entries} onClose={() => setMenu(null)} />
    </div>
  );
}

/** The shared menu: leading entries, rename, the file-edit submenu (editable cards only), copy
 * as album, export, trailing entries, and delete after its confirmation. */
export function cardEntries(
  t: (key: string) => string,
  options: {
    leading?: ContextEntry[];
    rename?: { label?: string; onSelect: () => void };
    fileEdit?: ContextEntry[];
    copyAsAlbum?: () => void;
    middle?: ContextEntry[];
    exports: ContextEntry[];
    trailing?: ContextEntry[];
    onDelete: () => void | Promise<unknown>;
  },
): ContextEntry[] {
  const out: ContextEntry[] = [...(options.leading ?? [])];
  if (options.rename) out.push({ label: options.rename.label ?? t("album_page_rename"), onSelect: options.rename.onSelect });
  if (options.fileEdit) out.push({ label: t("album_page_file_edit"), children: options.fileEdit });
  if (options.copyAsAlbum) out.push({ label: t("album_page_copy_as_album"), onSelect: options.copyAsAlbum });
  out.push(...(options.middle ?? []));
  out.push(...options.exports, ...(options.trailing ?? []));
  out.push({
    label: t("album_page_delete"),
    tone: "danger",
    testId: "card-delete",
    onSelect: async () => {
      if (!(await Notices.confirm(t("album_page_delete_confirm"), t("album_page_delete_title")))) return;
      await Promise.resolve(options.onDelete()).catch(() => undefined);
    },
  });
  return out;
}

/** A dialog of fields with Cancel and Confirm, in the album pages' words. */
export function FormDialog(props: { open: boolean; title: string; cancel: string; confirm: string; onClose: () => void; onConfirm: () => void; children: ReactNode; width?: string }) {
  return (
    <Dialog
      open={props.open}
      title={props.title}
      width={props.width}
      onClose={props.onClose}
      footer={
        <>
          <Button onClick={props.onClose}>{props.cancel}</Button>
          <Button kind="primary" onClick={props.onConfirm}>
            {props.confirm}
          </Button>
        </>
      }
    >
      {props.children}
    </Dialog>
  );
}
