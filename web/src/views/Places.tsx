import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { sendExifEdit } from "../lib/exifEdit";
import { ContextMenu, type ContextEntry } from "../components/ContextMenu";
import { ExifEditor } from "../components/Exif";
import { Pager } from "../components/Pager";
import { PhotoGrid } from "../components/PhotoGrid";
import { FolderBadge, PageHeader, SearchBox } from "../components/SearchBox";
import { AppStore } from "../stores/app";
import { ExporterStore } from "../stores/exporter";
import { ImageActionStore } from "../stores/imageAction";
import { usePlaceNames } from "../lib/placeNames";
import { PlacesStore, usePlaces, type Place } from "../stores/places";
import { Button, Dialog } from "../ui/kit";
import { Icon } from "../ui/icons";
import { Empty } from "./AllPhotos";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
const MAP_PICKERS: Array<[string, string]> = [
  ["geo_page_baidu", "https://api.map.baidu.com/lbsapi/getpoint/index.html"],
  ["geo_page_gaode", "https://lbs.amap.com/tools/picker"],
  ["geo_page_tencent", "https://lbs.qq.com/getPoint/"],
];

/** A coordinate field's text as a number, or null when it is empty or not a number. */
function coordinate(text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

/** "longitude,latitude" pasted into either field, split when both parts are valid. */
export function splitPasted(text: string): { longitude: string; latitude: string } | null {
  if (!text.includes(",")) return null;
  const [lng, lat] = text.split(",").map((s) => s.trim());
  const a = coordinate(lng ?? "");
  const b = coordinate(lat ?? "");
  if (a === null && b === null) return null;
  if (b === null || b < -90 || b > 90 || a === null || a < -180 || a > 180) return null;
  return { longitude: lng, latitude: lat };
}

function NewPlace(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const [form, setForm] = useState({ longitude: "", latitude: "", name: "" });
  const [marks, setMarks] = useState<Record<string, boolean>>({});
  const paste = () => {
    const split = splitPasted(form.longitude) ?? splitPasted(form.latitude);
    if (split) setForm({ ...form, ...split });
  };
  const confirm = async () => {
    if (form.name.trim() === "") return setMarks({ name: true });
    const lng = coordinate(form.longitude);
    const lat = coordinate(form.latitude);
    const next: Record<string, boolean> = {};
    if (lng === null) next.longitude = true;
    if (lat === null) next.latitude = true;
    if (lat !== null && (lat < -90 || lat > 90)) next.latitude = true;
    if (lng !== null && (lng < -180 || lng > 180)) next.longitude = true;
    setMarks(next);
    if (Object.keys(next).length > 0) return;
    await Notices.unwrap(PlacesStore.create(form.name, form.latitude, form.longitude)).catch(() => undefined);
    setForm({ longitude: "", latitude: "", name: "" });
    props.onClose();
  };
  const field = (key: "longitude" | "latitude" | "name", placeholder: string, extra: Partial<React.InputHTMLAttributes<HTMLInputElement>> = {}) => (
    <input
      data-testid={`place-${key}`}
      className={marks[key] ? "form-error" : ""}
      placeholder={t(placeholder)}
      value={form[key]}
      onChange={(e) => setForm({ ...form, [key]: e.target.value.trim() })}
      {...extra}
    />
  );
  return (
    <Dialog
      open={props.open}
      title={t("geo_page_create")}
      onClose={props.onClose}
      footer={
        <>
          <Button onClick={props.onClose}>{t("geo_page_cancel")}</Button>
          <Button kind="primary" onClick={confirm}>
            {t("geo_page_confirm")}
          </Button>
        </>
      }
    >
      <div className="form-grid">
        <span>{t("geo_page_longitude")}</span>
        {field("longitude", "geo_page_longitude_placeholder", { onBlur: paste })}
        <span>{t("geo_page_latitude")}</span>
        {field("latitude", "geo_page_latitude_placeholder", { onBlur: paste })}
        <span>{t("geo_page_location")}</span>
        {field("name", "geo_page_location_placeholder", { onKeyDown: (e) => e.key === "Enter" && void confirm() })}
      </div>
      <p>
        {t("geo_page_pick")}{" "}
        {MAP_PICKERS.map(([key, url]) => (
          <a key={key} className="clickable" href={url} target="_blank" rel="noopener noreferrer">
            {t(key)}{" "}
          </a>
        ))}
      </p>
    </Dialog>
  );
}

function TargetDialog() {
  const { t } = useTranslation();
  const temp = usePlaces((s) => s.temp);
  const items = usePlaces((s) => s.items);
  const placeName = usePlaceNames(items.map((p) => p.name));
  const [target, setTarget] = useState<number | null>(null);
  const source = temp.item;
  return (
    <Dialog
      open={source !== null}
      title={t("geo_page_select_target")}
      onClose={PlacesStore.cancelMove}
      footer={
        <>
          <Button onClick={PlacesStore.cancelMove}>{t("geo_page_cancel")}</Button>
          <Button kind="primary" disabled={target === null} onClick={() => source && target !== null && quiet(Notices.unwrap(PlacesStore.move(source.id, target, temp.type)))}>
            {t("geo_page_confirm")}
          </Button>
        </>
      }
    >
      <ul className="tool-list">
        {items
          .filter((p) => p.id !== source?.id)
          .map((p) => (
            <li key={p.id} className={target === p.id ? "chosen" : ""} onClick={() => setTarget(p.id)}>
              <img src={p.thumbnail} width={32} height={32} alt="" />
              {placeName(p.name)}
            </li>
          ))}
      </ul>
    </Dialog>
  );
}

async function askName(t: (k: string) => string, current: string): Promise<string | null> {
  let name = current;
  const ok = await Notices.confirm(
    t("geo_page_rename_confirm"),
    t("geo_page_rename_title"),
    <input className="pref-path" data-testid="rename-input" defaultValue={current} autoFocus onChange={(e) => (name = e.target.value.trim())} onKeyDown={(e) => e.key === "Enter" && Notices.close("confirm", true)} />,
  );
  return ok && name ? name : null;
}

const GEO_GROUPING = "common_event_group_geo";

export function Places() {
  const { t } = useTranslation();
  const { items, item, images, images_filter, filter, exif } = usePlaces();
  const placeName = usePlaceNames(items.map((p) => p.name));
  const [creating, setCreating] = useState(false);
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; place: Place } | null>(null);

  // The list loaded at start-up may be older than a pass that ended since; a grouping of the
  // places ends on its own, after the request that started it.
  useEffect(() => {
    quiet(PlacesStore.load());
    const grouped = (event: Event) => {
      if ((event as CustomEvent<{ status?: number }>).detail?.status === 2) quiet(PlacesStore.load());
    };
    window.addEventListener(GEO_GROUPING, grouped);
    return () => window.removeEventListener(GEO_GROUPING, grouped);
  }, []);

  const rebuild = async () => {
    if (!(await Notices.confirm(t("geo_page_rebuild_index_confirm"), t("geo_page_rebuild_index")))) return;
    await Notices.unwrap(PlacesStore.rebuild_cluster(), { loading: t("geo_page_rebuilding_index"), success: t("geo_page_rebuild_index_success"), error: t("geo_page_rebuild_index_failed") }).catch(() => undefined);
    quiet(PlacesStore.load());
  };
  const entries = (place: Place): ContextEntry[] => {
    const exportWith = (zip: boolean, key: string) => () =>
      ExporterStore.exec({ image_id: async () => (await PlacesStore.read_dir_images(place)).map((p) => p.id), zip, title: t(key), name: place.name });
    return [
      {
        label: t("geo_page_rename"),
        onSelect: async () => {
          const name = await askName(t, place.name);
          if (!name) return;
          const copy: Place = { ...place, name };
          if (copy.extra?.geo) copy.extra = { ...copy.extra, geo: { ...copy.extra.geo, location: name } };
          quiet(Notices.unwrap(PlacesStore.update(copy), { duration: 1.5 }));
        },
      },
      { label: t("geo_page_write_tag"), onSelect: () => PlacesStore.select_exif_dir(place) },
      { label: t("geo_page_copy_to_other"), onSelect: () => PlacesStore.prepMove(place, "copy") },
      { label: t("geo_page_merge_to_other"), onSelect: () => PlacesStore.prepMove(place, "move") },
      { label: t("menu_export_folder"), onSelect: exportWith(false, "menu_export_folder") },
      { label: t("menu_export_zip"), onSelect: exportWith(true, "menu_export_zip") },
      {
        label: t("geo_page_delete"),
        tone: "danger",
        onSelect: async () => {
          if (await Notices.confirm(t("geo_page_delete_confirm"), t("geo_page_delete_title"))) quiet(Notices.unwrap(PlacesStore.delete(place.id)));
        },
      },
    ];
  };
  const size = images_filter.limit || 500;
  const shown = (images_filter.name ? images.filter((p) => p.name.includes(images_filter.name!)) : images).slice(images_filter.page * size, images_filter.page * size + size);
  return (
    <div className="view">
      <PageHeader back={item ? () => (PlacesStore.unselect_dir(), AppStore.resetState()) : undefined}>
        <Icon name="geo" />
        <span className="page-title">{item ? placeName(item.name) : t("geo_page_title")}</span>
        {item ? (
          <Pager total={images.length} pageSize={images_filter.limit} current={images_filter.page} onChange={(page) => PlacesStore.filter_images({ page })} />
        ) : (
          <Pager total={items.length} pageSize={Number(filter.limit)} current={Number(filter.page ?? 0)} onChange={(page) => PlacesStore.filter_location({ ...filter, page })} />
        )}
        {!item && (
          <button className="icon-button" aria-label={t("geo_page_rebuild_index")} onClick={rebuild}>
            <Icon name="refresh" />
          </button>
        )}
        <span className="spacer" />
        <SearchBox
          placeholder={t("geo_page_filter")}
          onEnter={(text) => (item ? PlacesStore.filter_images({ name: text || undefined }) : quiet(PlacesStore.load({ name: text || undefined })))}
          onClear={() => (item ? PlacesStore.filter_images({ name: undefined }) : quiet(PlacesStore.load({ name: undefined })))}
        />
        <FolderBadge onClear={() => (item && quiet(PlacesStore.read_dir(item, true)), AppStore.resetState())} />
        {!item && <Button onClick={() => setCreating(true)}>{t("geo_page_create")}</Button>}
      </PageHeader>
      {item ? (
        <PhotoGrid
          photos={shown}
          album={t("geo_page_title")}
          disabledSearchLocation
          onImageUpdate={() => quiet(PlacesStore.load().then(() => PlacesStore.read_dir(item, true)))}
          onAlbumRemove={(ids) => ids.forEach((id) => quiet(Notices.unwrap(PlacesStore.remove_image(item, id))))}
          folderMenu={(photo) => [
            {
              label: t("geo_page_same_folder"),
              onSelect: () => {
                quiet(PlacesStore.read_dir(item, true, { path: photo.folder }));
                AppStore.updateCurrent(photo.folder);
              },
            },
          ]}
          empty={<Empty />}
        />
      ) : items.length === 0 ? (
        <Empty />
      ) : (
        <div className="tile-grid" data-testid="places">
          {items.map((place) => (
            <div
              key={place.id}
              className="tile place-tile"
              data-id={place.id}
              onClick={() => quiet(PlacesStore.read_dir(place))}
              onContextMenu={(e) => {
                e.preventDefault();
                setMenu({ at: { x: e.clientX, y: e.clientY }, place });
              }}
            >
              <img src={place.thumbnail} alt="" loading="lazy" onError={(e) => (e.currentTarget.style.visibility = "hidden")} />
              <div className="tile-name">
                <Icon name="geo" size={12} /> <span title={placeName(place.name)}>{placeName(place.name)}</span>
              </div>
              <span className="tile-badge">{place.files ?? 0}</span>
            </div>
          ))}
        </div>
      )}
      <ContextMenu at={menu?.at ?? null} entries={menu ? entries(menu.place) : []} onClose={() => setMenu(null)} />
      <TargetDialog />
      <NewPlace open={creating} onClose={() => setCreating(false)} />
      <ExifEditor
        visible={exif.item !== null}
        exif={null}
        title={t("geo_page_exif_title")}
        onClose={() => usePlaces.setState({ exif: { item: null } })}
        onSubmit={async (fields) => {
          const place = usePlaces.getState().exif.item;
          if (!place) return;
          await sendExifEdit(ImageActionStore.update_exif_dir([place.id], fields, true));
          usePlaces.setState({ exif: { item: null } });
        }}
        onClear={async () => {
          const place = usePlaces.getState().exif.item;
          if (!place) return;
          await sendExifEdit(ImageActionStore.clear_exif_dir([place.id]));
          usePlaces.setState({ exif: { item: null } });
        }}
      />
    </div>
  );
}
