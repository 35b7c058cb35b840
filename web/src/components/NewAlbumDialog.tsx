import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { AlbumStore } from "../stores/albums";
import { FormDialog } from "./CardMenu";

/** Asks the name of a new album for `photos` (open while not null); cancel makes nothing, and an
 * empty name is refused in the dialog. */
export function NewAlbumDialog(props: { photos: number[] | null; onClose: () => void }) {
  const { t } = useTranslation();
  const [name, setName] = useState("");
  const [refused, setRefused] = useState(false);
  const close = () => {
    setName("");
    setRefused(false);
    props.onClose();
  };
  const confirm = async () => {
    const trimmed = name.trim();
    if (trimmed === "") {
      setRefused(true);
      return;
    }
    if (!props.photos) return;
    try {
      await Notices.unwrap(AlbumStore.create_with_photos(trimmed, props.photos));
      close();
    } catch {
      // A failure is shown; the dialog keeps the name for another try.
    }
  };
  return (
    <FormDialog
      open={props.photos !== null}
      title={t("album_page_create_title")}
      cancel={t("album_page_create_cancel")}
      confirm={t("album_page_create_confirm")}
      onClose={close}
      onConfirm={() => void confirm()}
    >
      <div className="form-fields">
        <label>
          {t("album_page_create_placeholder")}
          <input
            aria-label="new album name"
            autoFocus
            className={refused ? "form-error" : ""}
            placeholder={t("album_page_create_placeholder")}
            value={name}
            onChange={(e) => (setName(e.target.value), setRefused(false))}
            onKeyDown={(e) => e.key === "Enter" && void confirm()}
          />
        </label>
        {refused && (
          <small className="danger" role="alert">
            {t("album_page_create_name_required")}
          </small>
        )}
      </div>
    </FormDialog>
  );
}
