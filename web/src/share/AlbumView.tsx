import { useEffect, useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { usePlaceNames } from "../lib/placeNames";
import { ExportDialog, type ExportValues } from "../components/ExportDialog";
import { Notices } from "../lib/notices";
import { Dialog } from "../ui/kit";
import { Cover } from "./AlbumList";
import { LOCK_EVENT, Spinner } from "./Root";
import { ShareViewer } from "./ShareViewer";
import { ShareStore, useShare, type PhotoQuery, type SharedPhoto } from "./store";
import { download, downloadName } from "./urls";

const DAY = 24 * 60 * 60 * 1000;
export const PAGE_SIZE = 100;
export const DOWNLOAD_LIMIT = 1000;

/** Toolbar, filter and sort changes: a loading notice, and only failures are told. */
const quietly = (call: Promise<unknown>) => Notices.unwrap(call, { loading: true, allows: ["error"] }).catch(() => undefined);

const readDir = (changes: Partial<PhotoQuery>, delay = 0) => quietly(ShareStore.read_dir(undefined, changes, delay));

export function daysBetween(begin?: string | null, end?: string | null): number {
  if (!begin || !end) return 1;
  const span = Math.floor((new Date(end).getTime() - new Date(begin).getTime()) / DAY);
  return Number.isFinite(span) ? Math.max(1, span) : 1;
}

function PasswordOverlay() {
  const { t } = useTranslation();
  const unlocked = useShare((s) => s.albums.unlocked);
  const tried = useShare((s) => s.albums.tried);
  const [entry, setEntry] = useState("");
  const [error, setError] = useState("");
  const locked = tried && !unlocked;
  useEffect(() => {
    window.dispatchEvent(new CustomEvent(LOCK_EVENT, { detail: { lock: locked } }));
  }, [locked]);
  if (!locked) return null;
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const password = entry.trim();
    if (!password) {
      setError(t("share_page.password_required"));
      return;
    }
    setEntry("");
    try {
      await Notices.unwrap(ShareStore.unlock(password), { loading: true, allows: ["error"] });
      setError("");
    } catch {
      setError(t("share_page.unlock_failed"));
    }
  };
  return (
    <div className="share-lock" role="dialog" aria-label={t("share_page.content_locked")}>
      <form className="share-lock-box" onSubmit={submit}>
        <h2>{t("share_page.content_locked")}</h2>
        <p>{t("share_page.enter_password_prompt")}</p>
        <input
          type="password"
          autoComplete="off"
          value={entry}
          placeholder={t("share_page.enter_password")}
          onChange={(e) => {
            setEntry(e.target.value);
            setError("");
          }}
        />
        {error && <div className="share-lock-error">{error}</div>}
        <button className="kit-button kit-primary" type="submit">
          {t("share_page.unlock_content")}
        </button>
      </form>
    </div>
  );
}

function InfoPanel({ onDownload }: { onDownload: () => void }) {
  const { t } = useTranslation();
  const item = useShare((s) => s.albums.item)!;
  const stats = useShare((s) => s.albums.stats);
  const place = useShare((s) => s.albums.query.location);
  const anySelected = useShare((s) => s.albums.images.some((p) => p.selected));
  const rating = stats.rating ? Number(stats.rating).toFixed(2) : "0.00";
  const choose = (location?: string) => readDir({ location: location === place ? undefined : location }, 1200);
  const placeName = usePlaceNames(stats.location.map((entry) => entry.location));
  return (
    <section className="share-info">
      <div className="share-info-album">
        <Cover src={item.thumbnail} alt={item.name ?? ""} className="share-info-cover" />
        <div>
          <h2>{item.name ?? ""}</h2>
          <div>{t("share_page.photo_count", { n: item.files ?? 0 })}</div>
          <div>
            {t("share_page.creation_date")}: {item.created_at}
          </div>
          <div>
            {t("share_page.album_description")}: {item.description || t("share_page.no_description")}
          </div>
          <button className="kit-button kit-primary" onClick={onDownload}>
            {t(anySelected ? "share_page.download_selected" : "share_page.download_all")}
          </button>
        </div>
      </div>
      <div className="share-info-stats">
        <h3>{t("share_page.photo_distribution")}</h3>
        <div className="share-figures">
          <div>
            <span>{t("share_page.shooting_location")}</span>
            <b>{t("share_page.single_city", { n: stats.location.length })}</b>
          </div>
          <div>
            <span>{t("share_page.time_span")}</span>
            <b>
              {daysBetween(stats.begin_time, stats.end_time)}
              {t("share_page.days")}
            </b>
          </div>
          <div>
            <span>{t("share_page.most_common_tags")}</span>
            <b>{stats.tags.tag || "-"}</b>
          </div>
          <div>
            <span>{t("share_page.average_rating")}</span>
            <b>{rating}★</b>
          </div>
        </div>
        <div className="share-places">
          <span>{t("share_page.shooting_location")}:</span>
          {stats.location.map((entry, i) => (
            <button key={i} className={`share-place ${entry.location === place ? "share-active" : ""}`} onClick={() => choose(entry.location)}>
              {placeName(entry.location)}({entry.count})
            </button>
          ))}
          {place !== undefined && (
            <button className="share-place-clear" aria-label="clear" onClick={() => readDir({ location: undefined }, 1200)}>
              ×
            </button>
          )}
        </div>
      </div>
    </section>
  );
}

function TagDialog(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const tags = useShare((s) => s.albums.stats.tags.items);
  const pick = (tag?: string) => {
    props.onClose();
    readDir({ tag, page: 0 });
  };
  return (
    <Dialog open={props.open} title={t("share_page.filter_tags")} onClose={props.onClose}>
      <button className="share-dialog-close" aria-label={t("share_page.close")} onClick={props.onClose}>
        ×
      </button>
      <div className="share-tag-list">
        <button className="share-chip" onClick={() => pick(undefined)}>
          {t("share_page.all")}
        </button>
        {tags.map((tag, i) => (
          <button key={i} className="share-chip" onClick={() => pick(tag)}>
            {tag}
          </button>
        ))}
      </div>
    </Dialog>
  );
}

function Toolbar() {
  const { t } = useTranslation();
  const count = useShare((s) => Math.max(s.albums.stats.count, s.albums.images.length));
  const query = useShare((s) => s.albums.query);
  const inselect = useShare((s) => s.inselect);
  const [tags, setTags] = useState(false);
  const pages = Math.ceil(count / PAGE_SIZE);
  const page = query.page + 1;
  const go = (target: number) => {
    if (target < 1 || target > pages) return;
    readDir({ page: target - 1 });
  };
  return (
    <div className="share-toolbar">
      <h2 data-testid="share-all-photos">
        {t("share_page.all_photos")} ({count})
      </h2>
      <input className="share-search" value={query.name ?? ""} placeholder={`${t("share_page.search_photos")}...`} onChange={(e) => readDir({ name: e.target.value, page: 0 })} />
      <label className="share-sort">
        {t("share_page.sort")}:
        <select value={query.order_by ?? "id"} onChange={(e) => readDir({ order_by: e.target.value })}>
          <option value="id">{t("share_page.sort_default")}</option>
          <option value="date_time">{t("share_page.sort_date")}</option>
          <option value="name">{t("share_page.sort_title")}</option>
          <option value="size">{t("share_page.sort_size")}</option>
        </select>
      </label>
      <button className="kit-button" onClick={() => setTags(true)}>
        {query.tag ?? t("share_page.filter")}
      </button>
      <button className={`kit-button ${inselect ? "kit-primary" : ""}`} aria-pressed={inselect} onClick={() => ShareStore.onSelect()}>
        {t("share_page.select")}
      </button>
      <div className="share-pager">
        <button className="kit-button" aria-label={t("share_page.previous_page")} disabled={page <= 1} onClick={() => go(page - 1)}>
          ‹
        </button>
        <span data-testid="share-pages">
          {page} / {pages}
        </span>
        <button className="kit-button" aria-label={t("share_page.next_page")} disabled={page >= pages} onClick={() => go(page + 1)}>
          ›
        </button>
      </div>
      <TagDialog open={tags} onClose={() => setTags(false)} />
    </div>
  );
}

function Tile({ photo, inselect }: { photo: SharedPhoto; inselect: boolean }) {
  const click = () => (inselect ? ShareStore.select_images(photo.id) : ShareStore.preview(photo));
  const placeName = usePlaceNames([photo.location]);
  return (
    <button className={`share-tile ${photo.selected ? "share-selected" : ""}`} onClick={click} data-testid="share-tile" aria-label={photo.name}>
      {photo.thumbnail && <img src={photo.thumbnail} alt={photo.name} loading="lazy" />}
      <div className="share-tile-hover">
        <div>{photo.name}</div>
        <div>{photo.date_time || photo.created_at}</div>
        <div>{placeName(photo.location) || "Unknown"}</div>
      </div>
      {photo.selected && <span className="share-tick" aria-label="selected">✓</span>}
    </button>
  );
}

function Grid() {
  const { t } = useTranslation();
  const images = useShare((s) => s.albums.images);
  const inselect = useShare((s) => s.inselect);
  if (!images.length) {
    return (
      <div className="share-empty">
        <p>{t("share_page.no_matching_photos")}</p>
        <p>{t("share_page.try_other_filters")}</p>
      </div>
    );
  }
  return (
    <div className="share-grid">
      {images.map((photo) => (
        <Tile key={photo.id} photo={photo} inselect={inselect} />
      ))}
    </div>
  );
}

function Footer() {
  const { t } = useTranslation();
  return (
    <footer className="share-footer">
      {"© "}
      {new Date().getFullYear()} {t("share_page.my_albums")} | {t("share_page.copyright_notice")}
    </footer>
  );
}

export function AlbumView() {
  const { t } = useTranslation();
  const ready = useShare((s) => s.ready);
  const item = useShare((s) => s.albums.item);
  const image = useShare((s) => s.albums.image);
  const [exporting, setExporting] = useState(false);
  const opened = useRef(false);
  useEffect(() => {
    const { query } = ShareStore.state();
    if (!ready || opened.current || !query.id) return;
    opened.current = true;
    // A link that carries the password opens the album without typing it; an album shared
    // without one opens on an empty password, and a refusal leaves the lock up.
    void ShareStore.open(query.password ?? "");
  }, [ready]);
  if (!ready) {
    return (
      <div className="share-loading">
        <Spinner />
        <p>{t("share_page.loading_album")}...</p>
      </div>
    );
  }
  if (!item) {
    return (
      <div className="share-page share-missing">
        <div className="share-missing-face">😢</div>
        <h2>{t("share_page.album_not_found")}</h2>
        <p>{t("share_page.album_not_found_message")}</p>
        <a href="./share.html">{t("share_page.back_to_albums")}</a>
      </div>
    );
  }
  const startDownload = () => {
    if ((item.files ?? DOWNLOAD_LIMIT + 1) > DOWNLOAD_LIMIT) {
      Notices.alert(t("share_page.download_limit_exceeded"));
      return;
    }
    setExporting(true);
  };
  const runExport = async (values: ExportValues) => {
    const url = await ShareStore.export(values);
    Notices.toast(t("share_page.export_success"), { type: "success" });
    download(url, downloadName(item.name ?? "", ".zip"));
  };
  return (
    <div className="share-page share-album">
      <PasswordOverlay />
      <header className="share-album-head">
        <a href="./share.html">{t("share_page.back_to_albums")}</a>
        <h1>{item.name ?? ""}</h1>
        <p>{item.description || t("share_page.no_description")}</p>
      </header>
      <InfoPanel onDownload={startDownload} />
      <Toolbar />
      <Grid />
      {image && <ShareViewer photo={image} />}
      <ExportDialog open={exporting} zip title={item.name ?? ""} onClose={() => setExporting(false)} onExport={runExport} />
      <Footer />
    </div>
  );
}
