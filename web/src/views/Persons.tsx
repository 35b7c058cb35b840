import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../lib/api";
import { facesOfChosenImage } from "../lib/bridge";
import { Notices } from "../lib/notices";
import { Card, cardEntries, EmptyAlbum, exportEntries } from "../components/CardMenu";
import { Pager } from "../components/Pager";
import { PhotoGrid } from "../components/PhotoGrid";
import { FolderBadge, PageHeader } from "../components/SearchBox";
import { viewerContext } from "../components/Viewer";
import { AppStore } from "../stores/app";
import { FaceStore, useFaces } from "../stores/faces";
import { pageSlice } from "../stores/albums";
import { PersonStore, usePersons, type Person } from "../stores/persons";
import { Button, Dialog, DropdownMenu, Switch } from "../ui/kit";
import { Icon } from "../ui/icons";
import { Empty } from "./AllPhotos";
import { editFaceSelection } from "../app/Preferences";
import { FaceDetectorNote, ModelNotice } from "../components/ModelNotice";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
const FACE_TASKS = ["common_event_face_crop", "common_event_group_face"];

function useRefreshTexts() {
  const { t } = useTranslation();
  return { success: t("person_page_refresh_success"), error: t("person_page_refresh_error"), loading: t("person_page_refresh_loading") };
}

function NameField(props: { person: Person; out: { name: string }; onEnter: () => void }) {
  const [name, setName] = useState(props.person.name ?? "");
  props.out.name = name;
  return (
    <div className="rename-fields">
      {props.person.face_url ? <img src={props.person.face_url} alt="" style={{ width: "18rem", height: "18rem", objectFit: "cover" }} /> : <EmptyAlbum size={288} />}
      <input aria-label="person name" autoFocus value={name} onChange={(e) => setName(e.target.value.trim())} onKeyDown={(e) => e.key === "Enter" && props.onEnter()} />
    </div>
  );
}

const pressOk = () => document.querySelector<HTMLButtonElement>(".notice-buttons .kit-primary")?.click();

async function renamePerson(t: (k: string) => string, person: Person) {
  const out = { name: person.name ?? "" };
  const ok = await Notices.confirm(t("person_page_rename"), t("person_page_rename"), <NameField person={person} out={out} onEnter={pressOk} />);
  if (!ok || out.name === "") return;
  await Notices.unwrap(PersonStore.update({ ...person, name: out.name }), { loading: true, duration: 1.5 }).catch(() => undefined);
}

function MergeDialog() {
  const { t } = useTranslation();
  const temp = usePersons((s) => s.temp);
  const items = usePersons((s) => s.items);
  const [filter, setFilter] = useState("");
  const [target, setTarget] = useState<number | null>(null);
  useEffect(() => setTarget(null), [temp.item]);
  const source = temp.item;
  const close = () => PersonStore.cancelMove();
  return (
    <Dialog
      open={source !== null}
      title={t("person_page_select_target")}
      onClose={close}
      footer={
        <>
          <Button onClick={close}>{t("person_page_cancel")}</Button>
          <Button
            kind="primary"
            onClick={async () => {
              close();
              if (source && target !== null) await Notices.unwrap(PersonStore.move(source.id, target, temp.type)).catch(() => undefined);
            }}
          >
            {t("person_page_confirm")}
          </Button>
        </>
      }
    >
      <input aria-label="person filter" placeholder={t("person_page_filter")} value={filter} onChange={(e) => setFilter(e.target.value.trim())} />
      <div className="merge-targets" data-testid="merge-targets">
        {items
          .filter((p) => p.id !== source?.id && (filter === "" || (p.name ?? "").includes(filter)))
          .map((p) => (
            <button key={p.id} data-person={p.id} className={`merge-target ${target === p.id ? "chosen" : ""}`} onClick={() => setTarget(p.id)}>
              {p.face_url ? <img src={p.face_url} alt="" width={128} height={128} /> : <EmptyAlbum size={128} />}
              <span>{p.name || "???"}</span>
            </button>
          ))}
      </div>
    </Dialog>
  );
}

/** Choose the face to take out of the open person. */
function RemoveFaceDialog() {
  const { t } = useTranslation();
  const separator = usePersons((s) => s.face_separator);
  const faces = useFaces((s) => s.faces);
  const close = () => PersonStore.update_face_separator({ enable: false, face_id: null });
  return (
    <Dialog
      open={separator.enable}
      title={t("请选择需要移除的人脸")}
      onClose={close}
      footer={
        <>
          <Button onClick={close}>{t("person_page_cancel")}</Button>
          <Button
            kind="primary"
            onClick={async () => {
              const person = PersonStore.get().item;
              if (separator.face_id === null || !person) {
                await Notices.alert(t("person_page.请选择一个目标人员"));
                return;
              }
              await Notices.unwrap(PersonStore.face_detached([separator.face_id], person.id)).catch(() => undefined);
              close();
            }}
          >
            {t("person_page_confirm")}
          </Button>
        </>
      }
    >
      <div className="face-tiles">
        {faces.map((face) => (
          <img
            key={face.id}
            data-face={face.id}
            className={`clickable face-tile ${separator.face_id === face.id ? "chosen" : ""}`}
            src={face.thumbnail_url}
            width={64}
            height={64}
            alt=""
            onClick={() => PersonStore.update_face_separator({ face_id: face.id })}
          />
        ))}
      </div>
    </Dialog>
  );
}

interface FoundFace {
  base64?: string;
  features?: number[];
}

function AddPersonDialog(props: { open: boolean; onClose: () => void }) {
  const { t } = useTranslation();
  const [faces, setFaces] = useState<FoundFace[]>([]);
  const [name, setName] = useState("");
  const pick = async () => {
    try {
      const found = await facesOfChosenImage<FoundFace[]>(t("person_page_image"));
      setFaces(Array.isArray(found) ? found : []);
    } catch (error) {
      Notices.toast(error instanceof Error ? error.message : String(error), { type: "error" });
    }
  };
  const confirm = async () => {
    props.onClose();
    if (name === "") {
      Notices.toast(t("person_page.请输入名称"), { type: "warning" });
      return;
    }
    await Notices.unwrap(PersonStore.create(name, faces[0] ?? null)).catch(() => undefined);
    setFaces([]);
    setName("");
  };
  return (
    <Dialog
      open={props.open}
      title={t("person_page_add_title")}
      onClose={props.onClose}
      footer={
        <>
          <Button onClick={props.onClose}>{t("person_page_cancel")}</Button>
          <Button kind="primary" onClick={() => void confirm()}>
            {t("person_page_confirm")}
          </Button>
        </>
      }
    >
      {props.open && <ModelNotice feature="face_search" />}
      <div className="form-fields">
        {faces[0]?.base64 ? <img src={`data:image/webp;base64,${faces[0].base64}`} alt="" width={128} height={128} /> : <EmptyAlbum size={128} />}
        <span>{t("person_page_select_image")}</span>
        <Button onClick={() => void pick()}>{t("person_page_select_image_button")}</Button>
        <input aria-label="new person name" placeholder={t("person_page_input_name")} value={name} onChange={(e) => setName(e.target.value.trim())} />
      </div>
    </Dialog>
  );
}

function ToolsMenu() {
  const { t } = useTranslation();
  const texts = useRefreshTexts();
  return (
    <DropdownMenu
      trigger={
        <button className="icon-button" aria-label="tools">
          <Icon name="menu" />
        </button>
      }
      items={[
        {
          label: t("person_page.重新裁剪"),
          onSelect: async () => {
            if (!(await Notices.confirm(t("person_page.重新裁剪人脸"), t("person_page.确定要重新裁剪人脸吗")))) return;
            await Notices.unwrap(api.post("/api/utils/microtask/face_crop", { all: true }), { loading: true }).catch(() => undefined);
          },
        },
        {
          label: t("person_page.重建分组"),
          onSelect: async () => {
            const ok = await Notices.confirm(t("sidebar_preferences_face_rebuild")).catch(() => false);
            if (!ok) return;
            await Notices.unwrap(api.get("/api/images/cluster/face", { params: { reset: true } })).catch(() => undefined);
            quiet(PersonStore.load());
          },
        },
        { label: t("person_page.刷新数据"), onSelect: () => void Notices.unwrap(PersonStore.renew(), texts).catch(() => undefined) },
        { label: t("person_page.配置人脸选区"), onSelect: () => void editFaceSelection(t("person_page.配置人脸选区")).catch(() => undefined) },
      ]}
    />
  );
}

export function Persons() {
  const { t } = useTranslation();
  const texts = useRefreshTexts();
  const items = usePersons((s) => s.items);
  const item = usePersons((s) => s.item);
  const images = usePersons((s) => s.images);
  const selected = usePersons((s) => s.selectedPersons);
  const personFilter = usePersons((s) => s.person_filter);
  const imagesFilter = usePersons((s) => s.images_filter);
  const noMatched = usePersons((s) => s.no_matched);
  const [adding, setAdding] = useState(false);
  const [search, setSearch] = useState("");
  const lastClick = useRef<{ id: number; at: number } | null>(null);

  useEffect(() => {
    quiet(PersonStore.load());
    const finished = (event: Event) => {
      if ((event as CustomEvent<{ status?: number }>).detail?.status === 2) quiet(PersonStore.load());
    };
    FACE_TASKS.forEach((name) => window.addEventListener(name, finished));
    viewerContext.openPersonId = () => PersonStore.get().item?.id ?? null;
    return () => {
      FACE_TASKS.forEach((name) => window.removeEventListener(name, finished));
      viewerContext.openPersonId = () => null;
      PersonStore.reset();
      FaceStore.preselect([]);
    };
  }, []);

  const shownImages = useMemo(() => pageSlice(imagesFilter.name ? images.filter((p) => p.name.includes(imagesFilter.name!)) : images, imagesFilter), [images, imagesFilter]);
  const cards = pageSlice(items, personFilter);
  const openFace = noMatched.enable && noMatched.face !== null;

  const applySearch = (text: string) => {
    const name = text.trim();
    if (item) PersonStore.filter_images(name ? { name } : {});
    else quiet(PersonStore.load({ name: name || undefined }));
  };

  const menuOf = (person: Person) =>
    cardEntries(t, {
      rename: { onSelect: () => void renamePerson(t, person) },
      copyAsAlbum: async () => {
        if (!(await Notices.confirm(t("album_page_copy_as_album")))) return;
        await Notices.unwrap(PersonStore.to_album(person), { loading: true }).catch(() => undefined);
      },
      exports: exportEntries(t, person.name ?? "", () => PersonStore.read_dir_images(person)),
      trailing: [{ label: t("person_page_merge"), onSelect: () => PersonStore.prepMove(person, "move") }],
      onDelete: async () => {
        const chosen = PersonStore.get().selectedPersons;
        await Notices.unwrap(chosen.includes(person.id) ? PersonStore.batch_remove(chosen) : PersonStore.delete(person.id)).catch(() => undefined);
        PersonStore.clearPersonSelection();
      },
    });

  const clickCard = (event: React.MouseEvent, person: Person) => {
    event.stopPropagation();
    const now = Date.now();
    const previous = lastClick.current;
    lastClick.current = { id: person.id, at: now };
    if (event.detail >= 2 || (previous && previous.id === person.id && now - previous.at < 400)) {
      lastClick.current = null;
      quiet(PersonStore.read_dir(person));
      quiet(FaceStore.preselect_person(person.id));
      return;
    }
    PersonStore.selectPerson(person.id, { shift: event.shiftKey, ctrl: event.ctrlKey || event.metaKey });
  };

  const preview = async (person: Person) => {
    let url = person.face_url;
    try {
      url = await Notices.unwrap(PersonStore.person_preview(person.id), { loading: true, allows: [] });
    } catch {
      // The card's own cover stands in.
    }
    await Notices.alert("", t("person_page.封面人物预览"), <img src={url} alt="" style={{ minWidth: "16rem", maxWidth: "24rem", maxHeight: "24rem" }} />);
  };

  const reopen = (query?: Record<string, string>) => item && quiet(PersonStore.read_dir(item, true, query));
  const back = openFace ? () => PersonStore.uncategorized_face_unselect() : item ? () => PersonStore.unselect_dir() : undefined;
  const grid = (
    <PhotoGrid
      photos={shownImages}
      empty={<Empty />}
      onImageUpdate={() => {
        quiet(PersonStore.load());
        reopen();
      }}
      folderMenu={(photo) => [
        {
          label: t("person_page_same_folder"),
          onSelect: () => {
            reopen({ path: photo.folder });
            AppStore.updateCurrent(photo.folder, photo.path);
          },
        },
      ]}
      additionalMenu={(photo) => [
        {
          label: t("从当前人脸相册中移除"),
          onSelect: async () => {
            await FaceStore.load(photo).catch(() => undefined);
            PersonStore.update_face_separator({ enable: true });
          },
        },
      ]}
    />
  );

  let body;
  if (openFace) body = grid;
  else if (noMatched.enable)
    body =
      noMatched.faces.length === 0 ? (
        <Empty />
      ) : (
        <div className="album-cards person-cards" data-testid="unmatched-faces">
          {noMatched.faces.map((face) => (
            <img key={face.id} data-face={face.id} className="clickable face-tile" src={face.thumbnail_url} width={128} height={128} alt="" onClick={() => quiet(PersonStore.uncategorized_face_images(face))} />
          ))}
        </div>
      );
  else if (item) body = grid;
  else
    body =
      cards.length === 0 ? (
        <Empty />
      ) : (
        <div className="album-cards person-cards" data-testid="person-cards" onClick={() => PersonStore.clearPersonSelection()}>
          {cards.map((person) => (
            <Card
              key={person.id}
              id={person.id}
              round
              picture={person.face_url}
              label={person.name || t("person_page_unnamed")}
              count={person.images ?? 0}
              selected={selected.includes(person.id)}
              tooltip={t("person_page.双击打开")}
              entries={menuOf(person)}
              onClick={(e) => clickCard(e, person)}
              extra={
                <span className="album-card-stats">
                  <span>{Math.min(person.images ?? 1, 999)}</span>
                  <span>{person.faces ?? 0}</span>
                  <button
                    className="link-button"
                    onClick={(e) => {
                      e.stopPropagation();
                      void preview(person);
                    }}
                  >
                    {t("person_page.预览")}
                  </button>
                </span>
              }
            />
          ))}
        </div>
      );

  return (
    <div className="view" data-testid="persons-page">
      <PageHeader back={back}>
        {item?.face_url ? <img src={item.face_url} alt="" width={24} height={24} className="face-tile" /> : <Icon name="person" />}
        <span className="page-title" data-testid="page-title">
          {item ? item.name || t("person_page_unnamed") : t("person_page_title")}
        </span>
        {!item && (
          <button
            className="icon-button"
            aria-label="refresh"
            onClick={async () => {
              if (!(await Notices.confirm(t("person_page_refresh_confirm"), t("person_page_refresh")))) return;
              await Notices.unwrap(PersonStore.renew(), texts).catch(() => undefined);
            }}
          >
            <Icon name="refresh" />
          </button>
        )}
        {!item && !noMatched.enable && (
          <Pager total={items.length} pageSize={personFilter.limit ?? 0} current={personFilter.page ?? 0} onChange={(page) => PersonStore.filter_person({ page })} />
        )}
        {(item || openFace) && (
          <Pager total={images.length} pageSize={imagesFilter.limit ?? 0} current={imagesFilter.page ?? 0} onChange={(page) => PersonStore.filter_images({ page })} />
        )}
        {noMatched.enable && !openFace && (
          <Pager
            total={noMatched.count}
            pageSize={Number(noMatched.faces_filter.limit ?? 0)}
            current={Number(noMatched.faces_filter.page ?? 0)}
            onChange={(page) => quiet(PersonStore.uncategorized_faces({ page }))}
          />
        )}
        <label className="edit-option">
          {t("person_page_no_face_matched")}
          <Switch checked={noMatched.enable} onChange={(on) => quiet(PersonStore.onMatchedChange(on, true))} label="unmatched" />
        </label>
        <span className="spacer" />
        <FolderBadge
          onClear={() => {
            reopen();
            AppStore.resetState();
          }}
        />
        {!noMatched.enable && (
          <input
            aria-label="person search"
            className="search-input"
            value={search}
            placeholder={t("person_page_filter")}
            onChange={(e) => {
              setSearch(e.target.value);
              if (e.target.value === "") applySearch("");
            }}
            onKeyDown={(e) => e.key === "Enter" && applySearch(search)}
          />
        )}
        {!item && !noMatched.enable && (
          <Button kind="primary" onClick={() => setAdding(true)}>
            {t("person_page_add")}
          </Button>
        )}
        {!item && !noMatched.enable && <ToolsMenu />}
      </PageHeader>
      {!item && <ModelNotice feature="faces" />}
      {!item && <FaceDetectorNote />}
      {body}
      <MergeDialog />
      <RemoveFaceDialog />
      <AddPersonDialog open={adding} onClose={() => setAdding(false)} />
    </div>
  );
}
