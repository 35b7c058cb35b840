import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { chooseDirectoryOrNull } from "../lib/bridge";
import { DESKTOP } from "../lib/desktop";
import { Notices } from "../lib/notices";
import { thumbnailUrl } from "../lib/urls";
import { ImageActionStore, useImageAction } from "../stores/imageAction";
import { PuzzleStore, squareGrid, usePuzzle, withColumns, withRows, type PuzzleConfig } from "../stores/puzzle";
import { Button, Dialog, Slider, Switch, Tabs } from "../ui/kit";
import { LoadingMask } from "./Exporter";

export function CompareDialog() {
  const { t } = useTranslation();
  const open = useImageAction((s) => s.utils.compared);
  const items = useImageAction((s) => s.items);
  const [diff, setDiff] = useState(false);
  const [opacity, setOpacity] = useState(90);
  const [split, setSplit] = useState(50);
  const close = () => {
    ImageActionStore.unselect();
    ImageActionStore.compare(false);
    setDiff(false);
  };
  const [first, second] = items;
  return (
    <Dialog
      open={open}
      className="compare"
      width="90vw"
      onClose={close}
      title={
        <span className="inline">
          {t("images_view_compare")}{" "}
          <label>
            <Switch label="diff" checked={diff} onChange={setDiff} /> {t("images_view_compare_diff")}
          </label>
        </span>
      }
    >
      {first && second && (
        <>
          <div
            className="compare-box"
            data-testid="compare-slider"
            tabIndex={0}
            onKeyDown={(e) => {
              if (e.key === "ArrowLeft") setSplit(Math.max(0, split - 2));
              if (e.key === "ArrowRight") setSplit(Math.min(100, split + 2));
            }}
            onMouseMove={(e) => {
              if (e.buttons !== 1) return;
              const box = e.currentTarget.getBoundingClientRect();
              setSplit(Math.round(((e.clientX - box.left) / box.width) * 100));
            }}
          >
            <img src={thumbnailUrl(second.path, true)} alt="" draggable={false} />
            <div className="compare-top" style={{ clipPath: `inset(0 ${100 - split}% 0 0)` }}>
              <img src={thumbnailUrl(first.path, true)} alt="" draggable={false} />
            </div>
            {diff && (
              <div className="compare-diff" style={{ opacity: opacity / 100 }} data-testid="compare-diff">
                <img src={thumbnailUrl(first.path, true)} alt="" />
                <img src={thumbnailUrl(second.path, true)} alt="" style={{ mixBlendMode: "difference" }} />
                <div style={{ background: "#fff", mixBlendMode: "difference" }} />
                <div style={{ background: "#f00", mixBlendMode: "color" }} />
              </div>
            )}
          </div>
          {diff && (
            <label className="inline">
              {`${t("images_view_compare_opacity")}: ${opacity}%`}
              <Slider value={opacity} onChange={setOpacity} />
            </label>
          )}
        </>
      )}
    </Dialog>
  );
}

/** An entered whole number clamped to [min, max]; text that is not a number unsets the field. */
function clampField(text: string, min: number, max: number): number | undefined {
  const n = parseInt(text, 10);
  if (Number.isNaN(n)) return undefined;
  return Math.max(min, Math.min(max, n));
}

function NumberField(props: { label: string; value?: number; min: number; max: number; field: keyof PuzzleConfig; testId?: string }) {
  return (
    <>
      <span>{props.label}</span>
      <input type="number" data-testid={props.testId} min={props.min} max={props.max} value={props.value ?? ""} onChange={(e) => PuzzleStore.updateConfig({ [props.field]: clampField(e.target.value, props.min, props.max) })} />
    </>
  );
}

export function PuzzleDialog() {
  const { t } = useTranslation();
  const open = useImageAction((s) => s.utils.puzzle);
  const config = usePuzzle((s) => s.config);
  const [tab, setTab] = useState("simple");
  const [busy, setBusy] = useState(false);
  const [count, setCount] = useState(0);

  useEffect(() => {
    if (!open) return;
    const { multiPage, ids, items } = ImageActionStore.get();
    const cross = multiPage && ids.length > 0;
    const n = cross ? ids.length : items.length;
    setCount(n);
    setTab("simple");
    PuzzleStore.updateConfig({ id: cross ? ids : [], images: cross ? [] : items.map((p) => p.path), columns: n, rows: 1, waterfall: false });
  }, [open]);

  const close = () => {
    ImageActionStore.unselect();
    ImageActionStore.puzzle(false);
  };
  const switchTab = (key: string) => {
    setTab(key);
    if (key === "simple") {
      const wide = (config.columns ?? 0) >= (config.rows ?? 0);
      PuzzleStore.updateConfig(wide ? { columns: count, rows: 1, waterfall: false } : { columns: 1, rows: count, waterfall: false });
    } else {
      PuzzleStore.updateConfig({ ...squareGrid(count), waterfall: key === "waterfall" });
    }
  };
  const positive = (text: string) => {
    const n = parseInt(text, 10);
    return Number.isNaN(n) || n <= 0 ? null : Math.min(99, n);
  };
  const ok = async () => {
    if (DESKTOP) {
      const folder = await chooseDirectoryOrNull({ title: t("album_page_export_title") });
      if (!folder) return;
      await Notices.unwrap(PuzzleStore.onPuzzle(folder), { loading: true }).catch(() => undefined);
    } else {
      setBusy(true);
      const url = await PuzzleStore.onPuzzle().catch(() => null);
      setBusy(false);
      if (url) window.open(url, "_blank");
    }
    close();
  };
  const simple = (
    <div className="form-grid">
      <span />
      <span className="inline">
        <label>
          <input type="radio" name="direction" checked={(config.rows ?? 1) === 1} onChange={() => PuzzleStore.updateConfig({ columns: count, rows: 1 })} />
          {t("utils_puzzle.layouts.direction.column")}
        </label>
        <label>
          <input type="radio" name="direction" checked={(config.rows ?? 1) !== 1} onChange={() => PuzzleStore.updateConfig({ columns: 1, rows: count })} />
          {t("utils_puzzle.layouts.direction.row")}
        </label>
        <span className="muted" data-testid="puzzle-preview">{`${config.rows ?? 1} x ${config.columns ?? 1}`}</span>
      </span>
    </div>
  );
  const grid = (
    <div className="form-grid">
      <span>{t("utils_puzzle.form.rows")}</span>
      <input type="number" data-testid="puzzle-rows" max={99} placeholder={t("utils_puzzle.form.rows_placeholder")} value={config.rows ?? ""} onChange={(e) => { const r = positive(e.target.value); if (r) PuzzleStore.updateConfig(withRows(r, count)); }} />
      <span>{t("utils_puzzle.form.columns")}</span>
      <input type="number" data-testid="puzzle-columns" max={99} placeholder={t("utils_puzzle.form.columns_placeholder")} value={config.columns ?? ""} onChange={(e) => { const c = positive(e.target.value); if (c) PuzzleStore.updateConfig(withColumns(c, count)); }} />
    </div>
  );
  const waterfall = (
    <div className="form-grid">
      <span>{t("utils_puzzle.form.columns")}</span>
      <input type="number" max={99} value={config.columns ?? ""} onChange={(e) => { const c = positive(e.target.value); if (c) PuzzleStore.updateConfig({ columns: Math.min(c, count), rows: 1 }); }} />
      <span>{t("utils_puzzle.form.fixed_width")}</span>
      <span className="inline">
        <Switch label="fixed_width" checked={!!config.waterfall_fixed_width} onChange={(v) => PuzzleStore.updateConfig({ waterfall_fixed_width: v })} />
        <span className="muted">{t("utils_puzzle.form.equal_width")}</span>
      </span>
    </div>
  );
  const choice = (field: "resize_mode" | "reference_size" | "fmt", options: Array<[string, string]>) => (
    <select value={config[field] ?? options[0][0]} onChange={(e) => PuzzleStore.updateConfig({ [field]: e.target.value })}>
      {options.map(([value, label]) => (
        <option key={value} value={value}>
          {label}
        </option>
      ))}
    </select>
  );
  return (
    <Dialog
      open={open}
      title={t("utils_puzzle.title")}
      onClose={close}
      className="puzzle"
      footer={
        <>
          <Button onClick={close}>{t("component_exif_close")}</Button>
          <Button kind="primary" onClick={ok}>
            {t("btn_ok")}
          </Button>
        </>
      }
    >
      <div style={{ position: "relative" }}>
        <Tabs
          value={tab}
          onChange={switchTab}
          tabs={[
            { key: "simple", label: t("utils_puzzle.layouts.simple"), content: simple },
            { key: "grid", label: t("utils_puzzle.layouts.grid"), content: grid },
            { key: "waterfall", label: t("utils_puzzle.layouts.waterfall"), content: waterfall },
          ]}
        />
        <div className="form-grid" style={{ marginTop: "0.8rem" }}>
          <NumberField label={t("utils_puzzle.form.max_width")} value={config.max_width} min={0} max={32767} field="max_width" testId="puzzle-max-width" />
          <NumberField label={t("utils_puzzle.form.gap")} value={config.gap} min={0} max={1024} field="gap" testId="puzzle-gap" />
          <span>{t("utils_puzzle.form.bg_color")}</span>
          <span className="inline">
            <input type="color" value={config.bg_color ?? "#ffffff"} onChange={(e) => PuzzleStore.updateConfig({ bg_color: e.target.value })} />
            <Button onClick={() => PuzzleStore.updateConfig({ bg_color: undefined })}>{t("component_status_bar_file_selected_clear")}</Button>
          </span>
          <NumberField label={t("utils_puzzle.form.border_width")} value={config.border_width} min={0} max={1024} field="border_width" />
          <span>{t("utils_puzzle.form.border_color")}</span>
          <input type="color" value={config.border_color ?? "#ffffff"} onChange={(e) => PuzzleStore.updateConfig({ border_color: e.target.value })} />
          <span>{t("utils_puzzle.form.resize_mode")}</span>
          {choice("resize_mode", [
            ["cover", t("utils_puzzle.form.resize_options.cover")],
            ["contain", t("utils_puzzle.form.resize_options.contain")],
          ])}
          <span>{t("utils_puzzle.form.reference_size")}</span>
          {choice("reference_size", [
            ["avg", t("utils_puzzle.form.reference_options.avg")],
            ["min", t("utils_puzzle.form.reference_options.min")],
            ["max", t("utils_puzzle.form.reference_options.max")],
          ])}
          <span>{t("utils_puzzle.form.output_format")}</span>
          {choice("fmt", [
            ["JPEG", "JPEG"],
            ["WEBP", "WEBP"],
            ["PNG", "PNG"],
          ])}
        </div>
        {busy && <LoadingMask />}
      </div>
    </Dialog>
  );
}
