import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { copy, open } from "../lib/bridge";
import { EventBus } from "../lib/eventbus";
import { Notices } from "../lib/notices";
import { sendExifEdit } from "../lib/exifEdit";
import { thumbnailUrl } from "../lib/urls";
import { useApp } from "../stores/app";
import { useConfig } from "../stores/config";
import { ExporterStore } from "../stores/exporter";
import { PhotoTools } from "./photoTools";
import { FaceStore, faceUrl, type Face } from "../stores/faces";
import { ImageActionStore, useImageAction, type Photo } from "../stores/imageAction";
import { SearchStore, useSearch } from "../stores/search";
import { Icon } from "../ui/icons";
import { ContextMenu, type ContextEntry } from "./ContextMenu";
import { ExifEditor, ExifView } from "./Exif";
import { FaceAssignment, openFaceAssignment } from "./FaceAssignment";
import { NewAlbumDialog } from "./NewAlbumDialog";
import { executeTasks, FileRenameDialog } from "./FileEdit";
import { AlbumStore, useAlbums } from "../stores/albums";
import { PhotoInfo } from "./PhotoInfo";
import { Viewer } from "./Viewer";

export interface PhotoGridProps {
  photos: Photo[];
  album?: string;
  onImageUpdate?: () => void;
  onAsCover?: (photo: Photo) => void;
  onAlbumRemove?: (ids: number[]) => void;
  onSearchFolder?: (folder: string) => void;
  additionalMenu?: (photo: Photo) => ContextEntry[];
  folderMenu?: (photo: Photo) => ContextEntry[];
  disabledSearchLocation?: boolean;
  disabledCrossPageSelected?: boolean;
  onCancel?: (photo: Photo) => void;
  empty?: ReactNode;
}

const TILE_REM = 46 * 0.25;
const GAP_REM = 0.25;
// Rows rendered above and below the visible ones, so that a fast scroll finds tiles in place.
const OVERSCAN = 3;
// Milliseconds without a scroll after which the grid's tiles take the pointer again.
const SCROLL_REST_MS = 150;

function remPx(): number {
  return parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
}

/** How many rows a window holds, wherever the view is. */
export function windowRows(viewHeight: number, rowStride: number): number {
  return rowStride <= 0 ? 0 : Math.ceil(viewHeight / rowStride) + 1 + 2 * OVERSCAN;
}

/** The rows to render for a scroll position: [first, last) of `rows`. Away from the ends they
 * are always `windowRows` many, so that a scroll by one row trades one row for the next. */
export function visibleRows(scrollTop: number, viewHeight: number, rowStride: number, rows: number): [number, number] {
  if (rowStride <= 0) return [0, 0];
  const from = Math.floor(scrollTop / rowStride) - OVERSCAN;
  const first = Math.min(rows, Math.max(0, from));
  return [first, Math.max(first, Math.min(rows, from + windowRows(viewHeight, rowStride)))];
}

// Thumbnails that failed to load, for the page's lifetime: a failed answer is not cached by the
// browser, so every new element for it (a reused row, a page shown again) would ask again.
const BROKEN_THUMBNAILS = new Set<string>();

const Tile = memo(function Tile(props: {
  photo: Photo;
  index: number;
  selected: boolean;
  starred: boolean;
  blurTitle: string;
  onCancel?: (photo: Photo) => void;
  onPress: (event: React.MouseEvent, index: number) => void;
  onOpen: (index: number) => void;
  onMenu: (event: React.MouseEvent, index: number) => void;
}) {
  const { photo, index } = props;
  const quality = photo.quality ?? 0;
  const item = useRef<HTMLDivElement>(null);
  // The element is handed to another photo when its row is reused: focus stays with the photo.
  // After the commit, which gives the focus back to the element that had it.
  useEffect(() => {
    const el = item.current;
    return () => {
      if (el && document.activeElement === el) el.blur();
    };
  }, [index]);
  const src = photo.thumbnail ?? photo.thumbnail_url;
  const [, failed] = useState(0);
  const broken = src !== undefined && BROKEN_THUMBNAILS.has(src);
  return (
    <div
      ref={item}
      className={`image-item ${props.selected ? "selected" : ""}`}
      data-index={index}
      data-id={photo.id}
      tabIndex={0}
      onMouseDown={(e) => props.onPress(e, index)}
      onClick={(e) => e.stopPropagation()}
      onDoubleClick={() => props.onOpen(index)}
      onContextMenu={(e) => props.onMenu(e, index)}
    >
      <div className="image-thumb">
        {/* A new picture gets a new element: the one it replaces would show until it arrived. */}
        {broken ? (
          <span className="image-broken" aria-label="broken picture" />
        ) : (
          <img
            key={src}
            src={src}
            loading="lazy"
            decoding="async"
            alt=""
            draggable={false}
            onError={() => {
              if (src === undefined) return;
              BROKEN_THUMBNAILS.add(src);
              failed((n) => n + 1);
            }}
          />
        )}
      </div>
      <div className="image-name" title={photo.name}>
        {photo.name}
      </div>
      <div className="image-size">{photo.width && photo.height ? `${photo.width} x ${photo.height}` : ""}</div>
      {quality < 0 && (
        <span className="image-blur" title={`${props.blurTitle}: ${Math.abs(quality).toFixed(2)}`}>
          <Icon name="blur" size={14} />
        </span>
      )}
      {props.starred && (
        <span className="image-star" data-testid="cross-page-mark">
          <Icon name="star" size={14} />
        </span>
      )}
      {props.onCancel && (
        <button
          className="image-cancel"
          aria-label="remove"
          onMouseDown={(e) => e.stopPropagation()}
          onClick={(e) => (e.stopPropagation(), props.onCancel?.(photo))}
        >
          <Icon name="close" size={14} />
        </button>
      )}
    </div>
  );
});

/** Navigation by a face: its person's photos, or a face search under a new key. */
export function useFaceNavigation() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return {
    person(face: Face) {
      if (!face.person_id) return void Notices.toast(t("images_view_no_person_info"), { type: "warning" });
      ImageActionStore.preview({ display: false, info: false });
      navigate(`/home/search/person/${face.person_id}?face_url=${encodeURIComponent(faceUrl(face) ?? "")}`);
    },
    similar(face: Face) {
      const key = String(Date.now());
      SearchStore.updateSearchFace(key, { face: face.features ?? [], face_base64: faceUrl(face), path: key });
      ImageActionStore.preview({ display: false, info: false });
      navigate(`/home/search/face/${key}`);
    },
  };
}

async function pickFace(photo: Photo, title: string): Promise<Face | null> {
  const faces = await FaceStore.load(photo).catch(() => [] as Face[]);
  if (faces.length === 0) return null;
  if (faces.length === 1) return faces[0];
  let chosen: Face | null = null;
  const ok = await Notices.confirm(
    "",
    title,
    <div className="face-choices">
      {faces.map((f) => (
        <img key={f.id} src={f.thumbnail_url} width={64} height={64} alt="" className="clickable" onClick={(e) => {
          chosen = f;
          e.currentTarget.parentElement?.querySelectorAll("img").forEach((img) => img.classList.remove("chosen"));
          e.currentTarget.classList.add("chosen");
        }} />
      ))}
    </div>,
  );
  return ok ? chosen : null;
}

const NO_MARKS: ReadonlySet<number> = new Set();

interface RowProps {
  photos: Photo[];
  from: number;
  to: number;
  top: number;
  side: number;
  height: number;
  columns: number;
  tile: number;
  gap: number;
  selected: number[];
  starred: ReadonlySet<number>;
  actions: TileActions;
}

/** What every tile of a grid shares; one object, so that a row compares it at once. */
interface TileActions {
  blurTitle: string;
  onCancel?: (photo: Photo) => void;
  onPress: (event: React.MouseEvent, index: number) => void;
  onOpen: (index: number) => void;
  onMenu: (event: React.MouseEvent, index: number) => void;
}

/** One row of tiles; a scroll that only moves the window of rows renders none of the rows kept. */
const Row = memo(function Row(props: RowProps) {
  const { photos, from, to, tile } = props;
  const tiles: ReactNode[] = [];
  for (let i = from; i < to; i++) {
    const photo = photos[i];
    tiles.push(
      <Tile
        key={i - from}
        photo={photo}
        index={i}
        selected={props.selected.includes(i)}
        starred={props.starred.has(photo.id)}
        {...props.actions}
      />,
    );
  }
  return (
    <div className="photo-grid" style={{ top: props.top, left: props.side, right: props.side, height: props.height, gridTemplateColumns: `repeat(${props.columns}, ${tile}px)`, gap: props.gap }}>
      {tiles}
    </div>
  );
});

interface GridWindowProps {
  photos: Photo[];
  selected: number[];
  ids: number[];
  multiPage: boolean;
  disabledCrossPageSelected?: boolean;
  blurTitle: string;
  onCancel?: (photo: Photo) => void;
  onPress: (event: React.MouseEvent, index: number) => void;
  onOpen: (index: number) => void;
  onMenu: (event: React.MouseEvent, index: number) => void;
  empty?: ReactNode;
}

/** The scrolled grid: only the rows in view (and a few around) are in the document. Its scroll
 * state is its own, so a scroll renders this window alone, not the grid's menus and dialogs. */
const GridWindow = memo(function GridWindow(props: GridWindowProps) {
  const { photos, selected, ids, multiPage } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ width: 0, height: 0, top: 0 });
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setBox({ width: el.clientWidth, height: el.clientHeight, top: el.scrollTop });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  const rem = useMemo(remPx, []);
  const gap = GAP_REM * rem;
  const padding = 2 * gap;
  const inner = Math.max(0, box.width - 2 * padding);
  const columns = Math.max(1, Math.floor((inner + gap) / (TILE_REM * rem + gap)));
  const tile = columns > 0 ? (inner - (columns - 1) * gap) / columns : TILE_REM * rem;
  const rowHeight = tile + 3.2 * rem;
  const rows = Math.ceil(photos.length / columns);
  const [first, last] = box.width === 0 ? [0, Math.min(rows, 4)] : visibleRows(Math.max(0, box.top - padding), box.height, rowHeight + gap, rows);
  const height = rows > 0 ? rows * rowHeight + (rows - 1) * gap : 0;
  // A scroll re-renders only when it changes the window of rows.
  const windowOf = useRef({ first, last, padding, stride: rowHeight + gap, rows, view: box.height });
  windowOf.current = { first, last, padding, stride: rowHeight + gap, rows, view: box.height };

  // While the grid scrolls a clear shield over the tiles takes the pointer: content moving under
  // a resting pointer would otherwise change the hovered tile, and send pointer and mouse events,
  // every frame; and the browser's look for what is under the pointer, each frame, stops at the
  // shield instead of walking every tile.
  const scrolling = useRef({ last: 0, timer: 0, pressed: false });
  const settle = useCallback((el: HTMLElement) => {
    const s = scrolling.current;
    s.last = performance.now();
    if (s.timer !== 0) return;
    el.classList.add("scrolling");
    const check = () => {
      const rest = SCROLL_REST_MS - (performance.now() - s.last);
      if (rest > 0) s.timer = window.setTimeout(check, rest);
      else {
        s.timer = 0;
        el.classList.remove("scrolling");
      }
    };
    s.timer = window.setTimeout(check, SCROLL_REST_MS);
  }, []);
  useEffect(() => () => window.clearTimeout(scrolling.current.timer), []);
  // A press ends that at once, and is the press of the tile under the pointer: it landed on the
  // scroller, and the events that follow it (the context menu, the release) find the tile again.
  const { onPress } = props;
  const press = useCallback(
    (e: React.PointerEvent<HTMLElement>) => {
      const s = scrolling.current;
      s.pressed = s.timer !== 0;
      if (!s.pressed) return;
      window.clearTimeout(s.timer);
      s.timer = 0;
      const el = e.currentTarget;
      el.classList.remove("scrolling");
      const hit = document.elementFromPoint(e.clientX, e.clientY)?.closest<HTMLElement>(".image-item");
      if (hit && el.contains(hit)) onPress(e, Number(hit.dataset.index));
    },
    [onPress],
  );

  const starred = useMemo(() => new Set(props.disabledCrossPageSelected ? [] : ids), [ids, props.disabledCrossPageSelected]);
  const marks = multiPage || ids.length > 0 ? starred : NO_MARKS;
  const { blurTitle, onCancel, onOpen, onMenu } = props;
  const actions = useMemo(() => ({ blurTitle, onCancel, onPress, onOpen, onMenu }), [blurTitle, onCancel, onPress, onOpen, onMenu]);
  // Each row sits at its own place in the scrolled space, so a scroll that moves the window of
  // rows leaves the rows in view untouched (nothing of theirs is rendered, laid out or painted
  // again). The row that enters takes the elements of the row that left: rows are kept in slots
  // (row number modulo their count), in slot order, so no element is made, moved or dropped.
  const slots = Math.max(last - first, windowRows(box.height, rowHeight + gap));
  const rowsShown: ReactNode[] = [];
  for (let row = first; row < last; row++) {
    rowsShown[row % slots] = (
      <Row
        key={row % slots}
        photos={photos}
        from={row * columns}
        to={Math.min(photos.length, (row + 1) * columns)}
        top={padding + row * (rowHeight + gap)}
        side={padding}
        height={rowHeight}
        columns={columns}
        tile={tile}
        gap={gap}
        selected={selected}
        starred={marks}
        actions={actions}
      />
    );
  }
  return (
    <div
      className="photo-grid-scroll"
      ref={scroller}
      data-testid="photo-grid"
      onScroll={(e) => {
        settle(e.currentTarget);
        const top = e.currentTarget.scrollTop;
        const w = windowOf.current;
        const [f, l] = visibleRows(Math.max(0, top - w.padding), w.view, w.stride, w.rows);
        if (f !== w.first || l !== w.last) setBox((b) => ({ ...b, top }));
      }}
      onPointerDownCapture={press}
      onClick={() => {
        // A click pressed on the shield was the tile's: it clears nothing.
        const s = scrolling.current;
        if (s.pressed) s.pressed = false;
        else ImageActionStore.unselect();
      }}
    >
      <div className="photo-grid-shield" style={{ height: box.height, marginBottom: -box.height }} />
      {photos.length === 0 && props.empty}
      <div className="photo-grid-space" style={{ height: height + 2 * padding }}>
        {rowsShown}
      </div>
    </div>
  );
});

export function PhotoGrid(props: PhotoGridProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const faceNav = useFaceNavigation();
  const { photos } = props;
  const selected = useImageAction((s) => s.selected);
  const lastIndex = useImageAction((s) => s.lastIndex);
  const multiPage = useImageAction((s) => s.multiPage);
  const ids = useImageAction((s) => s.ids);
  const previewer = useImageAction((s) => s.previewer);
  const hasResults = useSearch((s) => s.images.length > 0);
  const currentFolder = useApp((s) => s.current.folder);
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; index: number } | null>(null);
  const albums = useAlbums((s) => s.items);
  // The photos of an album being named; the album is made once the name is confirmed.
  const [naming, setNaming] = useState<number[] | null>(null);
  const renaming = useImageAction((s) => s.rename.open);
  // The files of a rename are the selection when the dialog opens.
  const renameFiles = useMemo(() => (renaming ? ImageActionStore.get().items.map((p) => p.path) : []), [renaming]);

  // The selected records follow the selected indices.
  useEffect(() => {
    const items = selected.map((i) => photos[i]).filter((p): p is Photo => p !== undefined);
    ImageActionStore.selects(items);
    const last = lastIndex !== null ? photos[lastIndex] : undefined;
    ImageActionStore.setLast(last ? { path: last.path, size: last.size, width: last.width ?? 0, height: last.height ?? 0 } : null);
  }, [selected, lastIndex, photos]);

  useEffect(() => {
    const all = () => ImageActionStore.toggleAll(photos);
    EventBus.on("select-all", all);
    return () => EventBus.off("select-all", all);
  }, [photos]);

  const onPress = useCallback(
    (event: React.MouseEvent, index: number) => {
      event.stopPropagation();
      const photo = photos[index];
      if (!photo) return;
      if (event.button === 0) {
        ImageActionStore.select_index(index);
        ImageActionStore.onCrossPageSelected(photo);
      } else if (event.button === 2 && !ImageActionStore.get().selected.includes(index)) {
        ImageActionStore.select_index(index);
      }
    },
    [photos],
  );
  const onOpen = useCallback((index: number) => ImageActionStore.preview({ index, display: true }), []);
  const onMenu = useCallback((event: React.MouseEvent, index: number) => {
    event.preventDefault();
    setMenu({ at: { x: event.clientX, y: event.clientY }, index });
  }, []);
  const closeMenu = useCallback(() => setMenu(null), []);

  const reload = () => props.onImageUpdate?.();
  const entries = menu ? menuEntries(menu.index) : [];

  function menuEntries(index: number): ContextEntry[] {
    const photo = photos[index];
    if (!photo) return [];
    const act = () => ImageActionStore.get_selected_id();
    const selectedCount = ImageActionStore.get().items.length;
    const out: ContextEntry[] = [];
    out.push({ label: t("images_view_preview"), onSelect: () => ImageActionStore.preview({ index, display: true }) });
    out.push({
      label: t("images_view_open"),
      children: [
        { label: t("images_view_open_default"), onSelect: () => void Notices.unwrap(Promise.resolve(open(photo.path)), { allows: ["error"] }).catch(() => undefined) },
        { label: t("images_view_open_location"), onSelect: () => void Notices.unwrap(Promise.resolve(open(photo.path, true)), { allows: ["error"] }).catch(() => undefined) },
        ...PhotoTools.openers(useConfig.getState().config.opener, photo, t),
      ],
    });
    out.push({
      label: t("images_view_copy"),
      children: [
        { label: t("images_view_copy_image_content"), onSelect: () => (copy(photo.path, true).catch(() => undefined), Notices.toast(t("images_view_copy_success"), { type: "success" })) },
        { label: t("images_view_copy_image_file"), onSelect: () => (copy(photo.path, false).catch(() => undefined), Notices.toast(t("images_view_copy_success"), { type: "success" })) },
        {
          label: t("images_view_copy_file_path"),
          testId: "copy-path",
          onSelect: () => {
            const items = ImageActionStore.get().items;
            const text = items.length > 1 ? items.map((p) => p.path).join("\n") : photo.path;
            navigator.clipboard?.writeText(text).catch(() => undefined);
            Notices.toast(t("images_view_copy_success"), { type: "success" });
          },
        },
      ],
    });
    if (props.onAsCover) out.push({ label: t("images_view_set_cover"), onSelect: () => props.onAsCover?.(photo) });
    const again = async (run: () => Promise<unknown>) => {
      if (!(await Notices.confirm(t("sidebar_preferences_rebuild_orc")))) return;
      await Notices.unwrap(run(), { loading: true, exec_duration: 1500 }).catch(() => undefined);
    };
    out.push({
      label: t("images_view_edit"),
      children: [
        { label: t("images_view_write_tag"), onSelect: () => ImageActionStore.preview({ index, exif: true }) },
        { label: t("images_view_rename"), testId: "rename", onSelect: () => ImageActionStore.updateRename(true) },
        {
          label: t("images_view_edit_menu.ocr_recognition"),
          onSelect: () => {
            const { multiPage: cross, ids: crossIds } = ImageActionStore.get();
            const id = cross ? crossIds : act();
            if (id.length > 0) void again(() => ImageActionStore.ocr_rebuild({ id }));
          },
        },
        { label: t("images_view_edit_menu.reindex_this_photo"), onSelect: () => void again(() => ImageActionStore.reset_index([photo.id])) },
      ],
    });
    out.push(PhotoTools.utils(t));
    out.push({ separator: true });
    const viewing = AlbumStore.get().item?.id;
    out.push({
      label: t("images_view_add_to_album"),
      testId: "add-to-album",
      children: [
        { label: t("images_view_create_album"), onSelect: () => setNaming(act()) },
        ...albums
          .filter((a) => a.id !== viewing)
          .map((a) => ({ label: a.name, onSelect: () => void Notices.unwrap(AlbumStore.into_dir(a.id, act())).catch(() => undefined) })),
      ],
    });
    out.push(...PhotoTools.places(act, t));
    if (hasResults) {
      out.push({
        label: t("images_view_as_album_menu.title"),
        onSelect: async () => {
          const name = window.prompt(t("images_view_as_album_menu.confirm_dialog_title"), "");
          if (!name || !name.trim()) return;
          await Notices.unwrap(SearchStore.saveAsAlbum(name.trim()), { loading: true }).catch(() => undefined);
        },
      });
    }
    if ((photo.faces ?? 0) > 0) out.push({ label: t("person_page.人脸重新分配"), testId: "face-reassign", onSelect: () => void openFaceAssignment(photo) });
    if (props.additionalMenu) out.push(...props.additionalMenu(photo));
    out.push({ separator: true });
    const when = (type: string) => () => navigate(`/home/timeline?type=${type}&datetime=${encodeURIComponent(photo.date_time ?? "")}`);
    out.push({
      label: t("images_view_find_same_time"),
      children: [
        { label: t("images_view_same_year"), onSelect: when("year") },
        { label: t("images_view_same_month"), onSelect: when("month") },
        { label: t("images_view_same_day"), onSelect: when("day") },
      ],
    });
    out.push({
      label: t("images_view_find_similar_image"),
      children: [
        { label: t("images_view_search_similar_image"), onSelect: () => navigate(`/home/search/featrue?path=${encodeURIComponent(photo.path)}`) },
        { label: t("images_view_search_similar_group"), onSelect: () => navigate(`/home/search/image/${photo.file_hash}`) },
      ],
    });
    out.push({
      label: t("images_view_search_same_folder_image"),
      disabled: currentFolder === photo.folder,
      onSelect: () => (props.onSearchFolder ? props.onSearchFolder(photo.folder) : navigate(`/home/search/folder/?path=${encodeURIComponent(photo.folder)}`)),
    });
    if ((photo.faces ?? 0) > 0) {
      const byFace = (go: (f: Face) => void) => async () => {
        const face = await pickFace(photo, t("images_view_person.select_face"));
        if (face) go(face);
      };
      out.push({
        label: t("images_view_find_person_photos"),
        children: [
          { label: t("images_view_person.The_Albums"), onSelect: byFace(faceNav.person) },
          { label: t("images_view_person.Similar_People"), onSelect: byFace(faceNav.similar) },
        ],
      });
    }
    if (props.folderMenu) out.push(...props.folderMenu(photo));
    out.push({
      label: t("images_view_search_same_location_image"),
      disabled: !photo.latitude || props.disabledSearchLocation,
      onSelect: () => navigate(`/home/search/geo/${photo.file_hash}`),
    });
    out.push({ separator: true });
    out.push({
      label: ImageActionStore.allSelected(photos) ? t("context_menu.unselect_all") : t("context_menu.select_all"),
      onSelect: () => ImageActionStore.toggleAll(photos),
    });
    out.push({
      label: t("menu_export_image"),
      children: [
        { label: t("menu_export_zip"), onSelect: () => ExporterStore.exec({ image_id: act(), zip: true, name: String(Date.now()) }) },
        { label: t("menu_export_folder"), onSelect: () => ExporterStore.exec({ image_id: act(), zip: false, name: String(Date.now()) }) },
      ],
    });
    out.push({
      label: t("images_view_move_to_trash"),
      tone: "warning",
      onSelect: async () => {
        const id = act();
        if (!(await Notices.confirm(t("images_view_disable_confirm"), t("images_view_disable_title")))) return;
        if (id.length === 0) return;
        await Notices.unwrap(ImageActionStore.soft_remove_items(id)).catch(() => undefined);
        reload();
      },
    });
    out.push({
      label: t("images_view_delete_from_disk"),
      tone: "danger",
      onSelect: async () => {
        const id = act();
        if (!(await Notices.confirm(t("images_view_delete_confirm"), t("images_view_delete_title")))) return;
        await Notices.unwrap(ImageActionStore.hard_remove_items(id), { loading: true }).catch(() => undefined);
        reload();
      },
    });
    if (props.onAlbumRemove) {
      out.push({
        label: t("images_view_remove_from_album", { album: props.album ?? t("images_view_album") }),
        onSelect: () => props.onAlbumRemove?.(act()),
      });
    }
    void selectedCount;
    return out;
  }

  const blurTitle = t("component_search_input_blur");
  const shown = photos[previewer.index];

  return (
    <>
    <GridWindow
      photos={photos}
      selected={selected}
      ids={ids}
      multiPage={multiPage}
      disabledCrossPageSelected={props.disabledCrossPageSelected}
      blurTitle={blurTitle}
      onCancel={props.onCancel}
      onPress={onPress}
      onOpen={onOpen}
      onMenu={onMenu}
      empty={props.empty}
    />
      <ContextMenu at={menu?.at ?? null} entries={entries} onClose={closeMenu} />
      <Viewer photos={photos} />
      <PhotoInfo photo={previewer.info ? shown : undefined} />
      <FileRenameDialog
        open={renaming}
        files={renameFiles}
        onClose={() => ImageActionStore.updateRename(false)}
        onSubmit={async (tasks) => {
          const ok = await executeTasks(tasks, { success: t("folder_page_rename_success"), error: t("folder_page_rename_error") });
          if (ok) reload();
          return ok;
        }}
      />
      <FaceAssignment />
      <NewAlbumDialog photos={naming} onClose={() => setNaming(null)} />
      <ExifView exif={previewer.meta && shown ? shown.exif ?? null : null} onClose={() => ImageActionStore.preview({ meta: false })} />
      <ExifEditor
        visible={previewer.exif}
        exif={shown?.exif ?? null}
        onClose={() => ImageActionStore.preview({ exif: false })}
        onSubmit={async (fields) => {
          await sendExifEdit(ImageActionStore.update_exif(ImageActionStore.get_selected_id(), fields, true));
          ImageActionStore.preview({ exif: false });
          reload();
        }}
        onClear={async () => {
          await sendExifEdit(ImageActionStore.clear_exif(ImageActionStore.get_selected_id()));
          ImageActionStore.preview({ exif: false });
          reload();
        }}
      />
    </>
  );
}

export { thumbnailUrl };
