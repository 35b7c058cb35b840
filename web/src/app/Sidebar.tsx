import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { api } from "../lib/api";
import { DESKTOP, listenShell } from "../lib/desktop";
import { Notices } from "../lib/notices";
import { AppStore, useApp } from "../stores/app";
import { FolderStore, useFolders, type DirNode } from "../stores/folders";
import { ImageActionStore, useImageAction } from "../stores/imageAction";
import { DropdownMenu, ScrollArea, Tooltip } from "../ui/kit";
import { Icon } from "../ui/icons";
import { addFolder, checkUpdateNow, exitApp, refreshIndex } from "./actions";
import { AboutDialog } from "./dialogs";
import { Preferences } from "./Preferences";
import { ConfigStore } from "../stores/config";
import { openExternal } from "../lib/desktop";
import { PRODUCT } from "../lib/product";

interface Selected {
  id: number | string;
  label: string;
}

const CONST_ENTRIES = [
  { id: 1, key: "sidebar_all", route: "all", icon: "all" },
  { id: 2, key: "sidebar_album", route: "album", icon: "album" },
  { id: 3, key: "sidebar_tags", route: "tags", icon: "tag" },
  { id: 4, key: "sidebar_duplicate", route: "duplicate", icon: "copy" },
  { id: 5, key: "sidebar_trash", route: "trash", icon: "trash" },
];
const SPECIAL_ENTRIES = [
  { id: 11, key: "sidebar_person", route: "person", icon: "person" },
  { id: 12, key: "sidebar_geo", route: "geo", icon: "geo" },
  { id: 13, key: "sidebar_timeline", route: "timeline", icon: "timeline" },
  { id: 14, key: "sidebar_colors", route: "colors", icon: "blur" },
  { id: 15, key: "sidebar_group_ai", route: "group-ai", icon: "group" },
];

export function Sidebar(props: { onCompact: (compact: boolean) => void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [compact, setCompact] = useState(false);
  const [selected, setSelected] = useState<Selected>({ id: 0, label: "const" });
  const [about, setAbout] = useState(false);
  const [preferences, setPreferences] = useState(false);
  const multiPage = useImageAction((s) => s.multiPage);
  const watch = useApp((s) => s.status.watch);
  const self = useRef<HTMLDivElement>(null);

  useEffect(() => {
    AppStore.appVersion().catch(() => undefined);
    AppStore.refresh_onnxruntime().catch(() => undefined);
    ConfigStore.load().catch(() => undefined);
  }, []);

  // Desktop only: one folder dropped on the sidebar becomes a library folder.
  useEffect(() => {
    if (!DESKTOP) return;
    return listenShell<{ paths?: string[]; position?: { x: number; y: number } }>("drag-drop", async (event) => {
      const paths = event.payload?.paths ?? [];
      const at = event.payload?.position;
      const box = self.current?.getBoundingClientRect();
      if (paths.length !== 1 || !at || !box) return;
      if (at.x < box.left || at.x > box.right || at.y < box.top || at.y > box.bottom) return;
      const answer = await api.post<{ path?: string }>("/api/app/tauri/first_dir", { paths }).catch(() => null);
      if (answer?.path) await addFolder(answer.path);
    });
  }, []);

  const setCompactMode = (value: boolean) => {
    setCompact(value);
    props.onCompact(value);
  };
  const go = (entry: { id: number; route: string }, label: string) => {
    AppStore.resetState();
    setSelected({ id: entry.id, label });
    navigate(`/home/${entry.route}`);
  };
  const entry = (e: (typeof CONST_ENTRIES)[number], label: string) => (
    <button
      key={e.id}
      className={`sidebar-entry ${selected.id === e.id && selected.label === label ? "active" : ""}`}
      onClick={() => go(e, label)}
      title={compact ? t(e.key) : undefined}
    >
      <Icon name={e.icon} />
      {!compact && <span>{t(e.key)}</span>}
    </button>
  );

  const menu = [
    { label: t("sidebar_folders_add"), onSelect: () => addFolder() },
    { label: t("sidebar_settings"), onSelect: () => setPreferences(true) },
    { label: t("sidebar_refresh_index"), onSelect: () => refreshIndex() },
    { separator: true },
    {
      label: t("sidebar_help"),
      children: [
        { label: t("sidebar_help_doc"), onSelect: () => openExternal(PRODUCT.helpUrl) },
        { label: t("sidebar_check_update"), onSelect: () => checkUpdateNow() },
        { label: t("sidebar_about"), onSelect: () => setAbout(true) },
      ],
    },
    { label: t("btn_refresh"), onSelect: () => window.location.reload() },
    { label: t("sidebar_exit"), onSelect: () => exitApp(() => navigate("/login", { replace: true })) },
  ];

  return (
    <div className={`sidebar ${compact ? "compact" : ""}`} ref={self} data-watch={watch || undefined}>
      <div className="sidebar-head">
        {compact ? (
          <button className="icon-button" aria-label={t("sidebar_compact")} onClick={() => setCompactMode(false)}>
            <Icon name="expand" />
          </button>
        ) : (
          <>
            <DropdownMenu trigger={<button className="icon-button" aria-label={t("menu")}><Icon name="menu" /></button>} items={menu} />
            <span className="spacer" />
            <Tooltip content={t("sidebar_folders_add")}>
              <button className="icon-button" aria-label={t("sidebar_folders_add")} onClick={() => addFolder()}>
                <Icon name="plus" />
              </button>
            </Tooltip>
            <Tooltip content={t("sidebar_filter")}>
              <button className={`icon-button ${multiPage ? "attention" : ""}`} aria-pressed={multiPage} onClick={ImageActionStore.toggleMultiPage}>
                <Icon name="select" />
              </button>
            </Tooltip>
            <Tooltip content={t("sidebar_compact")}>
              <button className="icon-button" aria-label={t("sidebar_compact")} onClick={() => setCompactMode(true)}>
                <Icon name="compact" />
              </button>
            </Tooltip>
          </>
        )}
      </div>
      <nav className="sidebar-entries">
        {CONST_ENTRIES.map((e) => entry(e, "const"))}
        {!compact && <div className="sidebar-group">{t("sidebar_group")}</div>}
        {SPECIAL_ENTRIES.map((e) => entry(e, "special"))}
      </nav>
      {!compact && <FolderSection selected={selected} onSelect={setSelected} />}
      <AboutDialog open={about} onClose={() => setAbout(false)} />
      <Preferences open={preferences} onClose={() => setPreferences(false)} />
    </div>
  );
}

function FolderSection(props: { selected: Selected; onSelect: (s: Selected) => void }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const trees = useFolders((s) => s.trees);

  useEffect(() => {
    FolderStore.load().catch(() => undefined);
  }, []);

  const open = (node: DirNode) => {
    AppStore.resetState();
    props.onSelect({ id: node.path || node.id, label: "folder" });
    navigate(`/home/folder?${new URLSearchParams({ path: node.path })}`);
    FolderStore.open(node);
    if (node.path) AppStore.updateCurrent(node.path);
  };
  const remove = async (node: DirNode) => {
    if (typeof node.id !== "number") return;
    const ok = await Notices.confirm(t("sidebar_remove_folder_confirm"), t("sidebar_remove_folder_confirm_title"));
    if (!ok) return;
    await Notices.unwrap(FolderStore.remove_by_path(node.path), {
      success: t("sidebar_remove_folder_success"),
      error: t("sidebar_remove_folder_error"),
      loading: t("sidebar_remove_folder_loading"),
    }).catch(() => undefined);
    AppStore.refresh(window.location.pathname.split("/").filter((s) => s !== ""));
  };

  return (
    <section className="sidebar-folders">
      <div className="sidebar-folders-head">
        <span>{t("sidebar_folders")}</span>
        <span className="spacer" />
        <Tooltip content={t("folder_page_folder_classification_ai_tips")}>
          <button className="icon-button" onClick={() => navigate("/home/folder-albums")}>
            <Icon name="ai" size={14} />
          </button>
        </Tooltip>
        <Tooltip content={t("btn_refresh")}>
          <button className="icon-button" aria-label={t("btn_refresh")} onClick={() => FolderStore.load(true).catch((e) => Notices.toast(e.message, { type: "error" }))}>
            <Icon name="refresh" size={14} />
          </button>
        </Tooltip>
      </div>
      <ScrollArea className="sidebar-tree">
        {trees.length === 0 ? (
          <button className="sidebar-add-tip" onClick={() => addFolder()}>
            {/* Dropping a folder works only in the desktop window. */}
            {DESKTOP ? t("sidebar_folders_add_tip") : t("component_empty_add_folder")}
          </button>
        ) : (
          trees.map((node) => <TreeRow key={String(node.id)} node={node} root selected={props.selected} onOpen={open} onRemove={remove} />)
        )}
      </ScrollArea>
    </section>
  );
}

function TreeRow(props: { node: DirNode; root?: boolean; selected: Selected; onOpen: (n: DirNode) => void; onRemove: (n: DirNode) => void }) {
  const [expanded, setExpanded] = useState(false);
  const { node } = props;
  const hasChildren = (node.children?.length ?? 0) > 0;
  const name = node.name || node.label || "";
  const active = props.selected.label === "folder" && props.selected.id === node.path;
  return (
    <div className="tree-node">
      <div className={`tree-row ${active ? "active" : ""}`} onClick={() => !hasChildren && props.onOpen(node)}>
        <span className={`tree-marker ${hasChildren ? "" : "hidden"} ${expanded ? "open" : ""}`} onClick={(e) => (e.stopPropagation(), setExpanded(!expanded))}>
          <Icon name="chevron" size={12} />
        </span>
        <Icon name="folder" size={14} />
        <span className="tree-name" title={name} onClick={(e) => (e.stopPropagation(), props.onOpen(node))}>
          {name}
        </span>
        {props.root && (
          <button className="tree-remove" aria-label="remove" onClick={(e) => (e.stopPropagation(), props.onRemove(node))}>
            <Icon name="close" size={12} />
          </button>
        )}
      </div>
      {expanded && hasChildren && (
        <div className="tree-children">
          {node.children!.map((child) => (
            <TreeRow key={String(child.id)} node={child} selected={props.selected} onOpen={props.onOpen} onRemove={props.onRemove} />
          ))}
        </div>
      )}
    </div>
  );
}
