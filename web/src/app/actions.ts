import { api } from "../lib/api";
import { chooseDirectoryOrNull } from "../lib/bridge";
import { DESKTOP } from "../lib/desktop";
import { Notices } from "../lib/notices";
import { t } from "../i18n";
import { AppStore } from "../stores/app";
import { AuthStore } from "../stores/auth";
import { FolderStore } from "../stores/folders";
import { UpgradeNoticeStore } from "../stores/upgradeNotice";

// The shell's dialog in the desktop window, the in-page picker over the server's folders in a browser.
export const pickFolder = () => chooseDirectoryOrNull();

export async function addFolder(path?: string) {
  const picked = path ?? (await pickFolder());
  if (!picked) return;
  await Notices.unwrap(FolderStore.create(picked), { loading: true, success: t("sidebar_folders_add_success_content") }).catch(() => undefined);
}

export async function refreshIndex() {
  const ok = await Notices.confirm(`${t("sidebar_refresh_index_tip")}\n\n${t("sidebar_refresh_index_confirm_tip")}`, t("sidebar_refresh_index_confirm_title"));
  if (ok) await Notices.unwrap(api.get("/api/utils/refresh_index"), { allows: ["error"] }).catch(() => undefined);
}

export async function rebuildIndex() {
  const ok = await Notices.confirm(`${t("sidebar_rebuild_index_tip")}\n\n${t("sidebar_rebuild_index_confirm_tip")}`, t("sidebar_rebuild_index_confirm_title"));
  if (!ok) return;
  await UpgradeNoticeStore.updateConfig({ readed: true });
  await Notices.unwrap(api.get("/api/utils/rebuild_embbeding"), { allows: ["error"] }).catch(() => undefined);
}

export async function checkUpdateNow() {
  Notices.loading(t("sidebar_preferences_auto_update_checking"));
  await AppStore.checkUpdate(true).catch(() => undefined);
  Notices.close();
}

export async function exitApp(goLogin: () => void) {
  const ok = await Notices.confirm(t("sidebar_exit_confirm"), t("sidebar_exit_confirm_title"));
  if (!ok) return;
  if (DESKTOP) {
    await api.post("/api/app/tauri/exit").catch(() => undefined);
  } else {
    await AuthStore.logout().catch(() => undefined);
    // Without login the server lets the page in still: a login page would refuse every entry.
    if (await AuthStore.check()) {
      Notices.info(t("sidebar_exit_browser"));
      return;
    }
    goLogin();
  }
}
