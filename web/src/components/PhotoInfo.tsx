import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { wallClock } from "../lib/wallClock";
import { ImageActionStore, type Photo } from "../stores/imageAction";
import { Button, Dialog } from "../ui/kit";
import { Icon } from "../ui/icons";

/** Bytes in decimal units (base 1000), at most two decimals, a blank before the unit. */
export function decimalSize(bytes: number): string {
  const units = ["B", "kB", "MB", "GB", "TB", "PB"];
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${Number(value.toFixed(2))} ${units[unit]}`;
}

export function CopyRow(props: { label: string; value: string; multiline?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="info-row">
      <span className="info-label">{props.label}</span>
      <span className={`info-value ${props.multiline ? "multiline" : ""}`}>{props.value}</span>
      <button
        className="icon-button"
        aria-label={`copy ${props.label}`}
        onClick={() => {
          navigator.clipboard?.writeText(props.value).catch(() => undefined);
          Notices.toast(t("component_exif_copy_success"), { type: "success" });
        }}
      >
        <Icon name="copy" size={13} />
      </button>
    </div>
  );
}

export function PhotoInfo({ photo }: { photo?: Photo }) {
  const { t } = useTranslation();
  const close = () => ImageActionStore.preview({ info: false });
  if (!photo) return null;
  // The camera's own clock, not moved into the browser's zone.
  const date = wallClock(photo.date_time);
  return (
    <Dialog open title={t("images_view_photo_info")} onClose={close} footer={<Button onClick={close}>{t("component_exif_close")}</Button>}>
      <div className="info-rows" data-testid="photo-info">
        <CopyRow label={t("images_view_photo_info_name")} value={photo.name} />
        <CopyRow label={t("images_view_photo_info_resolution")} value={`${photo.width ?? 0} x ${photo.height ?? 0}`} />
        <CopyRow label={t("images_view_photo_info_size")} value={decimalSize(photo.size)} />
        <CopyRow label={t("images_view_photo_info_date")} value={date ? date.toLocaleString() : ""} />
        <CopyRow label={t("images_view_photo_info_path")} value={photo.path} />
        {photo.ocr && <CopyRow label="OCR" value={photo.ocr} multiline />}
        {photo.tags && <CopyRow label="Tags" value={photo.tags} multiline />}
      </div>
    </Dialog>
  );
}
