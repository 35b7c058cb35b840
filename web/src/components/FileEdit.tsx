// The two-phase file-edit dialogs: a preview asks the server for the plan, the plan is shown as
// a before/after table, and only a shown plan can be confirmed.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ApiError } from "../lib/api";
import { t } from "../i18n";
import {
  appendPlaceholder,
  dropLastPlaceholder,
  editRoutes,
  emptyFieldTexts,
  renameFormat,
  replaceInNames,
  sortTasks,
  type EditTask,
  type Replacer,
} from "../lib/fileEdit";
import { Notices } from "../lib/notices";
import { Button, Dialog, Popover, ScrollArea, Switch } from "../ui/kit";
import { Icon } from "../ui/icons";

type Ops = "copy" | "rename" | "remove";

const PLACEHOLDERS: Array<[string, string[]]> = [
  ["folder_page_filename", ["{filename}"]],
  ["folder_page_file_stem", ["{file_stem}"]],
  ["folder_page_file_ext", ["{ext}"]],
  ["folder_page_album", ["{album}"]],
  ["folder_page_location", ["{location}"]],
  ["folder_page_person", ["{person}"]],
  ["folder_page_camera", ["{camera}"]],
  ["folder_page_tag", ["{tag}"]],
  ["folder_page_index", ["{index}"]],
  ["folder_page_date", ["{year}", "{month}", "{day}"]],
  ["folder_page_time", ["{hour}", "{minute}", "{second}"]],
];

const TEMPLATES: Array<[string, string]> = [
  ["folder_page_year_month_day_filename", "{year}/{month}/{day}/{filename}"],
  ["folder_page_year_month_filename", "{year}/{month}/{filename}"],
  ["folder_page_year_album_filename", "{year}/{album}/{filename}"],
  ["folder_page_location_filename", "{location}/{filename}"],
  ["folder_page_person_filename", "{person}/{filename}"],
  ["folder_page_camera_filename", "{camera}/{filename}"],
  ["folder_page_tag_filename", "{tag}/{filename}"],
];

const REGEX_HELP: Array<[string, string]> = [
  ["folder_page_regex_match_any_character", "."],
  ["folder_page_regex_match_start", "^"],
  ["folder_page_regex_match_any_number", "\\d"],
  ["folder_page_regex_match_any_non_number", "\\D"],
  ["folder_page_regex_match_any_letter_or_number", "\\w"],
  ["folder_page_regex_match_any_non_letter_or_number", "\\W"],
  ["folder_page_regex_match_any_space", "\\s"],
  ["folder_page_regex_match_any_non_space", "\\S"],
  ["folder_page_regex_match_exclude", "[^]"],
  ["folder_page_regex_match_at_least_once", "+"],
  ["folder_page_regex_match_at_most_once", "?"],
  ["folder_page_regex_match_at_least_zero_or_more", "*"],
  ["folder_page_regex_match_specified_number", "{n}"],
  ["folder_page_regex_match_specified_number_range", "{n,m}"],
  ["folder_page_regex_match_parentheses", "()"],
];

const REGEX_REFERENCE = "https://developer.mozilla.org/docs/Web/JavaScript/Guide/Regular_expressions";

/** Runs a shown plan; a failure lists the files the server could not change. Nothing covers the
 * page meanwhile: the dialog shows the run, and its outcome appears wherever the user is by then. */
export async function executeTasks(tasks: EditTask[], texts: { success: string; error: string }): Promise<boolean> {
  try {
    await Notices.unwrap(editRoutes.exec(tasks), { success: texts.success, alert: true, allows: ["success"] });
    return true;
  } catch (error) {
    const failed = error instanceof ApiError && error.body && typeof error.body === "object" ? ((error.body as { failed?: EditTask[] }).failed ?? []) : [];
    const message = error instanceof Error && error.message ? error.message : texts.error;
    void Notices.alert(
      message,
      texts.error,
      <div data-testid="edit-failures">
        <div>{message}</div>
        <ul className="edit-failures">
          {failed.map((task, i) => (
            <li key={i}>
              {task.from}
              {task.to && task.type !== "remove" ? ` → ${task.to}` : ""}
            </li>
          ))}
        </ul>
      </div>,
    );
    return false;
  }
}

function TemplateHelp(props: { symbols: string[]; disabled?: boolean; onPick: (token: string) => void; onBack: () => void }) {
  const { t } = useTranslation();
  return (
    <Popover trigger={<button className="kit-button" disabled={props.disabled} aria-label="template help">?</button>}>
      <div className="template-help" data-testid="template-help">
        <div>{t("folder_page_template_help")}</div>
        {[...PLACEHOLDERS, ["folder_page_symbol", props.symbols] as [string, string[]]].map(([label, tokens]) => (
          <div key={label} className="template-help-row">
            <span>{t(label)}:</span>
            {tokens.map((token) => (
              <button key={token} className="kit-button" disabled={props.disabled} onClick={() => props.onPick(token)}>
                {token}
              </button>
            ))}
          </div>
        ))}
        <button className="kit-button" aria-label="backspace" disabled={props.disabled} onClick={props.onBack}>
          ⌫
        </button>
      </div>
    </Popover>
  );
}

function EmptyFieldSelect(props: { value: string | null; onChange: (value: string) => void }) {
  const { t } = useTranslation();
  return (
    <label className="edit-option">
      {t("folder_page_field_empty_handle")}
      <select aria-label="empty fields" value={props.value ?? ""} onChange={(e) => props.onChange(e.target.value)}>
        <option value="" disabled>
          {t("folder_page_field_empty_handle_placeholder")}
        </option>
        <option value="-">{t("folder_page_field_empty_handle_keep_original")}</option>
        <option value="unknown">{t("folder_page_field_empty_handle_use_unknown")}</option>
      </select>
    </label>
  );
}

function CommonTemplates(props: { rename?: boolean; onPick: (template: string) => void }) {
  const { t } = useTranslation();
  return (
    <label className="edit-option">
      {t("folder_page_common_template")}
      <select aria-label="common template" value="" onChange={(e) => e.target.value && props.onPick(e.target.value)}>
        <option value="">{t("folder_page_common_template_placeholder")}</option>
        {TEMPLATES.map(([label, template]) => {
          const value = props.rename ? template.replace(/\//g, "-") : template;
          return (
            <option key={label} value={value}>
              {t(label)}
            </option>
          );
        })}
      </select>
    </label>
  );
}

function PlanTable(props: { tasks: EditTask[]; show: (path: string) => string; numbered?: boolean; order: Order; onSort: (by: "from" | "to") => void }) {
  const { t } = useTranslation();
  const head = (by: "from" | "to", label: string) => (
    <th className="clickable" onClick={() => props.onSort(by)}>
      {label}
      {props.order.by === by ? (props.order.asc ? " ↑" : " ↓") : ""}
    </th>
  );
  return (
    <ScrollArea maxHeight="20rem" className="plan-table">
      <table data-testid="plan-table">
        <thead>
          <tr>
            {props.numbered && <th>No.</th>}
            {head("from", t("folder_page_preview_before"))}
            {head("to", t("folder_page_preview_after"))}
          </tr>
        </thead>
        <tbody>
          {props.tasks.map((task, i) => (
            <tr key={`${task.from}-${i}`} className={task.from !== task.to && task.type !== "remove" ? "changed" : ""}>
              {props.numbered && <td>{i + 1}</td>}
              <td>{props.show(task.from)}</td>
              <td>{task.type === "remove" ? "" : props.show(task.to)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </ScrollArea>
  );
}

/** The plan's count, asked before anything runs. */
async function confirmPlan(tasks: EditTask[], label: string): Promise<boolean> {
  const changing = tasks.filter((task) => task.type !== "none");
  // Asked before anything runs: a question, never what reads like a report of work done.
  return Notices.confirm(t("folder_page_edit_confirm", { count: changing.length, total: tasks.length }), label);
}

/** Close, and Confirm, which runs only a plan shown for the current choices. */
function PlanButtons(props: { ready: boolean; tasks: EditTask[]; label: string; busy: string; onSubmit: (tasks: EditTask[]) => Promise<boolean>; close: () => void }) {
  const { t } = useTranslation();
  const [running, setRunning] = useState(false);
  // A run outlives a closed dialog; only the dialog it started from is closed when it ends.
  const session = useRef(0);
  const close = () => {
    session.current += 1;
    setRunning(false);
    props.close();
  };
  return (
    <>
      {running && (
        <span className="edit-running" data-testid="edit-running">
          <Icon name="spinner" size={13} spin /> {props.busy}
        </span>
      )}
      <Button onClick={close}>{t("folder_page_close")}</Button>
      <Button
        kind="primary"
        disabled={!props.ready || running}
        onClick={async () => {
          if (!(await confirmPlan(props.tasks, props.label))) return;
          const started = session.current;
          setRunning(true);
          const ok = await props.onSubmit(props.tasks);
          if (session.current !== started) return;
          setRunning(false);
          if (ok) close();
        }}
      >
        {t("folder_page_confirm")}
      </Button>
    </>
  );
}

type Order = { by: "from" | "to"; asc: boolean };

/** The shown plan, its order and whether it matches the current choices. */
function usePlan(initial: () => EditTask[]) {
  const [result, setResult] = useState<EditTask[]>(initial);
  const [planned, setPlanned] = useState(false);
  const [order, setOrder] = useState<Order>({ by: "from", asc: true });
  return {
    result,
    planned,
    order,
    setPlanned,
    setOrder,
    show(tasks: unknown) {
      setResult(sortTasks(Array.isArray(tasks) ? (tasks as EditTask[]) : [], order.by, order.asc, false));
      setPlanned(true);
    },
    replace(tasks: EditTask[], planned: boolean) {
      setResult(tasks);
      setPlanned(planned);
    },
    sort(by: "from" | "to") {
      const next = { by, asc: order.by === by ? !order.asc : true };
      setOrder(next);
      setResult((r) => sortTasks(r, next.by, next.asc));
    },
  };
}

export interface FolderQuery {
  from: string;
  to: string;
  format: string;
  ops: Ops;
  overwrite: boolean;
  with_children: boolean;
  default: string | null;
}

/** Copy, move or remove the photos of a folder or album into a layout given by a template. */
export function FolderOperationDialog(props: {
  open: boolean;
  title?: string;
  from?: string;
  to?: string;
  ops?: Ops;
  albumId?: number;
  tasks?: EditTask[];
  preview: (query: Record<string, unknown>) => Promise<EditTask[]>;
  onSubmit: (tasks: EditTask[]) => Promise<boolean>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  // The plan a rebuild starts from is a copy, so the dialog opens on the operation it shows.
  const fresh = (): FolderQuery => ({ from: props.from ?? "", to: props.to ?? "", format: "", ops: props.ops ?? "copy", overwrite: false, with_children: false, default: null });
  const [query, setQuery] = useState<FolderQuery>(fresh);
  const plan = usePlan(() => []);
  const { setPlanned } = plan;

  useEffect(() => {
    if (!props.open) return;
    setQuery(fresh());
    // A plan handed in was made for the query the dialog opens with.
    plan.replace(sortTasks(props.tasks ?? [], "from", true, false), (props.tasks ?? []).length > 0);
    plan.setOrder({ by: "from", asc: true });
  }, [props.open]); // eslint-disable-line react-hooks/exhaustive-deps

  const request = (q: FolderQuery) => ({ ...q, default: undefined, to: q.from, ...emptyFieldTexts(q.default, t) });
  // A folder's copy and move lay its files out by the template; without one the server would plan
  // every file into a folder of its own under a made-up name, so nothing is planned until it is given.
  const needsTemplate = (q: FolderQuery) => !props.albumId && q.ops !== "remove" && q.format.trim() === "";
  const preview = async (q: FolderQuery = query) => {
    if (needsTemplate(q)) {
      plan.replace([], false);
      return;
    }
    try {
      plan.show(await props.preview(request(q)));
    } catch {
      // A failed preview leaves the table as it was.
    }
  };
  const change = (fields: Partial<FolderQuery>) => {
    const next = { ...query, ...fields };
    setQuery(next);
    setPlanned(false);
    if (fields.with_children !== undefined) void preview(next);
  };
  const close = () => {
    setQuery(fresh());
    plan.replace([], false);
    props.onClose();
  };
  const sameRoot = (props.from ?? "") === (props.to ?? "");
  const show = (path: string) => (sameRoot && props.from && path.startsWith(`${props.from}/`) ? path.slice(props.from.length + 1) : path);
  const opsLabel = { copy: t("folder_page_copy"), rename: t("folder_page_move"), remove: t("folder_page_remove") }[query.ops];

  return (
    <Dialog
      open={props.open}
      title={props.title ?? t("folder_page_rebuild_storage")}
      onClose={close}
      width="52rem"
      footer={<PlanButtons ready={plan.planned && plan.result.length > 0} tasks={plan.result} label={opsLabel} busy={t("folder_page_operation_loading")} onSubmit={props.onSubmit} close={close} />}
    >
      <div className="edit-dialog" data-testid="folder-operation">
        <div className="edit-row">
          <span>
            {props.albumId ? t("folder_page_current_album") : t("folder_page_current_path")}: {query.from}
          </span>
          {!props.albumId && (
            <label className="edit-option">
              {t("folder_page_include_sub_folder")}
              <Switch checked={query.with_children} onChange={(v) => change({ with_children: v })} label="with children" />
            </label>
          )}
          <label className="edit-option">
            {t("folder_page_operation")}
            <select aria-label="operation" value={query.ops} disabled={props.ops !== undefined} onChange={(e) => change({ ops: e.target.value as Ops })}>
              <option value="copy">{t("folder_page_copy")}</option>
              <option value="rename">{t("folder_page_move")}</option>
              <option value="remove">{t("folder_page_remove")}</option>
            </select>
          </label>
        </div>
        <div className="edit-row">
          <EmptyFieldSelect value={query.default} onChange={(v) => change({ default: v })} />
          <label className="edit-option">
            {t("folder_page_overwrite")}
            <Switch checked={query.overwrite} onChange={(v) => change({ overwrite: v })} label="overwrite" />
          </label>
          <CommonTemplates onPick={(format) => change({ format })} />
        </div>
        <div className="edit-row">
          <label className="edit-option edit-grow">
            {t("folder_page_save_template")}
            <input
              aria-label="template"
              value={query.format}
              disabled={query.ops === "remove"}
              placeholder={t("folder_page_save_template_placeholder")}
              onChange={(e) => change({ format: e.target.value })}
            />
          </label>
          <TemplateHelp
            symbols={["/", "_", "-", "."]}
            disabled={query.ops === "remove"}
            onPick={(token) => change({ format: appendPlaceholder(query.format, token) })}
            onBack={() => change({ format: dropLastPlaceholder(query.format) })}
          />
          <Button onClick={() => void preview()}>{t("folder_page_preview")}</Button>
        </div>
        {needsTemplate(query) && (
          <div className="edit-note" role="note" data-testid="template-needed">
            {t("folder_page_template_needed")}
          </div>
        )}
        <PlanTable tasks={plan.result} show={show} order={plan.order} onSort={plan.sort} />
      </div>
    </Dialog>
  );
}

const NO_REPLACER: Replacer = { find: "", replace: "", ignore_case: false, match_all: false, is_regex: false };

/** Rename files in place, by template (planned by the server) or by search and replace (in the page). */
export function FileRenameDialog(props: {
  open: boolean;
  files: string[];
  from?: string;
  preview?: (query: Record<string, unknown>) => Promise<EditTask[]>;
  onSubmit: (tasks: EditTask[]) => Promise<boolean>;
  onClose: () => void;
}) {
  const { t } = useTranslation();
  const identity = (files: string[]) => files.map((path) => ({ type: "rename" as const, from: path, to: path, overwrite: false }));
  const [format, setFormat] = useState("");
  const [overwrite, setOverwrite] = useState(false);
  const [choice, setChoice] = useState<string | null>(null);
  const [replacer, setReplacer] = useState<Replacer>(NO_REPLACER);
  const plan = usePlan(() => identity(props.files));
  const { setPlanned } = plan;

  const reset = () => {
    setFormat("");
    setOverwrite(false);
    setChoice(null);
    setReplacer(NO_REPLACER);
    plan.replace(identity(props.files), false);
  };
  useEffect(reset, [props.files]); // eslint-disable-line react-hooks/exhaustive-deps

  const templatePreview = async () => {
    const sent = renameFormat(format);
    setFormat(sent);
    const query = { file_path_list: props.files, format: sent, overwrite, ...emptyFieldTexts(choice, t) };
    try {
      plan.show(await (props.preview ?? editRoutes.filesRename)(query));
    } catch {
      // A failed preview leaves the table as it was.
    }
  };
  const replacePreview = () => {
    plan.replace(replaceInNames(identity(props.files), replacer), true);
  };
  const changeReplacer = (fields: Partial<Replacer>) => {
    setReplacer((r) => ({ ...r, ...fields }));
    setPlanned(false);
  };
  const close = () => {
    reset();
    props.onClose();
  };
  const last = (path: string) => path.slice(path.lastIndexOf("/") + 1);

  return (
    <Dialog
      open={props.open}
      title={t("folder_page_file_rename")}
      onClose={close}
      width="52rem"
      footer={<PlanButtons ready={plan.planned} tasks={plan.result} label={t("folder_page_file_rename")} busy={t("folder_page_rename_loading")} onSubmit={props.onSubmit} close={close} />}
    >
      <div className="edit-dialog" data-testid="file-rename">
        <div className="edit-row">
          <EmptyFieldSelect value={choice} onChange={(v) => (setChoice(v), setPlanned(false))} />
          <label className="edit-option">
            {t("folder_page_overwrite")}
            <Switch checked={overwrite} onChange={(v) => (setOverwrite(v), setPlanned(false))} label="overwrite" />
          </label>
          <CommonTemplates rename onPick={(f) => (setFormat(f), setPlanned(false))} />
        </div>
        <div className="edit-row">
          <label className="edit-option edit-grow">
            {t("folder_page_file_template")}
            <input aria-label="template" value={format} onChange={(e) => (setFormat(e.target.value), setPlanned(false))} />
          </label>
          <TemplateHelp
            symbols={["_", "-", "."]}
            onPick={(token) => (setFormat((f) => appendPlaceholder(f, token)), setPlanned(false))}
            onBack={() => (setFormat((f) => dropLastPlaceholder(f)), setPlanned(false))}
          />
          <Button onClick={() => void templatePreview()}>{t("folder_page_preview")}</Button>
        </div>
        <div className="edit-separator">{t("folder_page_or")}</div>
        <div className="edit-row">
          <label className="edit-option edit-grow">
            {t("folder_page_replace_input_component_search")}
            <input aria-label="search text" placeholder={t("folder_page_replace_input_component_src")} value={replacer.find} onChange={(e) => changeReplacer({ find: e.target.value.trim() })} />
          </label>
          <label className="edit-option">
            {t("folder_page_replace_input_component_ignore_case")}
            <Switch checked={replacer.ignore_case} onChange={(v) => changeReplacer({ ignore_case: v })} label="ignore case" />
          </label>
          <select aria-label="replace mode" value={replacer.is_regex ? "regex" : "normal"} onChange={(e) => changeReplacer({ is_regex: e.target.value === "regex" })}>
            <option value="normal">{t("folder_page_replace_input_component_regular_replace")}</option>
            <option value="regex">{t("folder_page_replace_input_component_regex")}</option>
          </select>
          <RegexHelp />
        </div>
        <div className="edit-row">
          <label className="edit-option edit-grow">
            {t("folder_page_replace_input_component_replace_with")}
            <input aria-label="replace text" placeholder={t("folder_page_replace_input_component_dst")} value={replacer.replace} onChange={(e) => changeReplacer({ replace: e.target.value.trim() })} />
          </label>
          <label className="edit-option">
            {t("folder_page_replace_input_component_match_all")}
            <Switch checked={replacer.match_all} onChange={(v) => changeReplacer({ match_all: v })} label="match all" />
          </label>
          <Button onClick={replacePreview}>{t("folder_page_preview")}</Button>
        </div>
        <PlanTable tasks={plan.result} show={last} numbered order={plan.order} onSort={plan.sort} />
      </div>
    </Dialog>
  );
}

function RegexHelp() {
  const { t } = useTranslation();
  return (
    <Popover trigger={<button className="kit-button" aria-label="regex help"><Icon name="info" size={14} /></button>}>
      <div className="template-help">
        <div>{t("folder_page_replace_input_component_regex_help")}</div>
        {REGEX_HELP.map(([label, token]) => (
          <div key={label} className="template-help-row">
            <code>{token}</code> {t(label)}
          </div>
        ))}
        <a href={REGEX_REFERENCE} target="_blank" rel="noreferrer">
          {t("folder_page_replace_input_component_learn_more")}
        </a>
      </div>
    </Popover>
  );
}

export type { EditTask };
