// The export dialog's form: format, quality, size, scale mode and the small-image switch. The
// caller's handler runs the export; while it runs a mask covers the dialog, success closes it,
// failure leaves it open.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button, Dialog, Slider, Switch } from "../ui/kit";

export interface ExportValues {
  format: string;
  quality: number;
  size: { width: number; height: number };
  mode: string;
  ignore_small: boolean;
}

export const ORIGINAL_EXPORT: ExportValues = { format: "none", quality: 100, size: { width: 0, height: 0 }, mode: "none", ignore_small: false };

const FORMATS: Array<[string, string]> = [
  ["none", ""],
  ["jpg", "JPEG"],
  ["png", "PNG"],
  ["webp", "WebP"],
  ["avif", "AVIF"],
];
const MODES = ["contain", "cover", "fill", "width", "height", "none"];

/** A number from 0 to 8192 typed into a size field; other text keeps the value. */
function edge(text: string, current: number): number {
  if (!/^\d+$/.test(text.trim())) return current;
  return Math.min(8192, Number(text.trim()));
}

export function ExportDialog(props: { open: boolean; title?: string; zip?: boolean; onClose: () => void; onExport: (values: ExportValues) => Promise<unknown> }) {
  const { t } = useTranslation();
  const [values, setValues] = useState<ExportValues>({ format: "none", quality: 100, size: { width: 1024, height: 1024 }, mode: "none", ignore_small: false });
  const [busy, setBusy] = useState(false);
  const change = (fields: Partial<ExportValues>) => setValues((v) => ({ ...v, ...fields }));
  const run = async (chosen: ExportValues) => {
    setBusy(true);
    try {
      await props.onExport(chosen);
      setBusy(false);
      props.onClose();
    } catch {
      setBusy(false);
    }
  };
  const title = props.title || t(props.zip ? "menu_export_zip" : "menu_export_folder");
  return (
    <Dialog
      open={props.open}
      title={title}
      onClose={busy ? undefined : props.onClose}
      className="export-dialog"
      footer={
        <>
          <Button onClick={() => run(ORIGINAL_EXPORT)} disabled={busy}>
            {t("album_page_export_original_button")}
          </Button>
          <Button onClick={props.onClose} disabled={busy}>
            {t("album_page_export_close")}
          </Button>
          <Button kind="primary" onClick={() => run(values)} disabled={busy}>
            {t("album_page_export")}
          </Button>
        </>
      }
    >
      <div className="export-form">
        <label>
          <span>{t("album_page_export_format")}</span>
          <select value={values.format} onChange={(e) => change({ format: e.target.value })} aria-label={t("album_page_export_format")}>
            {FORMATS.map(([value, label]) => (
              <option key={value} value={value}>
                {label || t("album_page_export_original")}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>{t("album_page_export_quality")}</span>
          <Slider value={values.quality} min={50} max={100} step={5} onChange={(quality) => change({ quality })} />
          <span className="export-value">{values.quality}</span>
        </label>
        <div className="export-row">
          <span>{t("album_page_export_size")}</span>
          <input aria-label={t("album_page_export_size_width")} value={values.size.width} onChange={(e) => change({ size: { ...values.size, width: edge(e.target.value, values.size.width) } })} />
          <span> x </span>
          <input aria-label={t("album_page_export_size_height")} value={values.size.height} onChange={(e) => change({ size: { ...values.size, height: edge(e.target.value, values.size.height) } })} />
        </div>
        <label>
          <span>{t("album_page_export_mode")}</span>
          <select value={values.mode} onChange={(e) => change({ mode: e.target.value })} aria-label={t("album_page_export_mode")}>
            {MODES.map((mode) => (
              <option key={mode} value={mode}>
                {t(`album_page_export_mode_${mode}`)}
              </option>
            ))}
          </select>
        </label>
        <div className="export-row">
          <span>{t("album_page_export_ignore_small")}</span>
          <Switch checked={values.ignore_small} onChange={(ignore_small) => change({ ignore_small })} label={t("album_page_export_ignore_small")} />
        </div>
      </div>
      {busy && (
        <div className="export-mask" role="progressbar">
          <div className="notice-ring" />
        </div>
      )}
    </Dialog>
  );
}
