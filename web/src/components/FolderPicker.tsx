import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { FolderPickerStore, routeSegments, useFolderPicker } from "../stores/folderPicker";
import { Button, Dialog, ScrollArea } from "../ui/kit";
import { Icon } from "../ui/icons";

function load(path?: string) {
  FolderPickerStore.load(path).catch((error: unknown) => Notices.toast(error instanceof Error ? error.message : String(error), { type: "error" }));
}

/** The in-browser folder picker, mounted once by the home layout. */
export function FolderPicker() {
  const { t } = useTranslation();
  const open = useFolderPicker((s) => s.open);
  const route = useFolderPicker((s) => s.route);
  const trees = useFolderPicker((s) => s.trees);

  useEffect(() => {
    FolderPickerStore.start().catch((error: unknown) => Notices.toast(error instanceof Error ? error.message : String(error), { type: "error" }));
  }, []);

  const dismiss = () => {
    load();
    FolderPickerStore.close();
  };
  return (
    <Dialog
      open={open}
      title={t("component_folder_picker_title")}
      onClose={dismiss}
      width="36rem"
      footer={
        <>
          <Button onClick={dismiss}>{t("component_folder_picker_close")}</Button>
          <Button kind="primary" onClick={() => FolderPickerStore.submit()}>
            {t("component_folder_picker_confirm")}
          </Button>
        </>
      }
    >
      <div className="picker-path" data-testid="picker-path">
        <span>{t("component_folder_picker_current")}</span>
        <button className="picker-home" aria-label="home" onClick={() => load()}>
          <Icon name="home" size={14} />
        </button>
        <button className="picker-root" aria-label="root" onClick={() => load("/")}>
          /
        </button>
        {routeSegments(route).map((segment) => (
          <span key={segment.path}>
            <button className="picker-segment" onClick={() => load(segment.path)}>
              {segment.name}
            </button>
            /
          </span>
        ))}
      </div>
      <ScrollArea maxHeight="24rem" className="picker-list">
        {trees.length === 0 ? (
          <div className="picker-empty">{t("component_empty_title")}</div>
        ) : (
          <ul>
            {trees.map((node) => (
              <li key={node.path} className="picker-entry clickable" onClick={() => load(node.path)}>
                <Icon name="folder" size={14} /> {node.name}
              </li>
            ))}
          </ul>
        )}
      </ScrollArea>
    </Dialog>
  );
}
