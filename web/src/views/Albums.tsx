import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { editRoutes, type EditTask } from "../lib/fileEdit";
import { Notices } from "../lib/notices";
import { sendExifEdit } from "../lib/exifEdit";
import { ShareBadge, shareAlbum, sharingThrough } from "../components/AlbumShare";
import { Card, cardEntries, cardHooks, EmptyAlbum, exportEntries, FormDialog } from "../components/CardMenu";
import { ExifEditor } from "../components/Exif";
import { LibraryFolderPicker } from "../components/LibraryFolderPicker";
import { executeTasks, FolderOperationDialog } from "../components/FileEdit";
import { Pager } from "../components/Pager";
import { PhotoGrid } from "../components/PhotoGrid";
import { FolderBadge, PageHeader } from "../components/SearchBox";
import { AlbumStore, pageSlice, useAlbums, type Album } from "../stores/albums";
import { AppStore } from "../stores/app";
import { ImageActionStore } from "../stores/imageAction";
import { ToolsStore } from "../stores/tools";
import { Button, Dialog } from "../ui/kit";
import { Icon } from "../ui/icons";
import { Empty } from "./AllPhotos";

// Sharing writes the album through the store, whose reload brings the card's badge.
const albumSharing = sharingThrough((album) => AlbumStore.update(album as Album));
cardHooks.share = (album) => void shareAlbum(album, albumSharing);

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

/** Name and description fields of a rename, read back through the ref when confirmed. */
function RenameFields(props: { album: Album; out: { name: string; description: string }; onEnter: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState(props.album.name ?? "");
  const [description, setDescription] = useState(props.album.description ?? "");
  props.out.name = name;
  props.out.description = description;
  return (
    <div className="rename-fields">
      <label>
        {t("album_page_name_label")}
        <input aria-label="album name" autoFocus value={name} onChange={(e) => setName(e.target.value.trim())} onKeyDown={(e) => e.key === "Enter" && props.onEnter()} />
      </label>
      <label>
        {t("album_page_description_label")}
        <textarea aria-label="album description" rows={10} placeholder={t("album_page_description_placeholder")} value={description} onChange={(e) => setDescription(e.target.value.trim())} />
      </label>
    </div>
  );
}

/** Rename dialog of an album: nothing changes with an empty name. */
export async function renameAlbum(t: (k: string) => string, album: Album) {
  const out = { name: album.name ?? "", description: album.description ?? "" };
  const ok = await Notices.confirm(
    t("album_page_rename_confirm"),
    t("album_page_rename_title"),
    <RenameFields album={album} out={out} onEnter={() => document.querySelector<HTMLButtonElement>(".notice-buttons .kit-primary")?.click()} />,
  );
  if (!ok || out.name === "") return;
  await Notices.unwrap(AlbumStore.update({ ...album, name: out.name, description: out.description }), { duration: 1.5 }).catch(() => undefined);
}

function CreateDialog(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState("");
  const [matcher, setMatcher] = useState("");
  const confirm = async () => {
    if (name.trim() === "") return;
    await Notices.unwrap(AlbumStore.create(name.trim(), matcher === "" ? undefined : matcher)).catch(() => undefined);
    setName("");
    setMatcher("");
    props.onClose();
  };
  return (
    <FormDialog
      open={props.open}
      title={t("album_page_create_title")}
      // Wide enough for the matcher's hint.
      width="30rem"
      cancel={t("album_page_create_cancel")}
      confirm={t("album_page_create_confirm")}
      onClose={props.onClose}
      onConfirm={() => void confirm()}
    >
      <div className="form-fields">
        <label>
          {t("album_page_create_placeholder")}
          <input aria-label="new album name" placeholder={t("album_page_create_placeholder")} value={name} onChange={(e) => setName(e.target.value)} onKeyDown={(e) => e.key === "Enter" && void confirm()} />
        </label>
        <label>
          {t("album_page_create_matcher")}
          <input aria-label="matcher" placeholder={t("album_page_create_matcher_placeholder")} value={matcher} onChange={(e) => setMatcher(e.target.value.trim())} />
        </label>
        <small>{t("album_page_create_matcher_description")}</small>
      </div>
    </FormDialog>
  );
}

/** Copy or merge the album chosen by `prepMove` into another one. */
function MergeDialog() {
  const { t } = useTranslation();
  const temp = useAlbums((s) => s.temp);
  const items = useAlbums((s) => s.items);
  const [target, setTarget] = useState<number | null>(null);
  useEffect(() => setTarget(null), [temp.item]);
  const source = temp.item;
  const close = () => AlbumStore.cancelMove();
  return (
    <Dialog
      open={source !== null}
      title={t("album_page_merge_title")}
      onClose={close}
      footer={
        <>
          <Button onClick={close}>{t("album_page_merge_cancel")}</Button>
          <Button
            kind="primary"
            onClick={async () => {
              if (!source || target === null) return;
              close();
              await Notices.unwrap(AlbumStore.move(source.id, target, temp.type)).catch(() => undefined);
            }}
          >
            {t("album_page_merge_confirm")}
          </Button>
        </>
      }
    >
      <div className="merge-targets" data-testid="merge-targets">
        {items
          .filter((a) => a.id !== source?.id)
          .map((a) => (
            <button key={a.id} className={`merge-target ${target === a.id ? "chosen" : ""}`} data-id={a.id} onClick={() => setTarget(a.id)}>
              {a.thumbnail ? <img src={a.thumbnail} alt="" width={64} height={64} /> : <EmptyAlbum size={64} />}
              <span>{a.name}</span>
            </button>
          ))}
      </div>
    </Dialog>
  );
}

/** Copying or moving an album's files into a folder: choose a library folder, then the plan. */
function AlbumToFolder() {
  const { t } = useTranslation();
  const edit = useAlbums((s) => s.edit);
  const [picking, setPicking] = useState(false);
  const [plan, setPlan] = useState<{ to: string; tasks: EditTask[] } | null>(null);
  const album = edit.item;
  const ops = edit.ops === "rename" ? "rename" : "copy";
  const base = (to: string) => ({ id: album?.id ?? 0, ops, to, format: "", overwrite: false });
  const done = () => {
    setPicking(false);
    setPlan(null);
    AlbumStore.updateEdit({ item: null, status: 0, ops: "none" });
  };
  useEffect(() => {
    if (!album) return;
    AlbumStore.updateEdit({ status: 1 });
    setPicking(true);
    quiet(ToolsStore.loadFolderDirTree(false, false));
  }, [album]);
  const chosen = async (to: string) => {
    setPicking(false);
    try {
      const tasks = await editRoutes.album(base(to));
      AlbumStore.updateEdit({ status: 2 });
      setPlan({ to, tasks: Array.isArray(tasks) ? tasks : [] });
    } catch (error) {
      Notices.toast(error instanceof Error ? error.message : String(error), { type: "error" });
      done();
    }
  };
  if (!album) return null;
  if (picking) return <LibraryFolderPicker open onClose={done} onConfirm={(node) => void chosen(node.path)} />;
  if (!plan) return null;
  return (
    <FolderOperationDialog
      open
      albumId={album.id}
      title={ops === "copy" ? t("album_page_copy_to_folder_title") : t("album_page_move_to_folder_title")}
      from={album.name}
      to={plan.to}
      ops={ops}
      tasks={plan.tasks}
      // The target stays the chosen folder: the dialog's own `to` is dropped.
      preview={({ to: _to, from: _from, with_children: _w, ...rest }) => editRoutes.album({ ...base(plan.to), ...rest })}
      onSubmit={async (tasks) => {
        const ok = await executeTasks(tasks, { success: t("folder_page_operation_success"), error: t("folder_page_operation_error") });
        if (ok) quiet(AlbumStore.load());
        return ok;
      }}
      onClose={done}
    />
  );
}

function AlbumExif() {
  const { t } = useTranslation();
  const album = useAlbums((s) => s.exif.item);
  const exif = useMemo(() => (album ? { subject: album.name } : null), [album]);
  if (!album) return null;
  const close = () => AlbumStore.unselect_dir();
  return (
    <ExifEditor
      visible
      title={t("album_page_exif_title")}
      exif={exif}
      onClose={close}
      onSubmit={async (fields) => {
        await sendExifEdit(ImageActionStore.update_exif_dir([album.id], fields, false));
        close();
      }}
      onClear={async () => {
        await sendExifEdit(ImageActionStore.clear_exif_dir([album.id]));
        close();
      }}
    />
  );
}

export function Albums() {
  const { t } = useTranslation();
  const items = useAlbums((s) => s.items);
  const item = useAlbums((s) => s.item);
  const images = useAlbums((s) => s.images);
  const itemsFilter = useAlbums((s) => s.items_filter);
  const imagesFilter = useAlbums((s) => s.images_filter);
  const [creating, setCreating] = useState(false);

  useEffect(() => {
    quiet(AlbumStore.load());
    return () => AlbumStore.unselect_dir();
  }, []);

  const shownImages = useMemo(() => {
    const named = imagesFilter.name ? images.filter((p) => p.name.includes(imagesFilter.name!)) : images;
    return pageSlice(named, imagesFilter);
  }, [images, imagesFilter]);
  const cards = pageSlice(items, itemsFilter);

  const menuOf = (album: Album) => {
    const few = items.length < 2;
    return cardEntries(t, {
      rename: { onSelect: () => void renameAlbum(t, album) },
      fileEdit: [
        { label: t("album_page_write_tag"), onSelect: () => AlbumStore.select_exif_dir(album) },
        { label: t("album_page_copy_to_folder"), onSelect: () => AlbumStore.updateEdit({ ops: "copy", item: album }) },
        { label: t("album_page_rename_to_folder"), onSelect: () => AlbumStore.updateEdit({ ops: "rename", item: album }) },
        // The album-sharing dialog hooks in through `cardHooks.share`.
        { label: t("album_page_share"), testId: "album-share", disabled: !cardHooks.share, onSelect: () => cardHooks.share?.(album) },
      ],
      middle: [
        { label: t("album_page_copy_to_other"), disabled: few, onSelect: () => AlbumStore.prepMove(album, "copy") },
        { label: t("album_page_merge_to_other"), disabled: few, onSelect: () => AlbumStore.prepMove(album, "move") },
      ],
      exports: exportEntries(t, album.name, () => AlbumStore.read_dir_images(album)),
      onDelete: () => Notices.unwrap(AlbumStore.delete(album.id)),
    });
  };

  const reopen = (query?: Record<string, string>) => item && quiet(AlbumStore.read_dir(item, true, query));
  return (
    <div className="view" data-testid="albums-page">
      <PageHeader back={item ? () => AlbumStore.unselect_dir() : undefined}>
        <Icon name="album" />
        <span className="page-title" data-testid="page-title">
          {item ? item.name : t("album_page_title")}
        </span>
        {item ? (
          <Pager total={images.length} pageSize={imagesFilter.limit ?? 0} current={imagesFilter.page ?? 0} onChange={(page) => AlbumStore.filter_images({ page })} />
        ) : (
          <Pager total={items.length} pageSize={itemsFilter.limit ?? 0} current={itemsFilter.page ?? 0} onChange={(page) => AlbumStore.filter_items({ page })} />
        )}
        <span className="spacer" />
        {item && (
          <FolderBadge
            onClear={() => {
              reopen();
              AppStore.resetState();
            }}
          />
        )}
        {!item && (
          <Button kind="primary" onClick={() => setCreating(true)}>
            {t("album_page_create")}
          </Button>
        )}
      </PageHeader>
      {item ? (
        <PhotoGrid
          photos={shownImages}
          album={item.name}
          empty={<Empty />}
          onImageUpdate={() => {
            quiet(AlbumStore.load());
            // A removal from disk changes the member count: recount, then read the album again.
            quiet(Promise.resolve(AlbumStore.refreshDir(item)).then(() => AlbumStore.read_dir(item, true)));
          }}
          onAsCover={(photo) => void Notices.unwrap(AlbumStore.update({ ...item, cover: photo.path })).catch(() => undefined)}
          onAlbumRemove={(ids) => {
            quiet((async () => {
              for (const id of ids) await Notices.unwrap(AlbumStore.remove_image(item, id));
            })());
          }}
          folderMenu={(photo) => [
            {
              label: t("album_page_same_folder"),
              onSelect: () => {
                reopen({ path: photo.folder });
                AppStore.updateCurrent(photo.folder, photo.path);
              },
            },
          ]}
        />
      ) : cards.length === 0 ? (
        <Empty />
      ) : (
        <div className="album-cards" data-testid="album-cards">
          {cards.map((album) => (
            <Card
              key={album.id}
              id={album.id}
              picture={album.thumbnail}
              label={`${album.name || t("group_ai_page_unnamed")} - (${album.files ?? 0})`}
              count={album.files ?? 0}
              extra={<ShareBadge album={album} store={albumSharing} />}
              entries={menuOf(album)}
              onClick={() => quiet(AlbumStore.read_dir(album))}
            />
          ))}
        </div>
      )}
      <CreateDialog open={creating} onClose={() => setCreating(false)} />
      <MergeDialog />
      <AlbumExif />
      <AlbumToFolder />
    </div>
  );
}
