import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { usePlaceNames } from "../lib/placeNames";
import { wallClock } from "../lib/wallClock";
import { ImageActionStore } from "../stores/imageAction";
import { Button, Dialog } from "../ui/kit";
import { Icon } from "../ui/icons";
import { CopyRow } from "./PhotoInfo";

export type ExifData = Record<string, unknown>;

// The metadata keys in display order, with their label keys.
export const EXIF_KEYS: Array<[string, string]> = [
  ["camera", "component_exif_camera"],
  ["make", "component_exif_make"],
  ["model", "component_exif_model"],
  ["focal_length", "component_exif_focal_length"],
  ["f_number", "component_exif_f_number"],
  ["iso", "component_exif_iso"],
  ["exposure_time", "component_exif_exposure_time"],
  ["location", "component_exif_location"],
  ["latitude", "component_exif_latitude"],
  ["longitude", "component_exif_longitude"],
  ["datetime_original", "component_exif_datetime_original"],
  ["rating", "component_exif_rating"],
  ["rating_percent", "component_exif_rating_percent"],
  ["description", "component_exif_description"],
  ["title", "component_exif_data_title"],
  ["comment", "component_exif_comment"],
  ["author", "component_exif_author"],
  ["keywords", "component_exif_keywords"],
  ["subject", "component_exif_subject"],
  ["application_notes", "component_exif_application_notes"],
];

/** An exposure time as photographers write it: "1/96" below a quarter second, else seconds with
 * at most one decimal; a stored "n/d" of a camera's raw fraction is reduced so. */
export function exposureText(value: unknown): string {
  const m = typeof value === "string" ? /^(\d+)\/(\d+)$/.exec(value.trim()) : null;
  if (!m || Number(m[2]) === 0 || Number(m[1]) === 0) return String(value);
  const seconds = Number(m[1]) / Number(m[2]);
  if (seconds <= 0.25) return `1/${Math.round(1 / seconds)}`;
  return String(Number(seconds.toFixed(1)));
}

/** A value as the view shows it, with its unit. */
export function exifValue(key: string, value: unknown, t: (k: string) => string): string {
  if (value === undefined || value === null || value === "") return "";
  switch (key) {
    case "focal_length":
      // Stored as the quotient of the camera's fraction (24005/421): shown as cameras write it.
      return `${typeof value === "number" ? String(Number(value.toFixed(1))) : value}${t("component_exif_focal_length_unit")}`;
    case "f_number":
      return typeof value === "number" ? `${t("component_exif_f_number_unit")}${value.toFixed(1)}` : String(value);
    case "iso":
      return `${t("component_exif_iso_unit")}${value}`;
    case "exposure_time":
      return `${exposureText(value)}${t("component_exif_exposure_time_unit")}`;
    case "datetime_original": {
      // The camera's clock, written as the reader's locale writes a date and time.
      const clock = typeof value === "string" ? wallClock(value) : null;
      return clock ? clock.toLocaleString() : String(value);
    }
    default:
      return typeof value === "object" ? JSON.stringify(value) : String(value);
  }
}

export function ExifView(props: { exif: ExifData | null; onClose: () => void }) {
  const { t } = useTranslation();
  const location = typeof props.exif?.location === "string" ? props.exif.location : "";
  const placeName = usePlaceNames([location]);
  if (!props.exif) return null;
  const exif = location ? { ...props.exif, location: placeName(location) } : props.exif;
  return (
    <Dialog open title={t("component_exif_title")} onClose={props.onClose} footer={<Button onClick={props.onClose}>{t("component_exif_close")}</Button>}>
      <div className="info-rows" data-testid="exif-view">
        {EXIF_KEYS.map(([key, label]) => (
          <CopyRow key={key} label={t(label)} value={exifValue(key, exif[key], t)} />
        ))}
      </div>
    </Dialog>
  );
}

const PERCENT = [0, 0, 25, 50, 75, 99];

/** A typed coordinate: a number clamped to its range, anything else empty. Southern latitudes and
 * western longitudes are kept: the range is symmetric. */
export function clampCoordinate(text: string, limit: number): string {
  const trimmed = text.trim();
  if (trimmed === "" || trimmed === "-") return trimmed;
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return "";
  if (value > limit) return String(limit);
  if (value < -limit) return String(-limit);
  return trimmed;
}

/** Star k, or one less when k is already the rating. */
export function nextRating(current: number, k: number): number {
  return k === current ? k - 1 : k;
}

/** The fields handed on: the location's coordinates completed from the given object, then every
 * empty, zero or false field left out. */
export function submittedFields(work: ExifData, given: ExifData | null): ExifData {
  const out: ExifData = { ...work };
  if (out.location) {
    for (const key of ["latitude", "longitude"]) if (out[key] === "" || out[key] === undefined) out[key] = given?.[key] ?? "";
  }
  for (const key of ["latitude", "longitude"]) {
    if (typeof out[key] === "string" && out[key] !== "") out[key] = Number(out[key]);
  }
  for (const key of Object.keys(out)) {
    const v = out[key];
    if (v === "" || v === 0 || v === false || v === null || v === undefined || (typeof v === "number" && Number.isNaN(v))) delete out[key];
  }
  return out;
}

function working(exif: ExifData | null): ExifData {
  const out: ExifData = {};
  for (const [key] of EXIF_KEYS) {
    const v = exif?.[key];
    if (v === undefined || v === null) out[key] = key === "rating" || key === "rating_percent" ? 0 : "";
    else out[key] = typeof v === "string" ? v.trim() : typeof v === "number" && (key === "latitude" || key === "longitude") ? String(v) : v;
  }
  return out;
}

/** The stored date-time to the second, for a local date-time input: the camera's clock. */
function dateInput(value: unknown): string {
  if (typeof value !== "string" || !wallClock(value)) return "";
  return value.slice(0, 19).replace(" ", "T");
}

/** A date-time input's value as stored: the input leaves out seconds that are zero. */
function storedDate(input: string): string {
  return input ? `${input.length === 16 ? `${input}:00` : input.slice(0, 19)}.000Z` : "";
}

export function ExifEditor(props: {
  title?: string;
  exif: ExifData | null;
  visible: boolean;
  onSubmit: (fields: ExifData) => Promise<unknown> | void;
  onClear?: () => Promise<unknown> | void;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const [work, setWork] = useState<ExifData>(() => working(props.exif));
  useEffect(() => setWork(working(props.exif)), [props.exif, props.visible]);
  if (!props.visible) return null;
  const set = (key: string, value: unknown) => setWork((w) => ({ ...w, [key]: value }));
  const text = (key: string, label: string, placeholder?: string) => (
    <label className="exif-field">
      <span>{t(label)}</span>
      <input aria-label={key} value={String(work[key] ?? "")} placeholder={placeholder ? t(placeholder) : undefined} onChange={(e) => set(key, e.target.value)} />
    </label>
  );
  const rating = Number(work.rating) || 0;
  const lookup = async () => {
    if (work.longitude === "" || work.latitude === "") return;
    set("location", await ImageActionStore.place(Number(work.longitude), Number(work.latitude)));
  };
  const run = (action: () => Promise<unknown> | void) => () => void Promise.resolve(action()).catch(() => undefined);
  return (
    <Dialog
      open
      title={props.title ?? t("component_exif_edit_title")}
      onClose={props.onClose}
      width="34rem"
      footer={
        <>
          <Button onClick={run(() => props.onClear?.())}>{t("component_exif_clear_all")}</Button>
          <Button onClick={props.onClose}>{t("component_exif_close")}</Button>
          <Button kind="primary" onClick={run(() => props.onSubmit(submittedFields(work, props.exif)))}>
            {t("component_exif_submit")}
          </Button>
        </>
      }
    >
      <div className="exif-form" data-testid="exif-editor">
        {text("make", "component_exif_camera_make")}
        {text("model", "component_exif_camera_model")}
        <label className="exif-field">
          <span>{t("component_exif_datetime_original")}</span>
          <input
            aria-label="datetime_original"
            type="datetime-local"
            step={1}
            value={dateInput(work.datetime_original)}
            onChange={(e) => set("datetime_original", storedDate(e.target.value))}
          />
        </label>
        <label className="exif-field">
          <span>{t("component_exif_location")}</span>
          <input aria-label="location" value={String(work.location ?? "")} placeholder={t("component_exif_location_beijing")} onChange={(e) => set("location", e.target.value)} />
          <Button onClick={() => void lookup()}>{t("component_exif_get_location")}</Button>
        </label>
        <label className="exif-field">
          <span>{t("component_exif_longitude")}</span>
          <input aria-label="longitude" value={String(work.longitude ?? "")} placeholder={t("component_exif_longitude_placeholder")} onChange={(e) => set("longitude", clampCoordinate(e.target.value, 180))} />
        </label>
        <label className="exif-field">
          <span>{t("component_exif_latitude")}</span>
          <input aria-label="latitude" value={String(work.latitude ?? "")} placeholder={t("component_exif_latitude_placeholder")} onChange={(e) => set("latitude", clampCoordinate(e.target.value, 90))} />
        </label>
        <div className="exif-field">
          <span>{t("component_exif_rating")}</span>
          <span className="exif-stars" title={t("component_exif_rating_placeholder")}>
            {[1, 2, 3, 4, 5].map((k) => (
              <button
                key={k}
                aria-label={`star ${k}`}
                className={`exif-star ${k <= rating ? "on" : ""}`}
                onClick={() => {
                  const next = nextRating(rating, k);
                  setWork((w) => ({ ...w, rating: next, rating_percent: PERCENT[next] }));
                }}
              >
                <Icon name="star" size={16} />
              </button>
            ))}
          </span>
        </div>
        {text("title", "component_exif_data_title")}
        {text("description", "component_exif_description")}
        {text("comment", "component_exif_comment")}
        {text("author", "component_exif_author")}
        {text("keywords", "component_exif_keywords", "component_exif_keywords_placeholder")}
        {text("subject", "component_exif_subject")}
      </div>
    </Dialog>
  );
}
