import { useEffect, useMemo } from "react";
import { useTranslation } from "react-i18next";
import MarkdownIt from "markdown-it";
import { api, readKv } from "../lib/api";
import { DESKTOP, invoke, openExternal } from "../lib/desktop";
import { Notices } from "../lib/notices";
import { PRODUCT } from "../lib/product";
import { AppStore, useApp } from "../stores/app";
import { UpgradeNoticeStore, useUpgradeNotice } from "../stores/upgradeNotice";
import { Button, Dialog, ScrollArea } from "../ui/kit";

// Release notes come from outside: raw HTML stays text, and links open outside the page.
const markdown = new MarkdownIt({ html: false, linkify: true });

/** Formats a date with the "yyyy", "MM" and "dd" parts of a pattern. */
export function formatDay(date: string | undefined, pattern: string): string {
  const d = date ? new Date(date) : null;
  if (!d || Number.isNaN(d.getTime())) return date ?? "";
  const pad = (n: number) => String(n).padStart(2, "0");
  return pattern.replace("yyyy", String(d.getFullYear())).replace("MM", pad(d.getMonth() + 1)).replace("dd", pad(d.getDate()));
}

export function AboutDialog(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const version = useApp((s) => s.version);
  const onnx = useApp((s) => s.onnxruntime);
  const commit = (version.commit_id ?? "").slice(0, 7).toUpperCase();
  const built = (version.build_time ?? "").split("T")[0];
  return (
    <Dialog open={props.open} title={`${t("sidebar_about_title")} Tesvani`} onClose={props.onClose} footer={<Button onClick={props.onClose}>{t("sidebar_about_confirm")}</Button>}>
      <ul className="about-lines">
        <li className="clickable" onClick={() => (AppStore.checkUpdate().catch(() => undefined), props.onClose())}>
          {`${t("sidebar_about_version")}: v${version.version ?? ""} ( ${built} @ ${commit} )`}
        </li>
        <li>{`${t("sidebar_about_arch")}: ${version.arch ?? ""}`}</li>
        <li>{`${t("sidebar_about_os")}: ${version.system?.osName ?? ""}${version.system?.osVersion ?? ""}`}</li>
        <li>{`Webkit: ${navigator.userAgent}`}</li>
        <li>
          {`${t("sidebar_about_website")}:`}
          <a href={PRODUCT.website} onClick={(e) => (e.preventDefault(), openExternal(PRODUCT.website))}>
            {PRODUCT.website}
          </a>
        </li>
        <li>
          {`${t("sidebar_about_inference_engine")}:`}
          <span className={`dot ${onnx.enabled ? "green" : "red"}`} title={t("sidebar_about_click_to_refresh")} onClick={() => AppStore.refresh_onnxruntime().catch(() => undefined)} />
        </li>
      </ul>
    </Dialog>
  );
}

export function UpdateDialog() {
  const { t } = useTranslation();
  const update = useApp((s) => s.update);

  useEffect(() => {
    readKv<{ auto_update?: boolean }>("config")
      .then((entry) => {
        if (entry?.value?.auto_update && DESKTOP) AppStore.checkUpdate().catch(() => undefined);
      })
      .catch(() => undefined);
  }, []);

  const notes = useMemo(() => markdown.render(update.update?.body ?? ""), [update.update?.body]);
  const close = () => AppStore.updateVisible(false);
  const restart = () => invoke("plugin:process|restart").catch(() => undefined);
  const install = async () => {
    if (!(await Notices.confirm(t("sidebar_preferences_update_confirm"), t("sidebar_preferences_update_confirm_title")))) return;
    try {
      await AppStore.doUpdate();
    } catch (error) {
      Notices.toast(error instanceof Error ? error.message : String(error), { type: "error" });
      return;
    }
    if (await Notices.confirm(t("sidebar_preferences_update_downloaded_tips"))) restart();
  };
  const onNotesClick = (event: React.MouseEvent) => {
    const link = (event.target as HTMLElement).closest("a");
    if (!link) return;
    event.preventDefault();
    openExternal(link.getAttribute("href") ?? "");
  };
  return (
    <Dialog
      open={update.visible}
      title={t("sidebar_preferences_update_title")}
      onClose={close}
      footer={
        <>
          <Button onClick={close}>{t("sidebar_preferences_cancel")}</Button>
          {update.download !== 2 ? (
            <Button kind="primary" disabled={update.download === 1 || update.latest || !update.update} onClick={install}>
              {t("sidebar_preferences_update")}
            </Button>
          ) : (
            <Button kind="primary" onClick={async () => (await Notices.confirm(t("sidebar_preferences_update_restart"))) && restart()}>
              {t("sidebar_preferences_update")}
            </Button>
          )}
        </>
      }
    >
      {update.configured === false ? (
        <h3 data-testid="update-not-configured">{t("sidebar_preferences_update_not_configured")}</h3>
      ) : update.latest || !update.update ? (
        <h3>{t("sidebar_preferences_update_latest")}</h3>
      ) : (
        <>
          <h3>{`${t("sidebar_preferences_update_version")}: ${update.update.version}`}</h3>
          <ScrollArea maxHeight="24rem">
            <div className="markdown" onClick={onNotesClick} dangerouslySetInnerHTML={{ __html: notes }} />
          </ScrollArea>
          <div>{`${t("sidebar_preferences_update_date")}:${formatDay(update.update.date, t("timeline_page_day_fmt"))}`}</div>
          {update.download === 1 && <div>{t("sidebar_preferences_update_downloading")}</div>}
          {update.download === 2 && <div>{t("sidebar_preferences_update_downloaded")}</div>}
        </>
      )}
    </Dialog>
  );
}

export function UpgradeNoticeDialog() {
  const { t } = useTranslation();
  const readed = useUpgradeNotice((s) => s.readed);
  const skip = useUpgradeNotice((s) => s.skip);
  useEffect(() => {
    UpgradeNoticeStore.load().catch(() => undefined);
  }, []);
  const later = () => UpgradeNoticeStore.updateConfig({ skip: true, readed: true });
  const rebuild = async () => {
    await UpgradeNoticeStore.updateConfig({ readed: true });
    await Notices.unwrap(api.get("/api/utils/rebuild_embbeding"), { allows: ["error"] }).catch(() => undefined);
  };
  return (
    <Dialog
      open={!readed && !skip}
      title={t("text_notice")}
      onClose={later}
      footer={
        <>
          <Button onClick={later}>{t("btn_cancel")}</Button>
          <Button kind="primary" onClick={rebuild}>
            {t("sidebar_preferences_rebuild_index")}
          </Button>
        </>
      }
    >
      {t("sidebar_preferences_update_after_request")}
    </Dialog>
  );
}
