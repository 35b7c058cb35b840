import { useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { api } from "../lib/api";
import { DESKTOP, openExternal } from "../lib/desktop";
import { Notices } from "../lib/notices";
import { PRODUCT } from "../lib/product";
import { LANGUAGES, changeLanguage, matchLanguage } from "../i18n";
import { AppStore, useApp } from "../stores/app";
import { ImageActionStore, useImageAction } from "../stores/imageAction";
import { Icon } from "../ui/icons";
import { Popover, Progress, Tooltip } from "../ui/kit";
import { refreshIndex } from "./actions";
import { socket } from "./connect";
import { useEventReactions } from "./events";
import { useFrameKeyboard } from "./keyboard";

/** Bytes in units of 1000 with two decimals. */
export function humanSize(bytes: number): string {
  const units = ["B", "kB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(2)} ${units[unit]}`;
}

/** A lost server replaces the ready mark until the connection comes back; the retry tries at once. */
function Offline() {
  const { t } = useTranslation();
  const offline = useApp((s) => s.status.offline);
  if (!offline) return null;
  return (
    <span className="sb-item sb-offline" role="status" data-testid="sb-offline">
      <Icon name="close" size={13} />
      <span>{t("component_status_bar_disconnected")}</span>
      <button className="kit-button sb-retry" onClick={() => socket?.reconnect()}>
        {t("component_status_bar_reconnect")}
      </button>
    </span>
  );
}

/** How the MCP tool server's start went, as the diagnostics say. */
interface McpStatus {
  address: string;
  listening: boolean;
  error: string | null;
  holder_uid: number | null;
}

/** The MCP tool server did not start (another program, maybe another user's, holds its port). */
function ToolServerOff() {
  const { t } = useTranslation();
  const [mcp, setMcp] = useState<McpStatus | null>(null);
  useEffect(() => {
    api
      .get<{ mcp?: McpStatus }>("/api/app/deps")
      .then((answer) => setMcp(answer?.mcp ?? null))
      .catch(() => undefined);
  }, []);
  if (!mcp || mcp.listening || !mcp.error) return null;
  const text =
    mcp.holder_uid !== null ? t("component_status_bar_mcp_held", { address: mcp.address, uid: mcp.holder_uid }) : t("component_status_bar_mcp_failed", { address: mcp.address });
  return (
    <Tooltip content={mcp.error}>
      <span className="sb-item sb-offline sb-mcp-off" role="status" data-testid="sb-mcp-off">
        <Icon name="close" size={13} />
        <span>{text}</span>
      </span>
    </Tooltip>
  );
}

function IndexReady() {
  const { t } = useTranslation();
  const embedded = useApp((s) => s.status.embedded);
  const offline = useApp((s) => s.status.offline);
  if (embedded || offline) return null;
  return (
    <Tooltip content={t("component_status_bar_embedded")}>
      <span className="sb-item sb-ready" data-testid="sb-ready">
        <Icon name="check" size={13} />
      </span>
    </Tooltip>
  );
}

function Indexing() {
  const { t } = useTranslation();
  const tracker = useApp((s) => s.status.tracker);
  if (!tracker?.alive) return null;
  const [first, total] = tracker.progress ?? [0, 0];
  let text = t("component_status_bar_scanning");
  if (tracker.scanning) text = `${t("component_status_bar_scan_progress")}: ${total - first}/${total}`;
  else if (tracker.indexing) text = t("component_status_bar_grouping");
  else if (tracker.stage === "thumbnails") text = t("component_status_bar_thumbnails");
  return (
    <button className="sb-item sb-yellow" data-testid="sb-indexing" onClick={() => Notices.unwrap(AppStore.fetchStatus(), { loading: true, allows: ["error"] }).catch(() => undefined)}>
      <Icon name="spinner" size={13} spin />
      <span>{text}</span>
    </button>
  );
}

function Tasks() {
  const { t } = useTranslation();
  const tasks = useApp((s) => s.status.microtask);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (tasks.length === 0) setOpen(false);
  }, [tasks.length]);
  if (tasks.length === 0) return null;
  return (
    <Popover
      placement="top"
      open={open}
      onOpenChange={setOpen}
      trigger={
        <span className="sb-item sb-pill" data-testid="sb-tasks">
          <Icon name="spinner" size={13} spin />
          {`${t("component_status_bar_background_tasks")}: ${tasks.length}`}
        </span>
      }
    >
      <ul className="sb-task-list">
        {tasks.map((task) => {
          const [first, total] = task.progress ?? [0, 0];
          const done = total - first;
          return (
            <li key={task.name} data-testid={`task-${task.name}`}>
              <span>{t(`events.${task.name}`)}</span>
              <span className="sb-count">{`${done}/${total}`}</span>
              <Progress value={(done / (total || 1)) * 100} />
            </li>
          );
        })}
      </ul>
    </Popover>
  );
}

function Selection() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const ids = useImageAction((s) => s.ids);
  const selected = useImageAction((s) => s.selected);
  if (ids.length > 0) {
    return (
      <Popover placement="top" trigger={<span className="sb-item">{`${t("component_status_bar_file_selected_multi_page_selection")}: ${ids.length}`}</span>}>
        {(close) => (
          <div className="sb-panel">
            <div>{`${t("component_status_bar_file_selected_multi_page_selection")}: ${ids.length}`}</div>
            <button className="kit-button" onClick={() => (close(), navigate("/home/search/ids"))}>
              {t("component_status_bar_file_selected_view")}
            </button>
            <button
              className="kit-button"
              onClick={async () => {
                close();
                if (await Notices.confirm(t("component_status_bar_file_selected_confirm_clear_multi_page_selection"))) ImageActionStore.clearIds();
              }}
            >
              {t("component_status_bar_file_selected_clear")}
            </button>
          </div>
        )}
      </Popover>
    );
  }
  if (selected.length > 1) return <span className="sb-item">{`${t("component_status_bar_file_selected_current_selection")}: ${selected.length}`}</span>;
  return null;
}

function LastSelected() {
  const last = useImageAction((s) => s.last);
  if (!last) return <span className="sb-spacer" />;
  return (
    <span className="sb-item sb-last">
      <span className="sb-path" title={last.path}>
        {last.path}
      </span>
      <span>{humanSize(last.size)}</span>
      <span>{`${last.width} x ${last.height}`}</span>
    </span>
  );
}

function Tagging() {
  const { t } = useTranslation();
  const [done, total] = useApp((s) => s.status.tagging);
  const busy = done !== total;
  return (
    <Popover placement="top" trigger={<span className={`sb-item ${busy ? "blink" : ""}`}><Icon name="tag" size={13} /></span>}>
      <div className="sb-panel">
        {busy ? (
          <>
            <div>{`${t("component_status_bar_tagging_labeling_progress")} ${done}/${total}`}</div>
            <Progress value={total === 0 ? 100 : (done / total) * 100} />
          </>
        ) : (
          <div>{`${t("component_status_bar_tagging_no_ongoing_task")}!`}</div>
        )}
      </div>
    </Popover>
  );
}

function RefreshIndex() {
  const { t } = useTranslation();
  const watch = useApp((s) => s.status.watch);
  return (
    <Tooltip content={watch ? t("sidebar_refresh_index_notify") : t("sidebar_refresh_index")}>
      <button className={`sb-item icon-button ${watch ? "blink attention" : ""}`} aria-label={t("sidebar_refresh_index")} onClick={() => refreshIndex()}>
        <Icon name="refresh" size={13} />
      </button>
    </Tooltip>
  );
}

function LanguageSwitch() {
  const { t, i18n } = useTranslation();
  // The selector shows the language of the page, each choice in its own name.
  const value = matchLanguage(i18n.language);
  return (
    <label className="sb-item sb-language">
      {t("text_language")}
      <select aria-label={t("text_language")} value={value} onChange={(e) => changeLanguage(e.target.value)}>
        {LANGUAGES.map((l) => (
          <option key={l.value} value={l.value}>
            {l.label}
          </option>
        ))}
      </select>
    </label>
  );
}

function VersionAndUpdate() {
  const { t } = useTranslation();
  const version = useApp((s) => s.version);
  const updateable = useApp((s) => s.update.updateable);
  const click = async () => {
    if (!updateable) {
      await AppStore.checkUpdateable();
      return;
    }
    const url = (updateable.url ?? "").trim();
    if (!url) return;
    if (await Notices.confirm(t("component_status_bar_update_tip"), t("component_status_bar_update_title"))) {
      if (url.startsWith("http")) openExternal(url);
    }
  };
  return (
    <span className="sb-item" data-testid="sb-version">
      {`${version.product_name || "Tesvani"} v${version.version || "1.0.0"}`}
      <button className={`icon-button ${updateable ? "blink attention" : ""}`} aria-label="update" onClick={click}>
        <Icon name="download" size={13} />
      </button>
    </span>
  );
}

export function StatusBar() {
  const { t } = useTranslation();
  useEventReactions();
  useFrameKeyboard();
  useEffect(() => {
    AppStore.appVersion().catch(() => undefined);
  }, []);
  return (
    <footer className="status-bar" data-testid="status-bar">
      <Offline />
      <ToolServerOff />
      <IndexReady />
      <Indexing />
      <Tasks />
      <Selection />
      <LastSelected />
      <Tagging />
      <RefreshIndex />
      <LanguageSwitch />
      <VersionAndUpdate />
      <a className="sb-item" aria-label="context-menu-allowed" href={`mailto:${PRODUCT.feedback}`} onClick={(e) => (e.preventDefault(), openExternal(`mailto:${PRODUCT.feedback}`))}>
        {t("btn_feedback")}
      </a>
      <button className="sb-item icon-button" aria-label={t("text_log")} onClick={() => api.post("/api/app/tauri/open_log_file", { open_dir: DESKTOP }).catch((e) => Notices.toast(e.message, { type: "error" }))}>
        <Icon name="log" size={13} />
      </button>
    </footer>
  );
}
