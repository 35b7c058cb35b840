import { useState, type ReactNode } from "react";
import { useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { queryString, type Params } from "../lib/api";
import { facesOfChosenImage, featuresOfChosenImage } from "../lib/bridge";
import { Notices } from "../lib/notices";
import { SearchStore } from "../stores/search";
import { useApp, AppStore } from "../stores/app";
import { Button, Dialog } from "../ui/kit";
import { Icon } from "../ui/icons";
import { LibraryFolderPicker } from "./LibraryFolderPicker";
import { ModelNotice } from "./ModelNotice";

export type SearchMode = "name" | "content" | "quality" | "1" | "2" | "3" | "4" | "5";

interface FoundFace {
  face?: string;
  base64?: string;
  features?: number[];
  embedding?: number[];
}

export interface SearchBoxProps {
  placeholder?: string;
  value?: string;
  checked?: boolean;
  disabled?: boolean;
  hidden?: boolean;
  withToggle?: boolean;
  stars?: boolean;
  onChange?: (text: string) => void;
  onEnter?: (text: string, contentMode: boolean) => void;
  onClear?: () => void;
  onToggleChange?: () => void;
  onStarChange?: (stars: number) => void;
  onSwitchChange?: (mode: SearchMode) => void;
  imageParams?: Params;
  onImageSearch?: (features: number[], path: string) => void;
  faceParams?: Params;
  onFaceSearch?: (features: number[], faceImage: string) => void;
  onFolderSearch?: (path: string, recursive: boolean) => void;
  children?: ReactNode;
}

function faceImage(face: FoundFace): string {
  const data = face.base64 ?? face.face ?? "";
  return data.startsWith("data:") ? data : `data:image/png;base64,${data}`;
}

export function SearchBox(props: SearchBoxProps) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [own, setOwn] = useState("");
  const [mode, setMode] = useState<SearchMode>(props.checked ? "content" : "name");
  const [imageOpen, setImageOpen] = useState(false);
  const [faceOpen, setFaceOpen] = useState(false);
  const [folderOpen, setFolderOpen] = useState(false);
  const [faces, setFaces] = useState<FoundFace[]>([]);
  const [chosen, setChosen] = useState(0);
  const value = props.value ?? own;
  if (props.hidden) return null;
  const contentMode = mode === "content";

  const choose = (next: SearchMode) => {
    props.onSwitchChange?.(next);
    const star = /^[1-5]$/.test(next);
    if (star) props.onStarChange?.(Number(next));
    else if (/^[1-5]$/.test(mode)) props.onToggleChange?.();
    setMode(next);
  };
  const searchImage = async () => {
    try {
      const { data, path } = await featuresOfChosenImage(t("all_page_image_search"));
      setImageOpen(false);
      if (props.onImageSearch) return props.onImageSearch(data, path);
      const key = String(Date.now());
      SearchStore.updateSearchFeature(key, { feature: data, file_base64: path, path: key });
      await SearchStore.loadFeatrues(data, 0.6, props.imageParams ?? {}).catch(() => undefined);
      navigate(`/home/search/featrue${queryString(props.imageParams)}`);
    } catch (error) {
      Notices.toast(error instanceof Error ? error.message : String(error), { type: "error" });
    }
  };
  const pickFaces = async () => {
    try {
      const found = await facesOfChosenImage<FoundFace[]>(t("all_page_face_search"));
      setFaces(Array.isArray(found) ? found : []);
      setChosen(0);
    } catch (error) {
      Notices.toast(error instanceof Error ? error.message : String(error), { type: "error" });
    }
  };
  const searchFace = () => {
    const face = faces[chosen];
    if (!face) return;
    const features = face.features ?? face.embedding ?? [];
    setFaceOpen(false);
    if (props.onFaceSearch) return props.onFaceSearch(features, faceImage(face));
    const key = String(Date.now());
    SearchStore.updateSearchFace(key, { face: features, face_base64: faceImage(face), path: key });
    navigate(`/home/search/face/${key}${queryString({ ...(props.faceParams ?? {}), id: key })}`);
  };

  return (
    <div className="search-box">
      <div className="search-field">
        <Icon name="search" size={14} />
        <input
          aria-label="search"
          placeholder={props.placeholder ?? t("component_search_input_placeholder")}
          value={value}
          disabled={props.disabled}
          onChange={(e) => {
            setOwn(e.target.value);
            props.onChange?.(e.target.value);
            if (e.target.value === "") props.onClear?.();
          }}
          onKeyDown={(e) => {
            if (e.key !== "Enter") return;
            const text = value.trim();
            props.onEnter?.(text, contentMode);
            if (text === "") props.onClear?.();
          }}
        />
      </div>
      {props.withToggle && (
        <select aria-label="search mode" className="search-mode" value={mode} disabled={props.disabled} onChange={(e) => choose(e.target.value as SearchMode)}>
          <option value="name" title="File name, file type, image description, image keywords, location, camera, OCR">
            {t("component_search_input_name")}
          </option>
          <option value="content">{t("component_search_input_content")}</option>
          <option value="quality">{t("component_search_input_blur")}</option>
          {props.stars &&
            [1, 2, 3, 4, 5].map((n) => (
              <option key={n} value={String(n)} title={t(`component_search_input_star_${n}_title`)}>
                {t(`component_search_input_star_${n}`)}
              </option>
            ))}
        </select>
      )}
      {(props.imageParams || props.onImageSearch) && (
        <button className="icon-button" aria-label={t("all_page_image_search")} disabled={props.disabled} onClick={() => setImageOpen(true)}>
          <Icon name="image" />
        </button>
      )}
      {(props.faceParams || props.onFaceSearch) && (
        <button className="icon-button" aria-label={t("all_page_face_search")} disabled={props.disabled} onClick={() => setFaceOpen(true)}>
          <Icon name="face" />
        </button>
      )}
      {props.onFolderSearch && (
        <button className="icon-button" aria-label={t("component_folder_picker_title")} disabled={props.disabled} onClick={() => setFolderOpen(true)}>
          <Icon name="folder" />
        </button>
      )}
      {props.children}
      {props.onFolderSearch && (
        <LibraryFolderPicker
          withSubfolders
          open={folderOpen}
          onClose={() => setFolderOpen(false)}
          onConfirm={(node, recursive) => {
            setFolderOpen(false);
            props.onFolderSearch?.(node.path, recursive);
          }}
        />
      )}
      <Dialog open={imageOpen} title={t("all_page_image_search")} onClose={() => setImageOpen(false)} footer={<Button onClick={() => setImageOpen(false)}>{t("all_page_image_search_cancel")}</Button>}>
        {imageOpen && <ModelNotice feature="image_search" />}
        <div className="drop-area clickable" onClick={() => void searchImage()}>
          <Icon name="image" size={32} />
          <div>{t("all_page_image_search_tip")}</div>
        </div>
      </Dialog>
      <Dialog
        open={faceOpen}
        title={t("all_page_face_search")}
        onClose={() => setFaceOpen(false)}
        footer={
          <>
            <Button onClick={() => void pickFaces()}>{t("all_page_face_search_select")}</Button>
            <Button onClick={() => setFaceOpen(false)}>{t("all_page_face_search_cancel")}</Button>
            <Button kind="primary" disabled={!faces[chosen]} onClick={searchFace}>
              {t("all_page_face_search_search")}
            </Button>
          </>
        }
      >
        {faceOpen && <ModelNotice feature="face_search" />}
        <div className="face-choices">
          {faces.length === 0 && <div className="muted">{t("all_page_face_search_tip")}</div>}
          {faces.map((face, i) => (
            <img key={i} src={faceImage(face)} width={64} height={64} alt="" className={`clickable ${i === chosen ? "chosen" : ""}`} onClick={() => setChosen(i)} />
          ))}
          {faces.length > 0 && (
            <button className="icon-button" aria-label="clear" onClick={() => setFaces([])}>
              <Icon name="close" />
            </button>
          )}
        </div>
      </Dialog>
    </div>
  );
}

/** The current folder, with a cross that clears it; nothing without one. */
export function FolderBadge(props: { onClear: () => void }) {
  const folder = useApp((s) => s.current.folder);
  if (!folder) return null;
  return (
    <span className="folder-badge" title={folder} data-testid="folder-badge">
      <span className="folder-badge-path">{folder}</span>
      <button className="icon-button" aria-label="clear folder" onClick={props.onClear}>
        <Icon name="close" size={12} />
      </button>
    </span>
  );
}

export function PageHeader(props: { back?: () => void; children: ReactNode }) {
  const { t } = useTranslation();
  return (
    <header className="page-header">
      {props.back && (
        <button className="kit-button page-back" onClick={props.back}>
          <Icon name="left" size={14} /> {t("btn_back")}
        </button>
      )}
      {props.children}
    </header>
  );
}

export { AppStore };
