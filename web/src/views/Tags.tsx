import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import i18n from "../i18n";
import { Notices } from "../lib/notices";
import { ContextMenu, type ContextEntry } from "../components/ContextMenu";
import { PhotoGrid } from "../components/PhotoGrid";
import { FolderBadge, PageHeader, SearchBox } from "../components/SearchBox";
import { AppStore } from "../stores/app";
import { ConfigStore, useConfig } from "../stores/config";
import { ExporterStore } from "../stores/exporter";
import { useFolders, type DirNode } from "../stores/folders";
import { TagsStore, useTags } from "../stores/tags";
import { Button, Dialog, DropdownMenu } from "../ui/kit";
import { Icon } from "../ui/icons";
import { Empty } from "./AllPhotos";
import { ModelNotice } from "../components/ModelNotice";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

/** The library's folder trees to pick one folder from; the choice lands in `into.path`. */
export function FolderTreeChoice(props: { into: { path: string } }) {
  const trees = useFolders((s) => s.trees);
  const [chosen, setChosen] = useState("");
  const choose = (node: DirNode) => {
    props.into.path = node.path;
    setChosen(node.path);
  };
  const row = (node: DirNode, depth: number): React.ReactNode => (
    <div key={node.path}>
      <div className={`tree-row ${chosen === node.path ? "active" : ""}`} style={{ paddingLeft: `${depth}rem` }} onClick={() => choose(node)}>
        <Icon name="folder" size={14} />
        <span className="tree-name">{node.name || node.label}</span>
        {chosen === node.path && <Icon name="check" size={12} />}
      </div>
      {node.children?.map((c) => row(c, depth + 1))}
    </div>
  );
  return <div className="tree-choice">{trees.map((n) => row(n, 0))}</div>;
}

function TaggingSettings(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const tagger = useConfig((s) => s.config.tagger);
  const [language, setLanguage] = useState("en");
  const [threshold, setThreshold] = useState("");
  useEffect(() => {
    if (!props.open) return;
    const stored = tagger?.language;
    setLanguage(stored ? (stored.includes("en") ? "en" : stored) : i18n.language.startsWith("zh") ? "zh-CN" : "en");
    setThreshold(String(tagger?.threshold ?? 0.4));
  }, [props.open, tagger]);
  const confirm = async () => {
    const next: Record<string, unknown> = { ...(useConfig.getState().config.tagger ?? {}), language };
    const n = Number(threshold);
    if (threshold.trim() !== "" && Number.isFinite(n)) next.threshold = n;
    await Notices.unwrap(ConfigStore.updateConfig({ tagger: next }), { success: t("tags_page_menu_update_success"), error: t("tags_page_menu_update_failed") }).catch(() => undefined);
    props.onClose();
  };
  return (
    <Dialog
      open={props.open}
      title={t("tags_page_menu_ai_tagging_config")}
      onClose={props.onClose}
      footer={
        <>
          <Button onClick={props.onClose}>{t("album_page_create_cancel")}</Button>
          <Button kind="primary" onClick={confirm}>
            {t("album_page_create_confirm")}
          </Button>
        </>
      }
    >
      <div className="form-grid">
        <span>{t("tags_page_menu_tag_text_language")}</span>
        <select data-testid="tagger-language" value={language} onChange={(e) => setLanguage(e.target.value)}>
          <option value="en">ENGLISH</option>
          <option value="zh-CN">中文</option>
        </select>
        <span>{t("tags_page_menu_tag_threshold")}</span>
        <input data-testid="tagger-threshold" type="number" min={0.1} max={1} step={0.01} placeholder={t("tags_page_menu_default_threshold")} value={threshold} onChange={(e) => setThreshold(e.target.value)} />
        <span>{t("tags_page_menu_tag_model")}</span>
        <span className="inline">
          <select disabled value={String(tagger?.model ?? "base")}>
            <option value="base">{t("tags_page_menu_basic_model")}</option>
            <option value="high">{t("tags_page_menu_high_accuracy_model")}</option>
          </select>
          <span className="muted">{t("tags_page_menu_high_accuracy_model_description")}</span>
        </span>
      </div>
    </Dialog>
  );
}

export function Tags() {
  const { t } = useTranslation();
  const { tags, tag, images, filter } = useTags();
  const [settings, setSettings] = useState(false);
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; tag: string } | null>(null);

  useEffect(() => {
    quiet(TagsStore.load());
    return () => TagsStore.unselect_dir();
  }, []);

  const pickFolder = async (title: string, message: string): Promise<string | null> => {
    const into = { path: "" };
    const ok = await Notices.confirm(message, title, <FolderTreeChoice into={into} />);
    return ok && into.path ? into.path : null;
  };
  const sent = { success: t("tags_page_menu_tagging_task_sent_success"), error: t("tags_page_menu_tagging_task_sent_failed"), loading: true };
  const cleared = { success: t("tags_page_menu_clear_success"), error: t("tags_page_menu_clear_failed") };
  const taggingMenu = [
    {
      label: t("tags_page_menu_item_ai_tagging_directory"),
      onSelect: async () => {
        const path = await pickFolder(t("tags_page_menu_select_folder_for_tagging"), t("tags_page_menu_ai_tagging"));
        if (path) quiet(Notices.unwrap(TagsStore.tagging([path]), sent));
      },
    },
    {
      label: t("tags_page_menu_item_ai_tagging_all"),
      onSelect: async () => {
        if (await Notices.confirm(t("tags_page_menu_full_image_tagging_warning"), t("tags_page_menu_confirm_ai_tagging"))) quiet(Notices.unwrap(TagsStore.tagging(), sent));
      },
    },
    { label: t("tags_page_menu_item_ai_tagging_config"), onSelect: () => setSettings(true) },
    {
      label: <span className="danger">{t("tags_page_menu_item_clear_directory_tags")}</span>,
      onSelect: async () => {
        const path = await pickFolder(t("tags_page_menu_confirm_clear_folder_tags"), t("tags_page_menu_clear_folder_tags"));
        if (path) quiet(Notices.unwrap(TagsStore.removeTags(path), cleared));
      },
    },
    {
      label: <span className="danger">{t("tags_page_menu_item_clear_all_tags")}</span>,
      onSelect: async () => {
        if (await Notices.confirm(t("tags_page_menu_clear_all_tags"), t("tags_page_menu_confirm_clear_all_tags"))) quiet(Notices.unwrap(TagsStore.removeTags(), cleared));
      },
    },
  ];
  const entries = (name: string): ContextEntry[] => {
    const exportWith = (zip: boolean, key: string) => () =>
      ExporterStore.exec({ image_id: async () => (await TagsStore.read_dir_images(name)).map((p) => p.id), zip, title: t(key), name });
    return [
      { label: t("menu_export_folder"), onSelect: exportWith(false, "menu_export_folder") },
      { label: t("menu_export_zip"), onSelect: exportWith(true, "menu_export_zip") },
      // What deleting one tag should do is not settled; the entry is shown without an action.
      { label: t("tags_page_delete"), tone: "danger", disabled: true },
    ];
  };
  const shown = tags.filter((name) => name.includes(filter.name));
  return (
    <div className="view">
      <PageHeader back={tag ? () => (TagsStore.unselect_dir(), AppStore.resetState()) : undefined}>
        <Icon name="tag" />
        <span className="page-title">{tag ?? t("tags_page_tags")}</span>
        <span data-testid="tag-count">{`(${tag ? images.length : tags.length})`}</span>
        <FolderBadge onClear={() => (tag && quiet(TagsStore.read_dir(tag, true)), AppStore.resetState())} />
        <span className="spacer" />
        <SearchBox onChange={(text) => TagsStore.updateFilter(text)} onClear={() => TagsStore.updateFilter("")} />
        <DropdownMenu trigger={<button className="icon-button" aria-label={t("tags_page_menu_ai_tagging")}><Icon name="ai" /></button>} items={taggingMenu} />
      </PageHeader>
      {!tag && <ModelNotice feature="tagging" />}
      {tag ? (
        <PhotoGrid
          photos={images}
          onImageUpdate={() => quiet(TagsStore.load().then(() => TagsStore.read_dir(tag, true)))}
          folderMenu={(photo) => [
            {
              label: t("tags_page_export_same_folder"),
              onSelect: () => {
                quiet(TagsStore.read_dir(tag, true, { path: photo.folder }));
                AppStore.updateCurrent(photo.folder);
              },
            },
          ]}
          empty={<Empty />}
        />
      ) : shown.length === 0 ? (
        <Empty />
      ) : (
        <div className="tile-grid" data-testid="tags">
          {shown.map((name) => (
            <div
              key={name}
              className="tile tag-tile"
              onClick={() => quiet(TagsStore.read_dir(name))}
              onContextMenu={(e) => {
                e.preventDefault();
                setMenu({ at: { x: e.clientX, y: e.clientY }, tag: name });
              }}
            >
              <div className="tile-name">
                <Icon name="tag" size={12} /> {name}
              </div>
            </div>
          ))}
        </div>
      )}
      <ContextMenu at={menu?.at ?? null} entries={menu ? entries(menu.tag) : []} onClose={() => setMenu(null)} />
      <TaggingSettings open={settings} onClose={() => setSettings(false)} />
    </div>
  );
}
