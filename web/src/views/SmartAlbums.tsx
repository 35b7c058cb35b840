// Smart albums: similar groups, label tabs with their grouping jobs, and the classification of a
// single library folder.
import { useEffect, useMemo, useState } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { open as openPath } from "../lib/bridge";
import { EventBus } from "../lib/eventbus";
import { Notices } from "../lib/notices";
import { api, type Params } from "../lib/api";
import { openExternal } from "../lib/desktop";
import { withThumbnails } from "../stores/allPhotos";
import { ShareBadge, shareEntry, sharingThrough } from "../components/AlbumShare";
import { Card, cardEntries, exportEntries, FormDialog } from "../components/CardMenu";
import { Pager } from "../components/Pager";
import { PhotoGrid } from "../components/PhotoGrid";
import { LibraryFolderPicker } from "../components/LibraryFolderPicker";
import { FolderBadge, PageHeader } from "../components/SearchBox";
import { AppStore } from "../stores/app";
import { pageSlice, type Album } from "../stores/albums";
import {
  batchNames,
  filterPhotos,
  folderFilter,
  FolderClassStore,
  FolderListStore,
  SmartAlbumStore,
  TABS,
  useClassifying,
  useFolderClassification,
  useFolderList,
  useSmartAlbums,
  type Classification,
  type ImagesFilter,
  type Tab,
} from "../stores/smartAlbums";
import { Button, Slider, Tabs } from "../ui/kit";
import { Icon } from "../ui/icons";
import { Empty } from "./AllPhotos";
import { ModelNotice } from "../components/ModelNotice";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

const PRESET_EN = "Portrait, Landscape, Buildings, City streets, Beach, Mountains, Sunrise and sunset, Forests and trees, Wildlife, Pets, Food, Wedding, Party, Sports, Children, Transportation, Flowers, Sky, Night scenes, Museums, Parks, Cafes, Office, Family gatherings, Festivals and celebrations, Rain scenes, Snow scenes, Desert, Lakes, Rivers, Waterfalls, Bridges, Shopping malls and supermarkets, Concerts, Sporting events, Airport, Train station, Campus, Stores, Kitchen, Bathroom, Bedroom, Living room, Garden, Farm, Factory, Construction site, Hospital, School, Harbor, Ships, Airplanes, Cars, Bicycles, Vehicles, Machinery, Animals, Birds, Insects, Fish, Fruits, Vegetables, Desserts, Beverages, Handicrafts, Books, Toys, Jewelry, Clothing, Shoes, Bags, Furniture, Tools, Medical equipment, Sports equipment, Musical instruments, Office supplies, Cosmetics, Cleaning supplies, Technology products, Photo albums, Street photography, Selfies, Group photos, Tourist attractions, Historical sites, Religious sites, Landmark buildings, Rainbow, Clouds, Official documents, Files, Software applications, Drawings, Logos & icons, Text records, Screenshots, Clocks and watches, Racing cars, Seals";
const PRESET_ZH = "人像, 风景, 建筑物, 城市街道, 海滩, 山脉, 日出日落, 森林树木, 野生动物, 宠物, 食物, 婚礼, 派对, 运动, 儿童, 交通工具, 鲜花, 天空, 夜景, 博物馆, 公园, 咖啡馆, 办公室, 家庭聚会, 节日庆典, 雨景, 雪景, 沙漠, 湖泊, 河流, 瀑布, 桥梁, 商场超市, 音乐会, 体育赛事, 机场, 车站, 校园, 商店, 厨房, 浴室, 卧室, 客厅, 花园, 农场, 工厂, 建筑工地, 医院, 学校, 港口, 船舶, 飞机, 汽车, 自行车, 车辆, 机械, 动物, 鸟类, 昆虫, 鱼类, 水果, 蔬菜, 甜点, 饮料, 手工艺品, 书籍, 玩具, 珠宝, 服装, 鞋子, 包袋, 家具, 工具, 医疗设备, 体育器材, 音乐器材, 办公用品, 化妆品, 清洁用品, 科技产品, 相册, 街拍, 自拍, 合影, 旅游景点, 古迹, 宗教场所, 地标建筑, 彩虹, 云彩, 公文证件, 文件, 应用软件, 图画, 标志&图标, 文本记录, 屏幕截图, 钟表, 赛车, 印章";
const SIMPLE_EN = "People, Nature, City, Transportation, Food, Animals, Plants, Architecture, Technology, Art";
const SIMPLE_ZH = "人, 自然, 城市, 交通, 食物, 动物, 植物, 建筑, 科技, 艺术";
const TRANSLATOR = "https://translate.google.com/?sl=auto&tl=en&op=translate&text=";

/** Names four to a line, joined by ", ". */
export function presetText(list: string): string {
  const names = list.split(", ");
  const lines: string[] = [];
  for (let i = 0; i < names.length; i += 4) lines.push(names.slice(i, i + 4).join(", "));
  return lines.join("\n");
}

/** What a label view needs of its store: the smart-album tabs and the folder classification share it. */
interface LabelSource {
  classification: Classification;
  load: (query?: Record<string, string | number | boolean | undefined>) => Promise<unknown>;
  create: (name: string, description?: string, names?: string[]) => Promise<unknown>;
  execute: (extra: Record<string, unknown>) => Promise<unknown>;
  remove: () => Promise<unknown>;
  status: () => Promise<boolean>;
  read_dir: (label: Album, force?: boolean, query?: Params) => Promise<unknown>;
  set_images_filter: (fields: ImagesFilter) => void;
  filter_images: (fields: ImagesFilter) => void;
  filter_items: (fields: { page?: number }) => void;
  duplicate: (id: number) => Promise<unknown>;
  delete: (id: number) => Promise<unknown>;
  update: (id: number, record: Album) => Promise<unknown>;
  /** Add and batch add (text labels). */
  adds: boolean;
  /** The similarity threshold of the image families. */
  threshold: boolean;
  /** The optional note and translation link (zero-shot labels). */
  hints: boolean;
}

/** Starts a job and follows it; the frame's events close it wherever the user is by then. */
async function runJob(source: LabelSource, extra: Record<string, unknown>) {
  useClassifying.setState({ running: true });
  try {
    await Notices.unwrap(source.execute(extra), { allows: ["error"] });
  } catch {
    useClassifying.setState({ running: false });
    return;
  }
  await Notices.sleep(1000);
  const running = await source.status().catch(() => false);
  if (!running) useClassifying.setState({ running: false });
}

function CategoryFields(props: { hints: boolean; value: { name: string; description: string }; onChange: (v: { name: string; description: string }) => void }) {
  const { t } = useTranslation();
  const { name, description } = props.value;
  const translate = () => openExternal(`${TRANSLATOR}${encodeURIComponent(description || name)}`);
  return (
    <div className="form-fields">
      <label>
        {t("group_ai_page_zeroshot_category_name")}
        <input aria-label="category name" value={name} onChange={(e) => props.onChange({ name: e.target.value, description })} />
      </label>
      <label>
        <span>
          {t("group_ai_page_zeroshot_category_description")}
          {props.hints && ` ${t("group_ai_page_zeroshot_category_description_extra")} `}
          {props.hints && (
            <button className="link-button" aria-label="translate" onClick={translate}>
              ↗
            </button>
          )}
        </span>
        <input
          aria-label="category description"
          placeholder={t("group_ai_page_zeroshot_category_description_example")}
          value={description}
          onChange={(e) => props.onChange({ name, description: e.target.value.trim() })}
        />
      </label>
      {props.hints && (
        <small>
          {t("group_ai_page_zeroshot_prioritize_description")}; {t("group_ai_page_zeroshot_fallback_to_name")}
        </small>
      )}
    </div>
  );
}

function AddCategory(props: { source: LabelSource; open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const [value, setValue] = useState({ name: "", description: "" });
  return (
    <FormDialog
      open={props.open}
      title={t("group_ai_page_zeroshot_add_category")}
      cancel={t("album_page_create_cancel")}
      confirm={t("album_page_create_confirm")}
      onClose={props.onClose}
      onConfirm={async () => {
        await Notices.unwrap(props.source.create(value.name, value.description), { allows: ["error"] }).catch(() => undefined);
        setValue({ name: "", description: "" });
        props.onClose();
      }}
    >
      <CategoryFields hints={props.source.hints} value={value} onChange={setValue} />
    </FormDialog>
  );
}

function BatchAdd(props: { source: LabelSource; open: boolean; onClose: () => void }) {
  const { t, i18n } = useTranslation();
  const [text, setText] = useState("");
  const names = useMemo(() => batchNames(text), [text]);
  const zh = i18n.language.includes("zh");
  return (
    <FormDialog
      open={props.open}
      title={t("group_ai_page_zeroshot_batch_add_categories")}
      cancel={t("album_page_create_cancel")}
      confirm={t("album_page_create_confirm")}
      onClose={props.onClose}
      onConfirm={async () => {
        await Notices.unwrap(props.source.create(names.join(","), undefined, names), {
          loading: true,
          success: t("group_ai_page_zeroshot_batch_add_success"),
          error: t("group_ai_page_zeroshot_batch_add_failed"),
        }).catch(() => undefined);
        props.onClose();
      }}
    >
      <div className="form-fields">
        <textarea aria-label="category names" rows={8} placeholder={t("group_ai_page_zeroshot_category_name_hint")} value={text} onChange={(e) => setText(e.target.value)} />
        <div className="toolbar">
          <span data-testid="batch-count">
            {t("group_ai_page_zeroshot_expected_category_count")}: {names.length}
          </span>
          <span className="spacer" />
          <span>{t("group_ai_page_zeroshot_try_it")}:</span>
          <button className="link-button" onClick={() => setText(presetText(zh ? PRESET_ZH : PRESET_EN))}>
            {t("group_ai_page_zeroshot_default_category")}
          </button>
          <button className="link-button" onClick={() => setText(presetText(zh ? SIMPLE_ZH : SIMPLE_EN))}>
            {t("group_ai_page_zeroshot_default_category_simple")}
          </button>
        </div>
      </div>
    </FormDialog>
  );
}

function Threshold(props: { out: { value: number } }) {
  const { t } = useTranslation();
  const [value, setValue] = useState(70);
  props.out.value = value;
  return (
    <label className="edit-option">
      {t("group_ai_page_group_by_image.threshold")}
      <Slider value={value} min={0} max={100} step={1} onChange={setValue} />
      <span data-testid="threshold">{(value / 100).toFixed(2)}</span>
    </label>
  );
}

async function editCategory(t: (k: string) => string, source: LabelSource, label: Album) {
  const value = { name: label.name ?? "", description: label.description ?? "" };
  const Fields = () => {
    const [v, setV] = useState(value);
    Object.assign(value, v);
    return <CategoryFields hints={false} value={v} onChange={setV} />;
  };
  if (!(await Notices.confirm("", t("group_ai_page_zeroshot_edit_category"), <Fields />))) return;
  const name = value.name.trim();
  if (name === "") return;
  await Notices.unwrap(source.update(label.id, { ...label, name, description: value.description }), { duration: 1.5 }).catch(() => undefined);
}

/** Cards of labels, or the open label's photos, with the toolbar of a label view. */
function Labels(props: { source: LabelSource; searchText: string }) {
  const { t } = useTranslation();
  const { source } = props;
  const { items, item, images, items_filter, images_filter } = source.classification;
  const [adding, setAdding] = useState(false);
  const [batch, setBatch] = useState(false);
  const cards = pageSlice(items.filter((l) => !props.searchText || (l.name ?? "").includes(props.searchText)), items_filter);
  const sharing = sharingThrough((album) => source.update(album.id, album as Album));
  const photos = useMemo(() => pageSlice(filterPhotos(images, images_filter), images_filter), [images, images_filter]);

  const execute = async () => {
    if (items.length < 2) {
      Notices.error(t("group_ai_page_zeroshot_at_least_two_categories"));
      return;
    }
    const slider = { value: 70 };
    const ok = await Notices.confirm(
      t("group_ai_page_zeroshot_execute_classification"),
      t("group_ai_page_zeroshot_confirm_execute_classification"),
      source.threshold ? <Threshold out={slider} /> : undefined,
    );
    if (ok) await runJob(source, source.threshold ? { threshold: slider.value / 100 } : {});
  };
  const clear = async () => {
    if (!(await Notices.confirm(t("group_ai_page_zeroshot_clear_categories"), t("group_ai_page_zeroshot_confirm_clear_all_categories")))) return;
    await Notices.unwrap(source.remove(), { loading: true, success: t("group_ai_page_zeroshot_delete_success"), error: t("group_ai_page_zeroshot_delete_failed") }).catch(() => undefined);
  };

  if (item) {
    return (
      <PhotoGrid
        photos={photos}
        empty={<Empty />}
        onImageUpdate={() => quiet(source.read_dir(item, true))}
        folderMenu={(photo) => [
          {
            label: t("group_ai_page_same_folder"),
            onSelect: () => {
              quiet(source.read_dir(item, true, { path: photo.folder }));
              AppStore.updateCurrent(photo.folder, photo.path);
            },
          },
        ]}
      />
    );
  }
  return (
    <>
      <div className="toolbar label-toolbar">
        {source.adds && (
          <>
            <Button onClick={() => setAdding(true)}>{t("group_ai_page_zeroshot_add_category")}</Button>
            <Button onClick={() => setBatch(true)}>{t("group_ai_page_zeroshot_batch_add")}</Button>
          </>
        )}
        <Button kind="primary" onClick={() => void execute()}>
          {t("group_ai_page_zeroshot_execute_classification")}
        </Button>
        <Button onClick={() => void clear()}>{t("group_ai_page_zeroshot_clear_categories")}</Button>
      </div>
      {cards.length === 0 ? (
        <Empty />
      ) : (
        <div className="album-cards" data-testid="label-cards">
          {cards.map((label) => (
            <Card
              key={label.id}
              id={label.id}
              picture={label.thumbnail}
              label={`${label.name || t("group_ai_page_unnamed")} - (${label.files ?? 0})`}
              count={label.files ?? 0}
              extra={<ShareBadge album={label} store={sharing} onChange={() => quiet(source.load())} />}
              entries={cardEntries(t, {
                rename: { onSelect: () => void editCategory(t, source, label) },
                fileEdit: [shareEntry(label, sharing)],
                copyAsAlbum: async () => {
                  if (!(await Notices.confirm(t("album_page_copy_as_album")))) return;
                  await Notices.unwrap(source.duplicate(label.id), { loading: true }).catch(() => undefined);
                },
                exports: exportEntries(t, label.name, async () => withThumbnails(await api.get(`/api/images/items/dir/${label.id}`))),
                onDelete: () => Notices.unwrap(source.delete(label.id)),
              })}
              onClick={() => quiet(source.read_dir(label))}
            />
          ))}
        </div>
      )}
      <AddCategory source={source} open={adding} onClose={() => setAdding(false)} />
      <BatchAdd source={source} open={batch} onClose={() => setBatch(false)} />
    </>
  );
}

/** The name search of a view's header and the folder search of an open label. */
function LabelSearch(props: { open: boolean; live?: boolean; onText: (text: string) => void; onFolder: (path: string) => void }) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [picking, setPicking] = useState(false);
  useEffect(() => setText(""), [props.open]);
  return (
    <span className="search-box">
      <input
        aria-label="label search"
        className="search-input"
        placeholder={t("component_search_input_placeholder")}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          // The server-side search of the similar groups runs on Enter or when emptied.
          if (props.live !== false || e.target.value === "") props.onText(e.target.value.trim());
        }}
        onKeyDown={(e) => e.key === "Enter" && props.onText(text.trim())}
      />
      {props.open && (
        <>
          <button className="icon-button" aria-label={t("component_folder_picker_title")} onClick={() => setPicking(true)}>
            <Icon name="folder" />
          </button>
          <LibraryFolderPicker
            withSubfolders
            open={picking}
            onClose={() => setPicking(false)}
            onConfirm={(node, recursive) => {
              setPicking(false);
              props.onFolder(folderFilter(node.path, recursive));
            }}
          />
        </>
      )}
    </span>
  );
}

function PathChip(props: { path?: string; onClear: () => void }) {
  if (!props.path) return null;
  return (
    <span className="folder-badge" data-testid="path-chip">
      <span className="folder-badge-path">{props.path}</span>
      <button className="icon-button" aria-label="clear path" onClick={props.onClear}>
        <Icon name="close" size={12} />
      </button>
    </span>
  );
}

function Classifying() {
  const { t } = useTranslation();
  const running = useClassifying((s) => s.running);
  if (!running) return null;
  return (
    <span className="sb-pill" data-testid="classifying">
      <Icon name="spinner" size={13} spin /> {t("group_ai_page_zeroshot_classification_in_progress")}
    </span>
  );
}

function smartSource(classification: Classification, tab: Tab): LabelSource {
  return {
    classification,
    load: SmartAlbumStore.load_classification,
    create: (name, description, names) => SmartAlbumStore.create_classification(name, description, names, tab === "group_by_ocr" ? "ocr_group" : "zeroshot"),
    execute: SmartAlbumStore.execute_classification,
    remove: SmartAlbumStore.remove_classification,
    status: SmartAlbumStore.status_classification,
    read_dir: SmartAlbumStore.read_dir,
    set_images_filter: SmartAlbumStore.set_images_filter,
    filter_images: SmartAlbumStore.filter_images,
    filter_items: SmartAlbumStore.filter_items,
    duplicate: SmartAlbumStore.duplicate_album,
    delete: SmartAlbumStore.delete_album,
    update: SmartAlbumStore.update_album,
    adds: tab === "classification" || tab === "group_by_ocr",
    threshold: tab === "group_by_image" || tab === "group_by_semantics",
    hints: tab === "classification",
  };
}

const groupSharing = sharingThrough((album) => SmartAlbumStore.update_album(album.id, album as Album));

function SimilarGroups() {
  const { t } = useTranslation();
  const items = useSmartAlbums((s) => s.items);
  const item = useSmartAlbums((s) => s.item);
  const images = useSmartAlbums((s) => s.images);
  const itemsFilter = useSmartAlbums((s) => s.items_filter);
  const imagesFilter = useSmartAlbums((s) => s.images_filter);
  const photos = useMemo(() => pageSlice(filterPhotos(images, imagesFilter), imagesFilter), [images, imagesFilter]);
  if (item) {
    return (
      <PhotoGrid
        photos={photos}
        empty={<Empty />}
        onImageUpdate={() => {
          quiet(SmartAlbumStore.load());
          quiet(SmartAlbumStore.read_dir(item, true));
        }}
        folderMenu={(photo) => [
          {
            label: t("group_ai_page_same_folder"),
            onSelect: () => {
              quiet(SmartAlbumStore.read_dir(item, true, { path: photo.folder }));
              AppStore.updateCurrent(photo.folder, photo.path);
            },
          },
        ]}
      />
    );
  }
  const cards = pageSlice(items, itemsFilter);
  if (cards.length === 0) return <Empty />;
  return (
    <div className="album-cards" data-testid="group-cards">
      {cards.map((group) => (
        <Card
          key={group.id}
          id={group.id}
          picture={group.thumbnail}
          label={`${group.name || t("group_ai_page_unnamed")} - (${group.files ?? 0})`}
          count={group.files ?? 0}
          extra={<ShareBadge album={group} store={groupSharing} onChange={() => quiet(SmartAlbumStore.reloadTab())} />}
          entries={cardEntries(t, {
            fileEdit: [shareEntry(group, groupSharing)],
            rename: {
              onSelect: async () => {
                const name = window.prompt(t("album_page_rename_title"), group.name ?? "");
                if (name === null || name.trim() === "") return;
                await Notices.unwrap(SmartAlbumStore.update_album(group.id, { ...group, name: name.trim() }), { duration: 1.5 }).catch(() => undefined);
              },
            },
            copyAsAlbum: async () => {
              if (!(await Notices.confirm(t("album_page_copy_as_album")))) return;
              await Notices.unwrap(SmartAlbumStore.duplicate_album(group.id), { loading: true }).catch(() => undefined);
            },
            exports: exportEntries(t, group.name, async () => withThumbnails(await api.get(`/api/images/items/dir/${group.id}`))),
            onDelete: () => Notices.unwrap(SmartAlbumStore.delete_album(group.id)),
          })}
          onClick={() => quiet(SmartAlbumStore.read_dir(group))}
        />
      ))}
    </div>
  );
}

export function GroupAi() {
  const { t } = useTranslation();
  const tab = useSmartAlbums((s) => s.tab);
  const classification = useSmartAlbums((s) => s.classification);
  const item = useSmartAlbums((s) => s.item);
  const items = useSmartAlbums((s) => s.items);
  const images = useSmartAlbums((s) => s.images);
  const itemsFilter = useSmartAlbums((s) => s.items_filter);
  const imagesFilter = useSmartAlbums((s) => s.images_filter);
  const [searchText, setSearchText] = useState("");

  useEffect(() => {
    quiet(SmartAlbumStore.load());
    quiet(SmartAlbumStore.load_classification());
    const reload = () => quiet(SmartAlbumStore.load_classification());
    EventBus.on("classification", reload);
    return () => EventBus.off("classification", reload);
  }, []);

  const source = smartSource(classification, tab);
  const open = tab === "similar" ? item : classification.item;
  const filter = tab === "similar" ? imagesFilter : classification.images_filter;
  const back = () => {
    SmartAlbumStore.unselect_dir();
    SmartAlbumStore.set_images_filter({});
    AppStore.resetState();
  };
  const title = tab === "similar" ? (item ? item.name || t("group_ai_page_unnamed") : t("group_ai_page_title")) : classification.item?.name || t("group_ai_page_title");
  const tabLabel: Record<Tab, string> = {
    similar: t("group_ai_page_similar_grouping"),
    classification: t("group_ai_page_intelligent_classification"),
    group_by_image: t("group_ai_page_group_by_image.group_by_image-similarity"),
    group_by_semantics: t("group_ai_page_group_by_image.group_by_image-semantics"),
    group_by_ocr: t("group_ai_page_group_by_image.group_by_ocr"),
  };
  const pager = open ? (
    <Pager total={(tab === "similar" ? images : classification.images).length} pageSize={filter.limit ?? 0} current={filter.page ?? 0} onChange={(page) => SmartAlbumStore.filter_images({ page })} />
  ) : (
    <Pager
      total={(tab === "similar" ? items : classification.items).length}
      pageSize={(tab === "similar" ? itemsFilter : classification.items_filter).limit ?? 0}
      current={(tab === "similar" ? itemsFilter : classification.items_filter).page ?? 0}
      onChange={(page) => SmartAlbumStore.filter_items({ page })}
    />
  );
  const onText = (text: string) => {
    if (open) SmartAlbumStore.filter_images({ name: text || undefined, page: 0 });
    else if (tab === "similar") quiet(SmartAlbumStore.load({ name: text || undefined }));
    else setSearchText(text);
  };
  return (
    <div className="view" data-testid="group-ai-page">
      <PageHeader back={open ? back : undefined}>
        <Icon name="group" />
        <span className="page-title" data-testid="page-title">
          {title}
        </span>
        {pager}
        <Classifying />
        <span className="spacer" />
        <PathChip path={filter.path} onClear={() => SmartAlbumStore.set_images_filter({ ...filter, path: undefined })} />
        {open && (
          <FolderBadge
            onClear={() => {
              quiet(SmartAlbumStore.read_dir(open, true));
              AppStore.resetState();
            }}
          />
        )}
        <LabelSearch open={!!open} live={!!open || tab !== "similar"} onText={onText} onFolder={(path) => SmartAlbumStore.filter_images({ path, page: 0 })} />
      </PageHeader>
      {tab !== "group_by_ocr" && <ModelNotice key={tab} feature={tab} />}
      <Tabs
        value={tab}
        onChange={(key) => {
          back();
          setSearchText("");
          quiet(SmartAlbumStore.select_tab(key as Tab));
        }}
        tabs={TABS.map((key) => ({
          key,
          label: tabLabel[key],
          content: key !== tab ? null : key === "similar" ? <SimilarGroups /> : <Labels source={source} searchText={searchText} />,
        }))}
      />
    </div>
  );
}

export function FolderAlbum() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const path = params.get("path");
  const dirPath = useFolderClassification((s) => s.dir_path);
  const classification = useFolderClassification((s) => s.classification);
  const [searchText, setSearchText] = useState("");

  useEffect(() => {
    if (!path) return;
    quiet(FolderClassStore.init(path).then((id) => (id !== null ? FolderClassStore.load_classification({ parent_id: id }) : undefined)));
    const reload = () => quiet(FolderClassStore.load_classification());
    EventBus.on("classification", reload);
    return () => EventBus.off("classification", reload);
  }, [path]);

  if (!path) return <div className="view" data-testid="folder-album-page" />;
  const source: LabelSource = {
    classification,
    load: FolderClassStore.load_classification,
    create: FolderClassStore.create_classification,
    execute: FolderClassStore.execute_classification,
    remove: FolderClassStore.remove_classification,
    status: FolderClassStore.status_classification,
    read_dir: FolderClassStore.read_dir,
    set_images_filter: FolderClassStore.set_images_filter,
    filter_images: FolderClassStore.filter_images,
    filter_items: FolderClassStore.filter_items,
    duplicate: FolderClassStore.duplicate_album,
    delete: FolderClassStore.delete_album,
    update: FolderClassStore.update_album,
    adds: true,
    threshold: false,
    hints: true,
  };
  const open = classification.item;
  const filter = classification.images_filter;
  return (
    <div className="view" data-testid="folder-album-page">
      <PageHeader
        back={() => {
          if (open) FolderClassStore.unselect_dir();
          else {
            FolderClassStore.reset();
            navigate(-1);
          }
        }}
      >
        <span className="page-title">{t("folder_page_folder_classification")}</span>
        <span className="muted clickable" title={dirPath ?? ""} onDoubleClick={() => dirPath && void openPath(dirPath).catch(() => undefined)}>
          {dirPath}
        </span>
        {open ? (
          <Pager total={classification.images.length} pageSize={filter.limit ?? 0} current={filter.page ?? 0} onChange={(page) => FolderClassStore.filter_images({ page })} />
        ) : (
          <Pager total={classification.items.length} pageSize={classification.items_filter.limit ?? 0} current={classification.items_filter.page ?? 0} onChange={(page) => FolderClassStore.filter_items({ page })} />
        )}
        <Classifying />
        <span className="spacer" />
        <PathChip path={filter.path} onClear={() => FolderClassStore.set_images_filter({ ...filter, path: undefined })} />
        <LabelSearch
          open={!!open}
          onText={(text) => (open ? FolderClassStore.filter_images({ name: text || undefined, page: 0 }) : setSearchText(text))}
          onFolder={(p) => FolderClassStore.filter_images({ path: p, page: 0 })}
        />
      </PageHeader>
      <ModelNotice feature="classification" />
      <Labels source={source} searchText={searchText} />
    </div>
  );
}

export function FolderAlbums() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const items = useFolderList((s) => s.items);
  const total = useFolderList((s) => s.items_total);
  const filter = useFolderList((s) => s.filter);
  const [text, setText] = useState("");
  useEffect(() => {
    quiet(FolderListStore.load());
    quiet(FolderListStore.count());
  }, []);
  const search = (name?: string) => {
    quiet(FolderListStore.load({ name, search: undefined, page: 0 }));
    quiet(FolderListStore.count({ name }));
  };
  return (
    <div className="view" data-testid="folder-albums-page">
      <PageHeader back={() => navigate(-1)}>
        <span className="page-title">{t("folder_page_folder_classification")}</span>
        <Pager total={total} pageSize={Number(filter.limit ?? 0)} current={Number(filter.page ?? 0)} onChange={(page) => quiet(FolderListStore.load({ page }))} />
        <span className="spacer" />
        <input
          aria-label="folder filter"
          className="search-input"
          placeholder={t("folder_page_filter")}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            if (e.target.value === "") search(undefined);
          }}
          onKeyDown={(e) => e.key === "Enter" && search(text || undefined)}
        />
      </PageHeader>
      {items.length === 0 ? (
        <div className="view-empty-note">
          <div>{t("folder_page_folder_classification_empty_prefix")}</div>
          <div>{[t("btn_more"), t("folder_page_folder_classification_ai"), t("folder_page_folder_classification_current_folder")].join(" → ")}</div>
        </div>
      ) : (
        <ol className="folder-class-list" data-testid="folder-class-list">
          {items.map((root) => (
            <li key={root.id}>
              <button className="link-button" onClick={() => navigate(`/home/folder-album?${new URLSearchParams({ path: root.name })}`)}>
                {root.name}
              </button>
              <button
                className="icon-button"
                aria-label="remove"
                onClick={async () => {
                  if (!(await Notices.confirm(t("confirm_delete")))) return;
                  await Notices.unwrap(FolderListStore.remove(root.id), { loading: true }).catch(() => undefined);
                }}
              >
                <Icon name="trash" size={14} />
              </button>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}
