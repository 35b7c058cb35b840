import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { thumbnailUrl } from "../lib/urls";
import { FaceStore, useFaces, type Face } from "../stores/faces";
import { ImageActionStore, useImageAction, type Photo } from "../stores/imageAction";
import { PersonStore } from "../stores/persons";
import { Icon } from "../ui/icons";
import { ContextMenu, type ContextEntry } from "./ContextMenu";
import { useFaceNavigation } from "./PhotoGrid";

/** A face's title in the strip: "(k/n) c%" with c to two decimals. */
export function faceTitle(face: Face, k: number, n: number): string {
  const confidence = face.b_box?.confidence ?? face.confidence ?? 0;
  return `(${k}/${n}) ${(confidence * 100).toFixed(2)}%`;
}

// The open person of the persons page, when that page has one; the cover entry needs it.
export const viewerContext = { openPersonId: (): number | null => null };

/** The full-window viewer over a grid's photos, shown by the image action store's `previewer`. */
export function Viewer({ photos }: { photos: Photo[] }) {
  const { t } = useTranslation();
  const nav = useFaceNavigation();
  const display = useImageAction((s) => s.previewer.display);
  const index = useImageAction((s) => s.previewer.index);
  const faces = useFaces((s) => s.faces);
  const currents = useFaces((s) => s.currents);
  const [rotation, setRotation] = useState(0);
  const [zoom, setZoom] = useState(1);
  const [scale, setScale] = useState(0);
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; entries: ContextEntry[] } | null>(null);
  const picture = useRef<HTMLImageElement>(null);
  const photo = display ? photos[index] : undefined;

  useEffect(() => {
    if (!photo) return;
    FaceStore.load(photo).catch(() => undefined);
  }, [photo?.file_hash, photo?.rgba_hash]); // eslint-disable-line react-hooks/exhaustive-deps

  const go = (step: number) => {
    const next = index + step;
    if (next < 0 || next >= photos.length) return;
    ImageActionStore.preview({ index: next, display: true });
    ImageActionStore.unselect();
    ImageActionStore.select_index(next);
    setRotation(0);
    setZoom(1);
    setScale(0);
  };
  const close = () => ImageActionStore.preview({ display: false, info: false });

  useEffect(() => {
    if (!display) return;
    const key = (e: KeyboardEvent) => {
      // A dialog over the viewer (the photo's details) takes the keys first.
      if (document.querySelector(".kit-overlay, .notice-layer")) return;
      if (e.key === "ArrowLeft") go(-1);
      else if (e.key === "ArrowRight") go(1);
      else if (e.key === "Escape") close();
      else return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener("keydown", key, true);
    return () => window.removeEventListener("keydown", key, true);
  });

  if (!photo) return null;
  const measure = () => {
    const img = picture.current;
    if (img && img.naturalWidth > 0) setScale(img.naturalWidth / img.clientWidth);
  };
  const faceEntries = (face: Face): ContextEntry[] => {
    const entries: ContextEntry[] = [
      { label: t("images_view_find_person_photos"), onSelect: () => nav.person(face) },
      { label: t("images_view_find_similar_face_photos"), onSelect: () => nav.similar(face) },
    ];
    const person = viewerContext.openPersonId();
    if (person !== null && face.person_id === person) {
      entries.push({
        label: t("images_view_person.设置为人物相册封面"),
        onSelect: () =>
          void PersonStore.set_cover(face.id)
            .then(() => Notices.toast(t("images_view_person.设置成功"), { type: "success" }))
            .catch((e: Error) => Notices.toast(e.message, { type: "error" })),
      });
    }
    return entries;
  };
  const chosen = new Set(currents.map((f) => f.id));

  return createPortal(
    <div className="viewer" role="dialog" aria-label="viewer" data-testid="viewer" onContextMenu={(e) => e.preventDefault()}>
      <div className="viewer-toolbar">
        <div className="viewer-faces" data-testid="viewer-faces">
          {faces.map((face, k) => (
            <img
              key={face.id}
              src={face.thumbnail_url}
              width={32}
              height={32}
              alt=""
              title={faceTitle(face, k + 1, faces.length)}
              className={`viewer-face ${chosen.has(face.id) ? "chosen" : ""}`}
              onClick={() => (chosen.has(face.id) ? FaceStore.unselect() : FaceStore.select(face))}
              onContextMenu={(e) => {
                e.preventDefault();
                if (!chosen.has(face.id)) setMenu({ at: { x: e.clientX, y: e.clientY }, entries: faceEntries(face).slice(0, 2) });
              }}
            />
          ))}
          {faces.length > 0 && (
            <span className="viewer-face-count" title={t("viewer_face_count", { count: faces.length })}>
              {t("viewer_face_count", { count: faces.length })}
            </span>
          )}
        </div>
        <button className="icon-button" aria-label="rotate" onClick={() => setRotation((r) => r + 90)}>
          <Icon name="rotate" />
        </button>
        <button className="icon-button" aria-label={t("images_view_photo_info")} onClick={() => ImageActionStore.preview({ info: true })}>
          <Icon name="info" />
        </button>
        {photo.exif && (
          <button className="icon-button" aria-label={t("component_exif_title")} onClick={() => ImageActionStore.preview({ meta: true })}>
            <Icon name="exif" />
          </button>
        )}
        <button className="icon-button" aria-label="zoom 1" onClick={() => (setZoom(1), setRotation(0))}>
          <Icon name="zoom" />
        </button>
        <span className="viewer-name">{photo.name}</span>
        <button className="icon-button" aria-label="close" onClick={close}>
          <Icon name="close" />
        </button>
      </div>
      <div
        className="viewer-stage"
        onWheel={(e) => setZoom((z) => Math.min(8, Math.max(0.25, z * (e.deltaY < 0 ? 1.1 : 0.9))))}
        onMouseDown={() => setMenu(null)}
      >
        <button className="viewer-arrow viewer-prev" aria-label="previous" disabled={index === 0} onClick={() => go(-1)}>
          <Icon name="left" size={28} />
        </button>
        <div className="viewer-frame" style={{ transform: `rotate(${rotation}deg) scale(${zoom})` }}>
          <img ref={picture} src={thumbnailUrl(photo.path, true, 0)} alt={photo.name} onLoad={measure} draggable={false} />
          {zoom === 1 && rotation % 360 === 0 && scale > 0 &&
            faces.map((face) =>
              face.b_box ? (
                <div
                  key={face.id}
                  className={`viewer-box ${chosen.has(face.id) ? "chosen" : ""}`}
                  data-testid="face-box"
                  style={{
                    left: face.b_box.x1 / scale,
                    top: face.b_box.y1 / scale,
                    width: (face.b_box.x2 - face.b_box.x1) / scale,
                    height: (face.b_box.y2 - face.b_box.y1) / scale,
                  }}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    e.stopPropagation();
                    setMenu({ at: { x: e.clientX, y: e.clientY }, entries: faceEntries(face) });
                  }}
                />
              ) : null,
            )}
        </div>
        <button className="viewer-arrow viewer-next" aria-label="next" disabled={index >= photos.length - 1} onClick={() => go(1)}>
          <Icon name="right" size={28} />
        </button>
      </div>
      <ContextMenu at={menu?.at ?? null} entries={menu?.entries ?? []} onClose={() => setMenu(null)} />
    </div>,
    document.body,
  );
}
