import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useTranslation } from "react-i18next";
import { usePlaceNames } from "../lib/placeNames";
import { Icon } from "../ui/icons";
import { ShareStore, type SharedPhoto } from "./store";
import { download, downloadName } from "./urls";

export const MIN_SCALE = 0.2;
export const MAX_SCALE = 4;

export interface View {
  scale: number;
  x: number;
  y: number;
}

/** The view after zooming by `delta`, about `about` (its offset from the picture area's centre). */
export function zoomed(view: View, delta: number, about?: { dx: number; dy: number }): View {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, view.scale + delta));
  if (scale <= 1) return { scale, x: 0, y: 0 };
  if (!about) return { ...view, scale };
  const hx = about.dx / view.scale;
  const hy = about.dy / view.scale;
  const k = 1 - scale / view.scale;
  return { scale, x: view.x - hx * k, y: view.y - hy * k };
}

const HOME: View = { scale: 1, x: 0, y: 0 };

function tagsOf(text?: string | null): string[] {
  return (text ?? "")
    .split(/[;,]/)
    .map((s) => s.trim())
    .filter(Boolean);
}

export function ShareViewer({ photo }: { photo: SharedPhoto }) {
  const { t } = useTranslation();
  const placeName = usePlaceNames([photo.location]);
  const [view, setView] = useState<View>(HOME);
  const [dragging, setDragging] = useState(false);
  const [saving, setSaving] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const grab = useRef<{ x: number; y: number; ox: number; oy: number } | null>(null);
  const close = useCallback(() => ShareStore.preview(undefined), []);

  useEffect(() => setView(HOME), [photo.id]);
  useEffect(() => {
    const before = document.body.style.overflow;
    document.body.style.overflow = "hidden";
    return () => {
      document.body.style.overflow = before;
    };
  }, []);
  useEffect(() => {
    const key = (event: KeyboardEvent) => {
      if (event.key === "Escape") return close();
      if (!(event.ctrlKey || event.metaKey)) return;
      if (event.key === "+" || event.key === "=") setView((v) => zoomed(v, 0.2));
      else if (event.key === "-") setView((v) => zoomed(v, -0.2));
      else if (event.key === "0") setView(HOME);
      else return;
      event.preventDefault();
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, [close]);
  // The wheel listener is not passive, so the page does not scroll under the picture.
  useEffect(() => {
    const node = area.current;
    if (!node) return;
    const wheel = (event: WheelEvent) => {
      event.preventDefault();
      const box = node.getBoundingClientRect();
      const about = { dx: event.clientX - (box.left + box.width / 2), dy: event.clientY - (box.top + box.height / 2) };
      setView((v) => zoomed(v, event.deltaY > 0 ? -0.1 : 0.1, about));
    };
    node.addEventListener("wheel", wheel, { passive: false });
    return () => node.removeEventListener("wheel", wheel);
  }, []);

  const down = (event: ReactPointerEvent) => {
    if (view.scale <= MIN_SCALE) return;
    grab.current = { x: event.clientX, y: event.clientY, ox: view.x, oy: view.y };
    setDragging(true);
  };
  const move = (event: ReactPointerEvent) => {
    const g = grab.current;
    if (!g) return;
    setView((v) => ({ ...v, x: g.ox + event.clientX - g.x, y: g.oy + event.clientY - g.y }));
  };
  const up = () => {
    grab.current = null;
    setDragging(false);
  };
  const save = () => {
    setSaving(true);
    setTimeout(() => {
      setSaving(false);
      if (photo.thumbnail) download(photo.thumbnail, downloadName(photo.name, ".jpg"));
    }, 800);
  };
  const offset = view.scale > 1 ? `translate(${view.x}px, ${view.y}px) ` : "";
  const atHome = view.scale === 1 && view.x === 0 && view.y === 0;
  const size = photo.width && photo.height ? `${photo.width} × ${photo.height}px` : null;
  const saveButton = (
    <button className="share-viewer-button" aria-label="download" onClick={save} disabled={saving}>
      <Icon name={saving ? "spinner" : "download"} spin={saving} />
    </button>
  );
  return (
    <div className="share-viewer" role="dialog" aria-label={photo.name}>
      <div className="share-viewer-side">
        <button className="share-viewer-button" aria-label="close" onClick={close}>
          <Icon name="close" />
        </button>
        {saveButton}
        <button className="share-viewer-button" title={t("share_page.zoom_in")} aria-label={t("share_page.zoom_in")} onClick={() => setView((v) => zoomed(v, 0.2))}>
          <Icon name="plus" />
        </button>
        <span className="share-viewer-scale" data-testid="viewer-scale">
          {Math.round(view.scale * 100)}%
        </span>
        <button className="share-viewer-button" title={t("share_page.zoom_out")} aria-label={t("share_page.zoom_out")} onClick={() => setView((v) => zoomed(v, -0.2))}>
          <Icon name="compact" />
        </button>
        <button className="share-viewer-button" title={t("share_page.reset")} aria-label={t("share_page.reset")} disabled={atHome} onClick={() => setView(HOME)}>
          <Icon name="rotate" />
        </button>
      </div>
      <div
        className={`share-viewer-area ${dragging ? "share-dragging" : ""}`}
        ref={area}
        onDoubleClick={() => setView((v) => (v.scale === 1 ? { ...v, scale: 2 } : HOME))}
        onPointerDown={down}
        onPointerMove={move}
        onPointerUp={up}
        onPointerLeave={up}
      >
        <img
          className="share-viewer-picture"
          src={photo.thumbnail}
          alt={photo.name}
          draggable={false}
          style={{ transform: `${offset}scale(${view.scale})` }}
        />
        {!dragging && <div className="share-viewer-hint">{t("share_page.drag_to_pan")}</div>}
      </div>
      <div className="share-viewer-info">
        <h2>{photo.name}</h2>
        {photo.description && <p>{photo.description}</p>}
        <div className="share-viewer-facts">
          <span>{photo.date_time || t("share_page.unknown_date")}</span>
          <span>{placeName(photo.location) || t("share_page.unknown_location")}</span>
          {size && <span>{size}</span>}
          <span className="share-narrow-only">{saveButton}</span>
        </div>
        <div className="share-viewer-tags">
          <span>{t("share_page.tags")}</span>
          {tagsOf(photo.tags).map((tag, i) => (
            <span key={i} className="share-chip">
              {tag}
            </span>
          ))}
        </div>
        <div className="share-viewer-hints">
          <span>{t("share_page.double_click_zoom")}</span>
          <span>{t("share_page.mousewheel_zoom")}</span>
          <span>{t("share_page.drag_to_pan")}</span>
          <span>{t("share_page.reset_zoom")}</span>
        </div>
      </div>
    </div>
  );
}
