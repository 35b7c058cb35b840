import { useState } from "react";
import { useTranslation } from "react-i18next";
import { albumTitle, useShare, type SharedAlbum } from "./store";

/** A picture that shows a plain tile when it cannot be loaded (a protected album's cover). */
export function Cover(props: { src?: string; alt: string; className?: string }) {
  const [failed, setFailed] = useState<string | undefined>();
  if (!props.src || failed === props.src) return <div className={`share-cover-empty ${props.className ?? ""}`} aria-label={props.alt} />;
  return <img className={props.className} src={props.src} alt={props.alt} loading="lazy" onError={() => setFailed(props.src)} />;
}

function AlbumCard({ album }: { album: SharedAlbum }) {
  const { t } = useTranslation();
  return (
    <a className="share-card" href={`?album=${encodeURIComponent(album.share)}`} data-testid="share-album-card">
      <Cover src={album.thumbnail} alt={albumTitle(album, t)} className="share-card-cover" />
      <div className="share-card-body">
        <h3 className="share-card-name">{albumTitle(album, t)}</h3>
        {!album.locked && <div className="share-card-count">{t("share_page.photo_count", { n: album.files ?? 0 })}</div>}
        <p className="share-card-description">{album.locked ? t("share_page.enter_password_prompt") : album.description || album.name}</p>
        <div className="share-card-foot">
          <span>{album.created_at}</span>
          <span className="share-link">{t("share_page.view_album")}</span>
        </div>
      </div>
    </a>
  );
}

export function AlbumList() {
  const { t } = useTranslation();
  const items = useShare((s) => s.albums.items);
  const [search, setSearch] = useState("");
  const text = search.trim();
  const shown = text ? items.filter((a) => (a.name ?? "").includes(text)) : items;
  const photos = shown.reduce((sum, a) => sum + (a.files ?? 0), 0);
  return (
    <div className="share-page share-list">
      <header className="share-hero">
        <h1>{t("share_page.my_albums")}</h1>
        <p>{t("share_page.album_motto")}</p>
        <input className="share-search" value={search} placeholder={t("share_page.search_albums")} onChange={(e) => setSearch(e.target.value)} />
      </header>
      {shown.length ? (
        <div className="share-cards">
          {shown.map((album) => (
            <AlbumCard key={album.id} album={album} />
          ))}
        </div>
      ) : (
        <div className="share-empty">
          <p>{t("share_page.no_matching_albums")}</p>
          <button className="kit-button" onClick={() => setSearch("")}>
            {t("share_page.reset_filters")}
          </button>
        </div>
      )}
      <footer className="share-footer">
        {"© "}
        {new Date().getFullYear()} {t("share_page.album_collection_count", { n: shown.length })}|{" "}
        {t("share_page.photo_count", { n: photos })}
      </footer>
    </div>
  );
}
