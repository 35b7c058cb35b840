import { useTranslation } from "react-i18next";
import { Notices, useNotices } from "../lib/notices";

// Shows the newest notice only; every text is rendered as text, never as markup.
export function NoticeHost() {
  const { t } = useTranslation();
  const items = useNotices((s) => s.items);
  const notice = items[items.length - 1];
  if (!notice) return null;
  if (notice.type === "toast") {
    return (
      // One element per notice: two equal toasts in a row are two toasts.
      <div key={notice.id} className={`notice-toast notice-${notice.className ?? "info"}`} role="status">
        {notice.message}
      </div>
    );
  }
  if (notice.type === "loading") {
    return (
      <div className={`notice-loading ${notice.experiment ? "notice-experiment" : ""}`} role="progressbar">
        <div className="notice-ring" />
        {notice.message && <div className="notice-loading-text">{notice.message}</div>}
      </div>
    );
  }
  const answer = (ok: boolean) => {
    Notices.close_by(notice.id);
    notice.callback?.(ok);
  };
  return (
    <div className="notice-layer">
      <div className={`notice-box notice-${notice.type}`} role="alertdialog" aria-label={notice.title}>
        <div className="notice-title">{notice.title}</div>
        <div className="notice-message">{notice.content ?? notice.message}</div>
        <div className="notice-buttons">
          <button className="kit-button" onClick={() => answer(false)}>
            {notice.cancelText ?? t("btn_cancel")}
          </button>
          <button className="kit-button kit-primary" onClick={() => answer(true)}>
            {notice.okText ?? t("btn_ok")}
          </button>
        </div>
      </div>
    </div>
  );
}
