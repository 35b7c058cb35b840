import { useEffect, useState } from "react";
import { useLocation, useNavigate, useSearchParams } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { open } from "../lib/bridge";
import { Notices } from "../lib/notices";
import { executeTasks, FileRenameDialog, FolderOperationDialog } from "../components/FileEdit";
import { editRoutes } from "../lib/fileEdit";
import { Pager } from "../components/Pager";
import { PhotoGrid } from "../components/PhotoGrid";
import { PageHeader, SearchBox } from "../components/SearchBox";
import { AppStore } from "../stores/app";
import { FolderStore, useFolders, type DirNode } from "../stores/folders";
import type { EditTask } from "../components/FileEdit";
import { DropdownMenu, Switch, Tooltip } from "../ui/kit";
import { Icon } from "../ui/icons";
import { Empty } from "./AllPhotos";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

// Files moved, renamed or removed: the folder's photos and the sidebar's trees change with them.
const edited = () => {
  quiet(FolderStore.reload_dir());
  quiet(FolderStore.load(true));
};

/** Whether the sidebar's trees show sub-folders below `path`. */
function hasSubFolders(nodes: DirNode[], path: string): boolean {
  for (const node of nodes) {
    if (node.path === path) return (node.children?.length ?? 0) > 0;
    if (path.startsWith(`${node.path.replace(/\/$/, "")}/`) && hasSubFolders(node.children ?? [], path)) return true;
  }
  return false;
}

/** The library folder a path lies in (the longest root that holds it). */
function rootOf(path: string, roots: Array<{ id: number; name: string; path: string; created_at?: string }>) {
  return roots.filter((r) => path === r.path || path.startsWith(`${r.path.replace(/\/$/, "")}/`)).sort((a, b) => b.path.length - a.path.length)[0];
}

export function Folder() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();
  const { item, images, images_filter, images_total, items, editor, trees } = useFolders();
  const [contentMode, setContentMode] = useState(false);
  const routePath = params.get("path") ?? "";
  const path = item?.path || routePath || location.pathname;

  // A path in the address (a reload, a link) opens that folder.
  useEffect(() => {
    if (routePath && useFolders.getState().item?.path !== routePath) FolderStore.open({ id: routePath, path: routePath, name: routePath.split("/").pop() ?? routePath });
  }, [routePath]);
  useEffect(() => {
    if (item?.path) AppStore.updateCurrent(item.path);
  }, [item?.path, location.search]);

  const node = (): DirNode => item ?? { id: routePath, path: routePath, name: routePath };
  const both = (extra: Record<string, unknown>, count: Record<string, unknown>) => {
    quiet(FolderStore.read_dir(node(), true, extra as never));
    quiet(FolderStore.read_dir_count(count as never));
  };
  const root = rootOf(path, items);

  const remove = async () => {
    if (!root) return;
    if (!(await Notices.confirm(t("sidebar_remove_folder_confirm"), t("sidebar_remove_folder_confirm_title")))) return;
    await Notices.unwrap(FolderStore.remove_by_path(root.path), { success: t("sidebar_remove_folder_success"), error: t("sidebar_remove_folder_error") }).catch(() => undefined);
    quiet(FolderStore.load());
  };
  const rename = async () => {
    if (!root) return;
    let name = root.name;
    const ok = await Notices.confirm(
      t("folder_page_rename_confirm"),
      t("folder_page_rename_title"),
      <input className="pref-path" data-testid="folder-rename" defaultValue={root.name} autoFocus onChange={(e) => (name = e.target.value.trim())} onKeyDown={(e) => e.key === "Enter" && Notices.close("confirm", true)} />,
    );
    if (!ok || !name) return;
    try {
      await Notices.unwrap(FolderStore.rename(root.path, name), { success: t("folder_page_rename_success"), error: t("folder_page_rename_error") });
    } catch {
      return;
    }
    const renamed = root.path.replace(root.name, name);
    quiet(FolderStore.read_dir({ id: root.id, created_at: root.created_at, name, path: renamed }, true));
    navigate(`/home/folder?${new URLSearchParams({ path: renamed })}`, { replace: true });
  };
  const menu = [
    { label: t("folder_page_rebuild_storage"), onSelect: () => quiet(FolderStore.updateEditor({ from: path, to: path, ops: "copy", format: "" })) },
    { label: t("folder_page_rename_folder"), onSelect: rename },
    { label: t("folder_page_rename_file"), onSelect: () => quiet(FolderStore.updateEditor({ ops: "rename" })) },
    {
      label: t("folder_page_folder_classification_ai"),
      children: [
        { label: t("folder_page_folder_classification_current_folder"), onSelect: () => navigate(`/home/folder-album?${new URLSearchParams({ path })}`) },
        { label: t("folder_page_folder_classification_all_folders"), onSelect: () => navigate(`/home/folder-albums?${new URLSearchParams({ path })}`) },
      ],
    },
    { label: <span className="danger">{t("folder_page_delete")}</span>, onSelect: remove },
  ];
  const nameFilter = images_filter.name;
  const shown = nameFilter ? images.filter((p) => p.name.includes(String(nameFilter))) : images;
  return (
    <div className="view">
      <PageHeader>
        <DropdownMenu trigger={<button className="kit-button">{t("btn_more")}</button>} items={menu} />
        <button className="icon-button" aria-label={t("btn_refresh")} onClick={() => quiet(FolderStore.read_dir(node(), true))}>
          <Icon name="refresh" />
        </button>
        <Tooltip content={`${t("folder_page_double_click_open")}: ${path}`}>
          <span className="folder-path" data-testid="folder-path" onDoubleClick={() => quiet(Promise.resolve(open(path)))}>
            {path}
          </span>
        </Tooltip>
        <Pager total={images_total} pageSize={images_filter.limit} current={images_filter.page} onChange={(page) => quiet(FolderStore.read_dir(node(), true, { page }))} />
        <span className="spacer" />
        <label className="inline">
          <Switch label="recursive" checked={images_filter.recursive === true} onChange={(recursive) => both({ recursive }, { recursive })} />
          {t("folder_page_include_sub_folder")}
        </label>
        <SearchBox
          withToggle
          stars
          placeholder={t("folder_page_filter")}
          imageParams={{ folder: path, recursive: images_filter.recursive === true }}
          faceParams={{ folder: path, recursive: images_filter.recursive === true }}
          onEnter={(text, content) => {
            if (content) {
              if (text) quiet(Notices.unwrap(FolderStore.read_dir(node(), true, { search: text, page: 0 }), { loading: true, allows: ["error"] }));
              return;
            }
            both({ name: text || undefined, search: undefined, page: 0 }, { name: text || undefined });
          }}
          onClear={() => both({ name: undefined, search: undefined, page: 0 }, { name: undefined })}
          onStarChange={(rating) => both({ rating, page: 0 }, { rating })}
          onSwitchChange={(mode) => {
            const content = mode === "content";
            if (content !== contentMode || mode === "name") both({ name: undefined, search: undefined, rating: undefined, page: 0 }, { name: undefined, rating: undefined });
            setContentMode(content);
          }}
        />
      </PageHeader>
      <PhotoGrid
        photos={shown}
        onImageUpdate={() => quiet(FolderStore.reload_dir())}
        empty={
          // A folder whose photos all lie in its sub-folders (a library root, often) says where they are.
          images_filter.recursive !== true && hasSubFolders(trees, path) ? (
            <div className="view-empty-note" data-testid="empty-in-sub-folders">
              {t("folder_page_photos_in_sub_folders")}
            </div>
          ) : (
            <Empty />
          )
        }
      />
      <FolderOperationDialog
        open={editor.from !== "" && editor.files.length === 0}
        from={editor.from}
        to={editor.to}
        tasks={editor.tasks as EditTask[]}
        preview={editRoutes.folder}
        onSubmit={async (tasks) => {
          const ok = await executeTasks(tasks, { success: t("folder_page_operation_success"), error: t("folder_page_operation_error") });
          if (ok) edited();
          return ok;
        }}
        onClose={FolderStore.closeEditor}
      />
      <FileRenameDialog
        open={editor.files.length > 0}
        files={editor.files}
        from={path}
        onSubmit={async (tasks) => {
          const ok = await executeTasks(tasks, { success: t("folder_page_rename_success"), error: t("folder_page_rename_error") });
          if (ok) edited();
          return ok;
        }}
        onClose={FolderStore.closeEditor}
      />
    </div>
  );
}
