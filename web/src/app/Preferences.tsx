import { useEffect, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { t as tr } from "../i18n";
import { api } from "../lib/api";
import { fileDialog, openDataDir, openLogFile } from "../lib/bridge";
import { DESKTOP } from "../lib/desktop";
import { Notices } from "../lib/notices";
import { fileText } from "../lib/urls";
import { useApp } from "../stores/app";
import { ModelsStore, useModels, type ModelInfo } from "../stores/models";
import {
  ConfigStore,
  IGNORE_KINDS,
  DEFAULT_WEB_FORMATS,
  RAW_FORMATS,
  WEB_FORMATS,
  ignoreRules,
  scanOption,
  sizeMinimum,
  sortFormats,
  useConfig,
  withOpener,
  type Config,
  type IgnoreKind,
  type IgnoreRule,
  type ScanOption,
} from "../stores/config";
import { Button, Dialog, ScrollArea, Slider, Switch, Tabs } from "../ui/kit";
import { Icon } from "../ui/icons";
import { FormDialog } from "../components/CardMenu";
import { checkUpdateNow, rebuildIndex } from "./actions";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
const save = (part: Partial<Config>) => quiet(Notices.unwrap(ConfigStore.updateConfig(part), { loading: true }));
const saveQuietly = (part: Partial<Config>) => quiet(Notices.unwrap(ConfigStore.updateConfig(part), { allows: ["error"] }));

const KIND_KEYS: Record<IgnoreKind, string> = {
  None: "sidebar_preferences_image_scan.include",
  Glob: "sidebar_preferences_image_scan.glob",
  Regex: "sidebar_preferences_image_scan.regex",
};

function Row(props: { title: ReactNode; children?: ReactNode; description?: ReactNode; testId?: string }) {
  return (
    <div className="pref-row" data-testid={props.testId}>
      <div className="pref-row-main">
        <span className="pref-title">{props.title}</span>
        <span className="pref-actions">{props.children}</span>
      </div>
      {props.description && <div className="pref-desc">{props.description}</div>}
    </div>
  );
}

function EditIcon(props: { onClick: () => void; label: string }) {
  return (
    <button className="icon-button" aria-label={props.label} onClick={props.onClick}>
      <Icon name="log" size={14} />
    </button>
  );
}

/** An edit dialog of a scan setting: Close discards, OK stores `value()` as the option's `key`. */
function ScanEdit(props: { open: boolean; onClose: () => void; title: string; field: keyof ScanOption; value: () => unknown; children: ReactNode }) {
  const { t } = useTranslation();
  const ok = () => {
    save({ scan_option: scanOption(useConfig.getState().config.scan_option, props.field, props.value()) });
    props.onClose();
  };
  return (
    <FormDialog open={props.open} title={props.title} cancel={t("btn_close")} confirm={t("btn_ok")} onClose={props.onClose} onConfirm={ok}>
      {props.children}
    </FormDialog>
  );
}

function SizeDialog(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const stored = useConfig((s) => sizeMinimum(s.config));
  // The field shows the size the indexer applies; only what the user types is saved.
  const [text, setText] = useState<string | null>(null);
  useEffect(() => setText(null), [props.open]);
  return (
    <ScanEdit open={props.open} onClose={props.onClose} title={t("sidebar_preferences_image_filter")} field="image_size_min" value={() => text === null || text.trim() === "" ? undefined : Math.max(64, Math.round(Number(text)))}>
      <label className="pref-field">
        {t("sidebar_preferences_image_scan.size_limit")}
        <input
          type="number"
          min={64}
          data-testid="size-input"
          value={text ?? String(stored)}
          onChange={(e) => (e.target.value === "" || !Number.isNaN(Number(e.target.value))) && setText(e.target.value)}
        />
      </label>
    </ScanEdit>
  );
}

const DEFAULT_FORMATS = sortFormats([...DEFAULT_WEB_FORMATS, ...RAW_FORMATS]);
const isDefaultFormats = (formats: string[]) => formats.length === DEFAULT_FORMATS.length && DEFAULT_FORMATS.every((f) => formats.includes(f));

function FormatDialog(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const stored = useConfig((s) => s.config.scan_option?.image_formats);
  const [chosen, setChosen] = useState<string[]>([]);
  // Without a stored choice the indexer reads its defaults: the editor starts from them.
  useEffect(() => setChosen(stored && stored.length > 0 ? sortFormats(stored) : DEFAULT_FORMATS), [props.open, stored]);
  const toggle = (f: string) => setChosen(sortFormats(chosen.includes(f) ? chosen.filter((c) => c !== f) : [...chosen, f]));
  const group = (heading: string, formats: string[]) => {
    const all = formats.every((f) => chosen.includes(f));
    return (
      <div className="pref-format-group">
        <div className="pref-format-head">
          <span>{t(heading)}</span>
          <Button onClick={() => setChosen(sortFormats(all ? chosen.filter((c) => !formats.includes(c)) : [...chosen, ...formats]))}>
            {t(all ? "sidebar_preferences_image_scan.cancel_selected" : "sidebar_preferences_image_scan.all_selected")}
          </Button>
        </div>
        <div className="pref-chips">
          {formats.map((f) => (
            <button key={f} className={`pref-chip ${chosen.includes(f) ? "on" : ""}`} aria-pressed={chosen.includes(f)} onClick={() => toggle(f)}>
              {f}
            </button>
          ))}
        </div>
      </div>
    );
  };
  return (
    <ScanEdit open={props.open} onClose={props.onClose} title={t("sidebar_preferences_image_format")} field="image_formats" value={() => (chosen.length === 0 || isDefaultFormats(chosen) ? undefined : chosen)}>
      {group("sidebar_preferences_image_scan.web", WEB_FORMATS)}
      {group("sidebar_preferences_image_scan.raw", RAW_FORMATS)}
      <div className="pref-selected">
        {`${t("sidebar_preferences_image_scan.selected_fmt")}: `}
        {chosen.length === 0
          ? `${t("sidebar_preferences_image_scan.default_fmt")}: ${DEFAULT_WEB_FORMATS.join(", ")}, RAW`
          : chosen.map((f) => (
              <button key={f} className="pref-chip on" onClick={() => toggle(f)}>
                {f}
              </button>
            ))}
      </div>
    </ScanEdit>
  );
}

function validRegex(text: string): boolean {
  try {
    new RegExp(text);
    return true;
  } catch {
    return false;
  }
}

function IgnoreDialog(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const option = useConfig((s) => s.config.scan_option);
  const [rules, setRules] = useState<IgnoreRule[]>([]);
  const [text, setText] = useState("");
  const [kind, setKind] = useState<IgnoreKind>("None");
  useEffect(() => setRules(ignoreRules(option)), [props.open, option]);
  const add = () => {
    if (text.trim() === "") return;
    if (kind === "Regex" && !validRegex(text)) return;
    setRules([...rules, { content: text, kind }]);
    setText("");
  };
  return (
    <ScanEdit open={props.open} onClose={props.onClose} title={t("sidebar_preferences_image_scan.edit_rule")} field="ignore" value={() => rules.length > 0 ? rules : undefined}>
      {rules.length === 0 ? (
        <div className="muted">{t("sidebar_preferences_image_scan.empty_rule")}</div>
      ) : (
        <ul className="pref-rules">
          {rules.map((rule, i) => (
            <li key={i} data-testid="ignore-rule">
              <span className="pref-rule-content">{rule.content}</span>
              <span className="muted">{t(KIND_KEYS[rule.kind])}</span>
              <button className="icon-button" aria-label="remove" onClick={() => setRules(rules.filter((_, k) => k !== i))}>
                <Icon name="close" size={12} />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="pref-subhead">{t("sidebar_preferences_image_scan.add_rule")}</div>
      <div className="pref-add-rule">
        <input data-testid="rule-input" placeholder={t("sidebar_preferences_image_scan.input_rule")} value={text} onChange={(e) => setText(e.target.value)} />
        <select data-testid="rule-kind" value={kind} onChange={(e) => setKind(e.target.value as IgnoreKind)}>
          {IGNORE_KINDS.map((k) => (
            <option key={k} value={k}>
              {t(KIND_KEYS[k])}
            </option>
          ))}
        </select>
        <Button disabled={text.trim() === ""} onClick={add}>
          {t("sidebar_preferences_image_scan.add")}
        </Button>
      </div>
      <ul className="pref-help muted">
        <li>{t("sidebar_preferences_image_scan.include_desc")}</li>
        <li>{t("sidebar_preferences_image_scan.glob_desc")}</li>
        <li>{t("sidebar_preferences_image_scan.regex_desc")}</li>
      </ul>
    </ScanEdit>
  );
}

function ScanTab() {
  const { t } = useTranslation();
  const option = useConfig((s) => s.config.scan_option);
  const minimum = useConfig((s) => sizeMinimum(s.config));
  const [open, setOpen] = useState<"" | "size" | "format" | "ignore">("");
  const chosen = option?.image_formats ?? [];
  const line = (group: string[]) => {
    // Without a choice the indexer reads its defaults, not every format it could.
    const mine = group.filter((f) => chosen.includes(f));
    return (chosen.length === 0 ? group.filter((f) => DEFAULT_WEB_FORMATS.includes(f) || RAW_FORMATS.includes(f)) : mine).join(", ");
  };
  const close = () => setOpen("");
  return (
    <div className="pref-tab">
      <Row title={`${t("sidebar_preferences_image_filter")} ≥ ${minimum} px`} testId="pref-size">
        <EditIcon label="edit-size" onClick={() => setOpen("size")} />
      </Row>
      <Row title={t("sidebar_preferences_image_format")} testId="pref-formats" description={<><div>{`WEB: ${line(WEB_FORMATS)}`}</div><div>{`RAW: ${line(RAW_FORMATS)}`}</div></>}>
        <EditIcon label="edit-formats" onClick={() => setOpen("format")} />
      </Row>
      <Row title={`${t("sidebar_preferences_image_scan.ignore")} x ${option?.ignore?.length ?? 0}`} testId="pref-ignore">
        <EditIcon label="edit-ignore" onClick={() => setOpen("ignore")} />
      </Row>
      <SizeDialog open={open === "size"} onClose={close} />
      <FormatDialog open={open === "format"} onClose={close} />
      <IgnoreDialog open={open === "ignore"} onClose={close} />
    </div>
  );
}

/** Sliders inside a confirm notice keep their values in `into`. */
function Thresholds(props: { into: number[]; onChange: () => void }) {
  const { t } = useTranslation();
  const [values, setValues] = useState(props.into.slice());
  const set = (i: number, v: number) => {
    const next = values.slice();
    next[i] = v;
    next.forEach((x, k) => (props.into[k] = x));
    setValues(next);
    props.onChange();
  };
  const labels = ["sidebar_preferences_index.similarity_clustering_threshold", "sidebar_preferences_index.duplicate_frame_threshold", "sidebar_preferences_index.face_grouping_threshold"];
  return (
    <div className="pref-sliders">
      {labels.map((label, i) => (
        <label key={label} className="pref-field" data-testid={`threshold-${i}`}>
          <span>{`${t(label)}: ${(values[i] / 100).toFixed(2)}`}</span>
          <Slider value={values[i]} onChange={(v) => set(i, v)} />
          {i === 2 && (
            <a
              className="clickable"
              onClick={() => {
                const defaults = [70, 98, 72];
                defaults.forEach((x, k) => (props.into[k] = x));
                setValues(defaults);
                props.onChange();
              }}
            >
              {t("sidebar_preferences_index.restore")}
            </a>
          )}
        </label>
      ))}
    </div>
  );
}

// Photos left out because their analysis ended the program; shown only when there are some.
function RefusedRow() {
  const { t } = useTranslation();
  const [paths, setPaths] = useState<string[]>([]);
  const load = () =>
    api
      .get<{ paths?: string[] }>("/api/utils/refused")
      .then((r) => setPaths(r.paths ?? []))
      .catch(() => setPaths([]));
  useEffect(() => {
    void load();
  }, []);
  if (paths.length === 0) return null;
  const retry = async () => {
    await Notices.unwrap(api.post("/api/utils/refused/retry", {}), { loading: true }).catch(() => undefined);
    void load();
  };
  return (
    <Row title={t("sidebar_index_refused", { count: paths.length })} description={<span className="pref-list">{paths.join("\n")}</span>} testId="refused-photos">
      <Button onClick={retry}>{t("sidebar_index_refused_retry")}</Button>
    </Row>
  );
}

function IndexTab() {
  const { t } = useTranslation();
  const config = useConfig((s) => s.config);
  const flip = (key: "auto_refresh_index" | "auto_delete_missing" | "auto_resume_index") => (value: boolean) => saveQuietly({ [key]: value });
  const clean = async () => {
    if (!(await Notices.confirm(t("confirm_delete")))) return;
    quiet(Notices.unwrap(api.get("/api/utils/delete_missing"), { loading: true }));
  };
  const thresholds = async () => {
    const c = config.clustering_option ?? {};
    const values = [c.group_threshold ?? 0.7, c.group_same_threshold ?? 0.98, c.face_threshold ?? 0.72].map((v) => Math.round(v * 100));
    let changed = false;
    const ok = await Notices.confirm("", t("sidebar_preferences_index.clustering_threshold_configuration"), <Thresholds into={values} onChange={() => (changed = true)} />);
    if (!ok || !changed) return;
    save({ clustering_option: { group_threshold: values[0] / 100, group_same_threshold: values[1] / 100, face_threshold: values[2] / 100 } });
  };
  return (
    <div className="pref-tab">
      <Row
        title={t("sidebar_preferences_auto_index_enable")}
        description={
          <>
            {t("sidebar_preferences_auto_index_enable_tips")}
            <br />
            {t("sidebar_preferences_auto_index_enable_tips_warning")}
          </>
        }
      >
        <Switch label="auto_refresh_index" checked={!!config.auto_refresh_index} onChange={flip("auto_refresh_index")} />
      </Row>
      <Row title={t("sidebar_index_auto_clean_offline_data")} description={t("sidebar_index_auto_clean_offline_data_desc")}>
        <Switch label="auto_delete_missing" checked={!!config.auto_delete_missing} onChange={flip("auto_delete_missing")} />
        <Button onClick={clean}>{t("sidebar_index_manual_clean_offline_data")}</Button>
      </Row>
      <RefusedRow />
      <Row title={t("sidebar_index_auto_resume_index")}>
        <Switch label="auto_resume_index" checked={!!config.auto_resume_index} onChange={flip("auto_resume_index")} />
      </Row>
      <Row title={t("sidebar_preferences_index.clustering_threshold_configuration")}>
        <Button onClick={thresholds}>{t("sidebar_preferences_index.configure_button")}</Button>
      </Row>
    </div>
  );
}

function EditorTab() {
  const { t } = useTranslation();
  const opener = useConfig((s) => s.config.opener);
  const set = (type: string, path: string) => saveQuietly({ opener: withOpener(useConfig.getState().config.opener, type, path) });
  const choose = async (type: string) => {
    // Programs on Linux carry no extension: the filter names them without narrowing by one.
    const picked = await fileDialog({ multiple: false, directory: false, filters: [{ name: t("sidebar_preferences_editor_applications"), extensions: ["*"] }] }).catch((e) => {
      Notices.toast(e instanceof Error ? e.message : String(e), { type: "error" });
      return null;
    });
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (path) set(type, path);
  };
  const row = (type: string, key: string) => (
    <Row title={t(key)} testId={`opener-${type}`}>
      <input className="pref-path" value={opener?.find((e) => e.type === type)?.path ?? ""} onChange={(e) => set(type, e.target.value)} />
      <Button onClick={() => choose(type)}>...</Button>
    </Row>
  );
  return (
    <div className="pref-tab">
      {row("image_viewer", "sidebar_preferences_editor_specify_image_viewer")}
      {row("image_editor", "sidebar_preferences_editor_specify_editor")}
    </div>
  );
}

function LogDialog(props: { text: string | null; url: string; onClose: () => void }) {
  const { t } = useTranslation();
  return (
    <Dialog
      open={props.text !== null}
      title={t("text_log")}
      onClose={props.onClose}
      width="80vw"
      footer={
        <>
          <a className="kit-button" href={URL.createObjectURL(new Blob([props.text ?? ""], { type: "text/plain" }))} download="log.txt">
            {t("btn_download")}
          </a>
          <Button onClick={props.onClose}>{t("btn_close")}</Button>
        </>
      }
    >
      <ScrollArea maxHeight="60vh">
        <pre className="pref-log" data-testid="log-text">
          {props.text}
        </pre>
      </ScrollArea>
    </Dialog>
  );
}

function SystemTab() {
  const { t } = useTranslation();
  const docker = useApp((s) => !!s.version.docker);
  const autoUpdate = useConfig((s) => s.config.auto_update !== false);
  const sharePublic = useConfig((s) => s.config.share_on_public_addresses === true);
  const [log, setLog] = useState<{ text: string | null; url: string }>({ text: null, url: "" });
  const openLog = async (dir: boolean) => {
    const file = await openLogFile(dir).catch((e) => (Notices.toast(e.message, { type: "error" }), undefined));
    if (DESKTOP || dir || !file) return;
    // In a browser the file is read through the server and its tail shown here.
    const read = await fileText(file).catch(() => null);
    if (!read) return;
    setLog({ text: read.text.split("\n").slice(-1024).join("\n"), url: read.url });
  };
  const reset = async () => {
    if (!(await Notices.confirm(t("sidebar_preferences_reset_db_confirm"), t("sidebar_preferences_reset_db_confirm_title")))) return;
    quiet(Notices.unwrap(api.get("/api/utils/reset_database"), { success: t("sidebar_preferences_reset_db_success"), error: t("sidebar_preferences_reset_db_error"), loading: t("sidebar_preferences_reset_db_loading") }));
  };
  const optimize = async () => {
    if (!(await Notices.confirm(t("sidebar_preferences_optimize_db_confirm"), t("sidebar_preferences_optimize_db_confirm_title")))) return;
    quiet(Notices.unwrap(api.get("/api/utils/optimize_database"), { success: t("sidebar_preferences_optimize_db_success"), error: t("sidebar_preferences_optimize_db_error"), loading: t("sidebar_preferences_optimize_db_loading") }));
  };
  return (
    <div className="pref-tab">
      <Row title={t("sidebar_preferences_open_log_file")}>
        {!docker && <Button onClick={() => openLog(true)}>{t("sidebar_preferences_open_folder")}</Button>}
        <Button onClick={() => openLog(false)}>{t("sidebar_preferences_open")}</Button>
      </Row>
      <Row title={t("sidebar_preferences_optimize_db")}>
        <Button onClick={reset}>{t("sidebar_preferences_reset_db")}</Button>
        <Button onClick={optimize}>{t("sidebar_preferences_start")}</Button>
      </Row>
      {!docker && (
        <Row title={t("sidebar_preferences_open_data_dir")} description={t("sidebar_preferences_open_data_dir_tips")}>
          <Button onClick={() => quiet(Notices.unwrap(openDataDir(), { allows: ["error"] }))}>{t("sidebar_preferences_open")}</Button>
        </Row>
      )}
      <Row title={t("sidebar_preferences_auto_update_enable")} description={t("sidebar_preferences_auto_update_enable_tips")}>
        <Switch label="auto_update" checked={autoUpdate} onChange={(v) => saveQuietly({ auto_update: v })} />
        <Button onClick={() => quiet(checkUpdateNow())}>{t("sidebar_preferences_auto_update")}</Button>
      </Row>
      <Row title={t("sidebar_preferences_share_public")} description={t("sidebar_preferences_share_public_tips")}>
        <Switch label="share_on_public_addresses" checked={sharePublic} onChange={(v) => saveQuietly({ share_on_public_addresses: v })} />
      </Row>
      <LogDialog text={log.text} url={log.url} onClose={() => setLog({ text: null, url: "" })} />
    </div>
  );
}

async function confirmThen(text: string, run: () => Promise<unknown>, exec_duration = 0) {
  if (!(await Notices.confirm(text))) return;
  quiet(Notices.unwrap(run(), { loading: true, exec_duration }));
}

function DataTab() {
  const { t } = useTranslation();
  const cluster = (kind: string) => () => api.get(`/api/images/cluster/${kind}`, { params: { reset: true } });
  const all = async () => {
    const ok = await Notices.confirm(`${tr("sidebar_rebuild_index_tip")}\n\n${tr("sidebar_rebuild_index_confirm_tip")}`, tr("sidebar_rebuild_index_confirm_title"));
    if (ok) quiet(Notices.unwrap(api.get("/api/utils/rebuild_index"), { allows: ["error"] }));
  };
  return (
    <div className="pref-tab">
      <Row title={t("sidebar_preferences_rebuild_index")} description={t("sidebar_rebuild_index_description")}>
        <Button onClick={() => quiet(rebuildIndex())}>{t("sidebar_preferences_start")}</Button>
      </Row>
      <Row title={t("sidebar_rebuild_group")}>
        <Button onClick={() => confirmThen(t("sidebar_preferences_face_rebuild"), cluster("face"))}>{t("sidebar_person")}</Button>
        <Button onClick={() => confirmThen(t("sidebar_preferences_location_rebuild"), cluster("geo"))}>{t("sidebar_geo")}</Button>
        <Button onClick={() => confirmThen(t("sidebar_preferences_image_rebuild"), cluster("similarity"))}>{t("sidebar_image")}</Button>
        <Button onClick={all}>{t("sidebar_all")}</Button>
      </Row>
      <Row title={t("sidebar_preferences_rebuild_orc")}>
        <Button onClick={() => confirmThen(t("sidebar_preferences_rebuild_orc"), () => api.post("/api/utils/microtask/ocr", { all: true }), 1500)}>{t("sidebar_preferences_start")}</Button>
      </Row>
      <Row title={t("sidebar_preferences_rebuild_blur_quality")}>
        <Button onClick={() => confirmThen(t("sidebar_preferences_rebuild_blur_quality"), () => api.post("/api/utils/microtask/blur_detect", { all: true }), 1500)}>
          {t("sidebar_preferences_start")}
        </Button>
      </Row>
      <Row title={t("sidebar_preferences_rebuild_exif")}>
        <Button onClick={() => quiet(Notices.unwrap(api.patch("/api/images/update_meta"), { loading: true, exec_duration: 1500 }))}>{t("sidebar_preferences_start")}</Button>
      </Row>
    </div>
  );
}

function FaceSettings(props: { into: { scale: number; square: boolean }; stored: number; onChange: () => void }) {
  const { t } = useTranslation();
  const [state, setState] = useState({ ...props.into });
  const set = (next: { scale: number; square: boolean }) => {
    Object.assign(props.into, next);
    setState(next);
    props.onChange();
  };
  return (
    <div className="pref-sliders">
      <label className="pref-check">
        <input type="checkbox" data-testid="bbox-square" checked={state.square} onChange={(e) => set({ ...state, square: e.target.checked })} />
        {t("sidebar_preferences.AI配置.按正方形裁剪")}
      </label>
      <label className="pref-field">
        <span>{`${t("sidebar_preferences.AI配置.人脸选区缩放比例")} ${Math.round(state.scale * 100)}%`}</span>
        <Slider min={1} max={2} step={0.05} value={state.scale} onChange={(v) => set({ ...state, scale: Math.round(v * 100) / 100 })} />
        <a className="clickable" onClick={() => set({ ...state, scale: props.stored })}>
          {t("sidebar_preferences_index.restore")}
        </a>
      </label>
    </div>
  );
}

function InferenceSettings(props: { into: { device: string; processing_mode: string }; onChange: () => void }) {
  const { t } = useTranslation();
  const [state, setState] = useState({ ...props.into });
  const set = (next: typeof state) => {
    Object.assign(props.into, next);
    setState(next);
    props.onChange();
  };
  const auto = t("sidebar_preferences.AI配置.自动选择");
  const group = (name: "device" | "processing_mode", title: string, choices: Array<[string, string]>) => (
    <fieldset className="pref-radios" data-testid={`radio-${name}`}>
      <legend>{title}</legend>
      {choices.map(([value, label]) => (
        <label key={value}>
          <input type="radio" name={name} value={value} checked={state[name] === value} onChange={() => set({ ...state, [name]: value })} />
          {label}
        </label>
      ))}
    </fieldset>
  );
  return (
    <div className="pref-sliders">
      {group("device", t("sidebar_preferences.AI配置.推理设备"), [["cpu", "CPU"], ["gpu", "GPU"], ["auto", auto]])}
      {group("processing_mode", t("sidebar_preferences.AI配置.处理模式"), [
        ["serial", t("sidebar_preferences.AI配置.串行处理")],
        ["parallel", t("sidebar_preferences.AI配置.并行处理")],
        ["auto", auto],
      ])}
    </div>
  );
}

/** The face-crop settings editor in a confirmation, saved when OK follows a change (also the persons page's tool). */
export async function editFaceSelection(title: string) {
  const stored = useConfig.getState().config.face ?? {};
  const into = { scale: stored.bbox_scale ?? 1, square: !!stored.bbox_square };
  let changed = false;
  const ok = await Notices.confirm("", title, <FaceSettings into={into} stored={stored.bbox_scale ?? 1} onChange={() => (changed = true)} />);
  if (ok && changed) save({ face: { score_thr: stored.score_thr, bbox_scale: into.scale, bbox_square: into.square } });
}

/** Every model the program can use, whether it is there and how its last load went. */
function ModelList() {
  const { t } = useTranslation();
  const models = useModels((s) => s.models);
  const folder = useModels((s) => s.folder);
  useEffect(() => void ModelsStore.load(), []);
  if (!models) return null;
  const state = (m: ModelInfo) => {
    if (!m.present) return <span className="model-missing">{t("models_missing")}</span>;
    if (m.load === "failed") {
      return (
        <>
          <span className="model-missing">{t("models_failed")}</span>
          {m.load_error && <div className="model-load-error">{m.load_error}</div>}
        </>
      );
    }
    return <span className="model-present">{m.path ? t("models_present") : t("models_built_in")}</span>;
  };
  return (
    <div className="pref-row" data-testid="model-list">
      <div className="pref-title">{t("models_title")}</div>
      <table className="model-list">
        <tbody>
          {models.map((m) => (
            <tr key={m.id} data-model={m.id} data-present={String(m.present)}>
              <td>{t(`model_name_${m.id}`)}</td>
              <td>
                <code>{m.path ?? m.file}</code>
              </td>
              <td>{state(m)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {models.some((m) => !m.present) && <div className="pref-desc">{t("models_folder", { folder })}</div>}
    </div>
  );
}

function AiTab() {
  const { t } = useTranslation();
  const recrop = async () => {
    if (!(await Notices.confirm(t("sidebar_preferences.AI配置.重新裁剪人脸"), t("sidebar_preferences.AI配置.确定要重新裁剪人脸吗？")))) return;
    quiet(Notices.unwrap(api.post("/api/utils/microtask/face_crop", { all: true }), { loading: true }));
  };
  const face = () => editFaceSelection(t("sidebar_preferences.AI配置.人脸参数配置"));
  const inference = async () => {
    const stored = useConfig.getState().config.inference ?? {};
    const into = { device: stored.device ?? "auto", processing_mode: stored.processing_mode ?? "auto" };
    let changed = false;
    const ok = await Notices.confirm("", t("sidebar_preferences.AI配置.推理参数配置"), <InferenceSettings into={into} onChange={() => (changed = true)} />);
    if (!ok || !changed) return;
    try {
      await Notices.unwrap(ConfigStore.updateConfig({ inference: { device: into.device, processing_mode: into.processing_mode } }), { loading: true });
      Notices.info(t("sidebar_preferences.AI配置.配置更新需重启"));
    } catch {
      // shown by unwrap
    }
  };
  return (
    <div className="pref-tab">
      <Row title={t("sidebar_preferences.AI配置.人脸参数配置")}>
        <Button onClick={recrop}>{t("sidebar_preferences.AI配置.重新裁剪人脸")}</Button>
        <Button onClick={face}>{t("sidebar_preferences.AI配置.配置")}</Button>
      </Row>
      <Row title={t("sidebar_preferences.AI配置.推理参数配置")}>
        <Button onClick={inference}>{t("sidebar_preferences.AI配置.配置")}</Button>
      </Row>
      <ModelList />
    </div>
  );
}

export function Preferences(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const docker = useApp((s) => !!s.version.docker);
  const tabs = [
    { key: "scan", label: t("sidebar_preferences_scan_setting"), content: <ScanTab /> },
    { key: "index", label: t("sidebar_preferences_index_options"), content: <IndexTab /> },
    ...(docker ? [] : [{ key: "editor", label: t("sidebar_preferences_editor"), content: <EditorTab /> }]),
    { key: "system", label: t("sidebar_preferences_system_settings"), content: <SystemTab /> },
    { key: "data", label: t("sidebar_preferences_data_rebuild"), content: <DataTab /> },
    { key: "ai", label: t("sidebar_preferences.AI配置.tab_name"), content: <AiTab /> },
  ];
  return (
    <Dialog
      open={props.open}
      title={t("sidebar_preferences_title")}
      onClose={props.onClose}
      className="preferences"
      width="42rem"
      footer={
        <Button kind="primary" onClick={props.onClose}>
          {t("sidebar_preferences_confirm")}
        </Button>
      }
    >
      <Tabs tabs={tabs} />
    </Dialog>
  );
}
