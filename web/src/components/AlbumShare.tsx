// Sharing an album on the local network: the share key and password are two fields of the
// album record; links point at the share page on every address of the side server.
import { useEffect, useState } from "react";
import { api } from "../lib/api";
import { Notices } from "../lib/notices";
import { t } from "../i18n";
import { Icon } from "../ui/icons";
import { useAlbums } from "../stores/albums";
import { ContextMenu, type ContextEntry } from "./ContextMenu";

export interface ShareableAlbum {
  id: number;
  name?: string;
  share?: string | null;
  password?: string | null;
  [field: string]: unknown;
}

/** What sharing needs of the album store: its `update` and its list of link base addresses. */
export interface SharingStore {
  update(album: ShareableAlbum): Promise<unknown>;
  baseUrls(): string[];
  setBaseUrls(urls: string[]): void;
}

/** One segment of a share key: a random fraction in base 36 without its "0.", cut to 8. */
function segment(): string {
  const [high, low] = crypto.getRandomValues(new Uint32Array(2));
  // 53 random bits, the most a double holds exactly.
  const fraction = ((high >>> 11) * 2 ** 32 + low) / 2 ** 53;
  return fraction.toString(36).slice(2, 10);
}

export function newShareKey(): string {
  return segment() + segment();
}

/** The links of a key, one per base address; with a password the form that carries `code`. */
export function shareLinks(key: string | null | undefined, password: string | null | undefined, bases: string[]): string[] {
  if (!key) return [];
  const code = password ? `&code=${encodeURIComponent(password)}` : "";
  return bases.map((base) => `${base}/share.html?album=${encodeURIComponent(key)}${code}`);
}

/** Takes the side server's addresses when it publishes any; a failure keeps the list. */
export async function syncSiderServe(store: SharingStore) {
  try {
    const answer = await api.get<{ urls?: unknown }>("/api/app/sider_serve");
    const urls = (Array.isArray(answer?.urls) ? answer.urls : []).map(String).filter((u) => u !== "");
    if (urls.length) store.setBaseUrls(urls);
  } catch {
    // the links of the last known addresses stay
  }
}

/** Sharing through a store's `update`; the link base addresses live in the album store. */
export function sharingThrough(update: (album: ShareableAlbum) => Promise<unknown>): SharingStore {
  return {
    update,
    baseUrls: () => useAlbums.getState().share_base_url,
    setBaseUrls: (urls) => useAlbums.setState({ share_base_url: urls }),
  };
}

/** The card menu's entry that opens the share dialog. */
export function shareEntry(album: ShareableAlbum, store: SharingStore): ContextEntry {
  return { label: t("album_page_share"), testId: "album-share", onSelect: () => void shareAlbum(album, store) };
}

/** The password field of the dialogs; the entry is trimmed as it is typed. Without a password
 * the album is open to anyone on the network, and the field says so. */
function PasswordEntry(props: { message: string; onChange: (value: string) => void }) {
  const [value, setValue] = useState("");
  return (
    <div className="share-dialog">
      <p>{props.message}</p>
      <input
        className="share-password"
        value={value}
        placeholder={t("album_page_share_password_input")}
        autoComplete="off"
        onChange={(e) => {
          const trimmed = e.target.value.trim();
          setValue(trimmed);
          props.onChange(trimmed);
        }}
      />
      {!value && (
        <p className="share-open-warning" role="note">
          {t("album_page_share_open_warning")}
        </p>
      )}
    </div>
  );
}

const saving = (call: Promise<unknown>) => Notices.unwrap(call, { loading: true });

/** The share dialog: sets the password and keeps the album's key, or makes a new one. */
export async function shareAlbum(album: ShareableAlbum, store: SharingStore) {
  let password = "";
  const ok = await Notices.confirm("", t("album_page_share"), <PasswordEntry message={t("album_page_share_tips")} onChange={(v) => (password = v)} />);
  if (!ok) return;
  await saving(store.update({ ...album, password, share: album.share || newShareKey() })).catch(() => undefined);
}

export async function changeSharePassword(album: ShareableAlbum, store: SharingStore, onChange?: () => void) {
  let password = "";
  const message = t("album_page_share_confirm");
  const ok = await Notices.confirm(message, `${t("album_page_share")}  ${t("text_change_password")}`, <PasswordEntry message={message} onChange={(v) => (password = v)} />);
  if (!ok) return;
  try {
    await saving(store.update({ ...album, password }));
  } catch {
    return;
  }
  onChange?.();
}

export async function stopSharing(album: ShareableAlbum, store: SharingStore, onChange?: () => void) {
  const ok = await Notices.confirm(t("album_page_share_link_cancel_msg"), t("album_page_share_link_cancel"));
  if (!ok) return;
  // The stored password stays; the next share replaces it.
  const { password: _kept, ...record } = album;
  void _kept;
  try {
    await saving(store.update({ ...record, share: "" }));
  } catch {
    return;
  }
  onChange?.();
}

function LinkRow(props: { label: string; value: string; onCopied: () => void }) {
  const copy = () => {
    const clipboard = navigator.clipboard;
    if (!clipboard) return;
    clipboard.writeText(props.value).then(props.onCopied, () => undefined);
  };
  return (
    <div className="share-link-row" data-testid="share-link-row">
      <span className="share-link-label">{props.label}:</span>
      <span className="share-link-value" title={props.value}>
        {props.value}
      </span>
      <button className="kit-button" onClick={copy}>
        {t("btn_copy")}
      </button>
    </div>
  );
}

export function LinkPanel(props: { album: ShareableAlbum; bases: string[] }) {
  const [copied, setCopied] = useState(0);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(0), 1500);
    return () => clearTimeout(timer);
  }, [copied]);
  const onCopied = () => setCopied((n) => n + 1);
  const { share, password } = props.album;
  const guarded = shareLinks(share, password, props.bases);
  const open = shareLinks(share, "", props.bases);
  return (
    <div className="share-links">
      {guarded.map((link, i) => (
        <LinkRow key={`p${i}`} label={t("album_page_share_password_protected_link")} value={link} onCopied={onCopied} />
      ))}
      {open.map((link, i) => (
        <LinkRow key={`o${i}`} label={t("album_page_share_no_password_link")} value={link} onCopied={onCopied} />
      ))}
      <LinkRow label={t("album_page_share_album_password")} value={password ?? ""} onCopied={onCopied} />
      {copied > 0 && <div className="share-copied">{t("component_exif_copy_success")}</div>}
    </div>
  );
}

export async function showShareLinks(album: ShareableAlbum, store: SharingStore) {
  await syncSiderServe(store);
  await Notices.alert("", t("album_page_share_link"), <LinkPanel album={album} bases={store.baseUrls()} />);
}

/** The mark of a shared album's card; a click opens the sharing menu instead of the album. */
export function ShareBadge(props: { album: ShareableAlbum; store: SharingStore; onChange?: () => void }) {
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  if (!props.album.share) return null;
  const { album, store, onChange } = props;
  return (
    <>
      <button
        className="share-badge"
        data-testid="share-badge"
        aria-label={t("album_page_share")}
        onClick={(e) => {
          e.stopPropagation();
          setAt({ x: e.clientX, y: e.clientY });
        }}
      >
        <Icon name="share" size={14} />
      </button>
      <ContextMenu
        at={at}
        onClose={() => setAt(null)}
        entries={[
          { label: t("album_page_share_modify_share_password"), onSelect: () => void changeSharePassword(album, store, onChange) },
          { label: t("album_page_share_get_share_link"), onSelect: () => void showShareLinks(album, store) },
          { label: t("album_page_share_cancel_album_share"), onSelect: () => void stopSharing(album, store, onChange) },
        ]}
      />
    </>
  );
}
