import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import type { DirNode } from "../stores/folders";
import { ToolsStore, useTools } from "../stores/tools";
import { Button, Dialog, ScrollArea, Switch } from "../ui/kit";
import { Icon } from "../ui/icons";

function Node(props: { node: DirNode; chosen: string; onChoose: (n: DirNode) => void }) {
  const [expanded, setExpanded] = useState(false);
  const { node } = props;
  const children = node.children ?? [];
  return (
    <div className="tree-node">
      <div className={`tree-row ${props.chosen === node.path ? "active" : ""}`}>
        <span className={`tree-marker ${children.length ? "" : "hidden"} ${expanded ? "open" : ""}`} onClick={() => setExpanded(!expanded)}>
          <Icon name="chevron" size={12} />
        </span>
        <Icon name="folder" size={14} />
        <span className="tree-name" onClick={() => props.onChoose(node)}>
          {node.name || node.label}
        </span>
        {props.chosen === node.path && <Icon name="check" size={12} />}
      </div>
      {expanded && children.length > 0 && (
        <div className="tree-children">
          {children.map((c) => (
            <Node key={c.path} node={c} chosen={props.chosen} onChoose={props.onChoose} />
          ))}
        </div>
      )}
    </div>
  );
}

/** The library's folder trees to choose one folder from. With `withSubfolders` a switch says
 * whether sub-folders count, and the trees are read (with files filtered) when it mounts. */
export function LibraryFolderPicker(props: { open: boolean; onClose: () => void; onConfirm: (node: DirNode, recursive: boolean) => void; withSubfolders?: boolean }) {
  const { t } = useTranslation();
  const picker = useTools((s) => s.folderPicker);
  const [recursive, setRecursive] = useState(false);
  useEffect(() => {
    if (props.withSubfolders) void ToolsStore.loadFolderDirTree(true, false).catch(() => undefined);
  }, [props.withSubfolders]);
  const forget = () => ToolsStore.updateFolderPicker({ path: "", node: null });
  const close = () => {
    forget();
    props.onClose();
  };
  // Confirming hands the choice over instead of closing: the caller decides what follows.
  const confirm = () => {
    const node = picker.node;
    forget();
    if (node) props.onConfirm(node, recursive);
  };
  return (
    <Dialog
      open={props.open}
      title={t("component_folder_picker_title")}
      onClose={close}
      footer={
        <>
          {props.withSubfolders && (
            <label className="inline">
              <Switch label="include subfolders" checked={recursive} onChange={setRecursive} />
              {t("component_folder_picker_include_subfolder")}
            </label>
          )}
          <Button onClick={close}>{t("component_folder_picker_close")}</Button>
          <Button kind="primary" disabled={!picker.node} onClick={confirm}>
            {t("component_folder_picker_confirm")}
          </Button>
        </>
      }
    >
      <ScrollArea maxHeight="50vh">
        {picker.trees.map((node) => (
          <Node key={node.path} node={node} chosen={picker.path} onChoose={(n) => ToolsStore.updateFolderPicker({ path: n.path, node: n })} />
        ))}
      </ScrollArea>
    </Dialog>
  );
}
