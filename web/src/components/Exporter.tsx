import { useState } from "react";
import { useTranslation } from "react-i18next";
import { chooseDirectoryOrNull, open } from "../lib/bridge";
import { DESKTOP } from "../lib/desktop";
import { Notices } from "../lib/notices";
import { ExporterStore, useExporter, type ExportFormat, type ExportMode, type ExportSize } from "../stores/exporter";
import { Button, Dialog, Slider, Switch } from "../ui/kit";
import { cardHooks } from "./CardMenu";

// The album, label and person cards export through this dialog.
cardHooks.export = (request) => ExporterStore.exec(request);

const FORMATS: Array<[ExportFormat, string]> = [
  ["none", ""],
  ["jpg", "JPEG"],
  ["png", "PNG"],
  ["webp", "WebP"],
  ["avif", "AVIF"],
];
const MODES: ExportMode[] = ["contain", "cover", "fill", "width", "height", "none"];

/** Whole numbers from 0 to 8192; other text keeps the value. */
function edge(text: string, former: number): number {
  const n = Number(text);
  if (text.trim() === "" || !Number.isFinite(n)) return former;
  return Math.max(0, Math.min(8192, Math.round(n)));
}

export function Exporter() {
  const { t } = useTranslation();
  const cache = useExporter((s) => s.cache);
  const [format, setFormat] = useState<ExportFormat>("none");
  const [quality, setQuality] = useState(100);
  const [size, setSize] = useState<ExportSize>({ width: 1024, height: 1024 });
  const [mode, setMode] = useState<ExportMode>("none");
  const [ignoreSmall, setIgnoreSmall] = useState(false);
  const [busy, setBusy] = useState(false);

  const run = async (f: ExportFormat, q: number, s: ExportSize, m: ExportMode, small: boolean) => {
    const { image_id, zip, name, handler } = useExporter.getState().cache;
    setBusy(true);
    try {
      if (handler) {
        await handler(f, q, s, m, small);
        ExporterStore.close();
        return;
      }
      const ids = typeof image_id === "function" ? await image_id() : image_id;
      const archive = zip ? name : undefined;
      if (DESKTOP || !zip) {
        const folder = await chooseDirectoryOrNull({ title: t("album_page_export_title") });
        if (!folder) return;
        const path = await ExporterStore.export(ids, folder, archive, f, q, s, m, small);
        ExporterStore.close();
        if (DESKTOP) {
          if (await Notices.confirm(t("component_exporter_open"), t("component_exporter_success"))) await open(folder).catch(() => undefined);
        } else {
          // The folder is on the server's machine, which a browser cannot open: say where it is.
          await Notices.alert(t("component_exporter_saved_to", { path }), t("component_exporter_success"));
        }
        return;
      }
      const url = await ExporterStore.export(ids, "", archive, f, q, s, m, small, true);
      window.open(url, "_blank");
      ExporterStore.close();
    } catch {
      // A failed export leaves the dialog open.
    } finally {
      setBusy(false);
    }
  };

  const title = cache.title ?? (cache.zip ? t("menu_export_zip") : t("menu_export_folder"));
  return (
    <Dialog
      open={cache.visable}
      title={title}
      onClose={ExporterStore.close}
      className="exporter"
      footer={
        <>
          <Button onClick={() => run("none", 100, { width: 0, height: 0 }, "none", false)}>{t("album_page_export_original_button")}</Button>
          <Button onClick={ExporterStore.close}>{t("album_page_export_close")}</Button>
          <Button kind="primary" onClick={() => run(format, quality, size, mode, ignoreSmall)}>
            {t("album_page_export")}
          </Button>
        </>
      }
    >
      <div className="form-grid" style={{ position: "relative" }}>
        <span>{t("album_page_export_format")}</span>
        <select data-testid="export-format" value={format} onChange={(e) => setFormat(e.target.value as ExportFormat)}>
          {FORMATS.map(([value, label]) => (
            <option key={value} value={value}>
              {value === "none" ? t("album_page_export_original") : label}
            </option>
          ))}
        </select>
        <span>{t("album_page_export_quality")}</span>
        <span className="inline">
          <Slider min={50} max={100} step={5} value={quality} onChange={setQuality} />
          <span data-testid="export-quality">{quality}</span>
        </span>
        <span>{t("album_page_export_size")}</span>
        <span className="inline">
          <input type="number" data-testid="export-width" aria-label={t("album_page_export_size_width")} min={0} max={8192} value={size.width} onChange={(e) => setSize({ ...size, width: edge(e.target.value, size.width) })} />
          {" x "}
          <input type="number" data-testid="export-height" aria-label={t("album_page_export_size_height")} min={0} max={8192} value={size.height} onChange={(e) => setSize({ ...size, height: edge(e.target.value, size.height) })} />
        </span>
        <span>{t("album_page_export_mode")}</span>
        <select data-testid="export-mode" value={mode} onChange={(e) => setMode(e.target.value as ExportMode)}>
          {MODES.map((m) => (
            <option key={m} value={m}>
              {t(`album_page_export_mode_${m}`)}
            </option>
          ))}
        </select>
        <span>{t("album_page_export_ignore_small")}</span>
        <Switch label="ignore_small" checked={ignoreSmall} onChange={setIgnoreSmall} />
        {busy && <LoadingMask />}
      </div>
    </Dialog>
  );
}

/** Covers its positioned parent while work runs. */
export function LoadingMask() {
  return (
    <div className="loading-mask" role="progressbar">
      <div className="notice-ring" />
    </div>
  );
}
