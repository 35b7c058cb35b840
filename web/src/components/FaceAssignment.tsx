// Moving faces of a photo to another person; mounted with every photo grid.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { FaceStore, useFaces } from "../stores/faces";
import type { Photo } from "../stores/imageAction";
import { PersonStore, usePersons } from "../stores/persons";
import { Button, Dialog } from "../ui/kit";
import { EmptyAlbum } from "./CardMenu";

/** The grid's entry: load the photo's faces and the persons, then open the dialog. */
export async function openFaceAssignment(photo: Photo) {
  await Notices.unwrap(
    (async () => {
      await FaceStore.load(photo);
      FaceStore.updataAssignment({ show: true });
      await PersonStore.load();
    })(),
    { loading: true, allows: ["error"] },
  ).catch(() => undefined);
}

export function FaceAssignment() {
  const { t } = useTranslation();
  const assignment = useFaces((s) => s.assignment);
  const faces = useFaces((s) => s.faces);
  const persons = usePersons((s) => s.items);
  const open = usePersons((s) => s.item);
  const [filter, setFilter] = useState("");

  // With a person open, its faces in this photo start chosen.
  useEffect(() => {
    if (!assignment.show || !open || faces.length === 0) return;
    FaceStore.updataAssignment({ face_id: faces.filter((f) => f.person_id === open.id).map((f) => f.id) });
  }, [assignment.show, open?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const close = () => FaceStore.updataAssignment({ show: false });
  const toggle = (id: number) =>
    FaceStore.updataAssignment({ face_id: assignment.face_id.includes(id) ? assignment.face_id.filter((x) => x !== id) : [...assignment.face_id, id] });
  const confirm = async () => {
    if (assignment.person_id === null || assignment.face_id.length === 0) {
      await Notices.alert(t("person_page.请选择人脸和目标人物"));
      return;
    }
    try {
      await Notices.unwrap(FaceStore.face_transfer(assignment.face_id, assignment.person_id, "move"), { loading: true });
    } catch {
      return;
    }
    close();
    await PersonStore.reload().catch(() => undefined);
  };
  const shown = persons.filter((p) => filter === "" || (p.name ?? "").includes(filter));
  return (
    <Dialog
      open={assignment.show}
      title={t("person_page_select_target")}
      onClose={close}
      width="48rem"
      footer={
        <>
          <Button onClick={close}>{t("person_page_cancel")}</Button>
          <Button kind="primary" onClick={() => void confirm()}>
            {t("person_page_confirm")}
          </Button>
        </>
      }
    >
      <div data-testid="face-assignment">
        <input aria-label="person filter" placeholder={t("person_page_filter")} value={filter} onChange={(e) => setFilter(e.target.value.trim())} />
        <div className="assignment-columns">
          <div>
            <div className="assignment-head">{t("person_page.选择人脸")}</div>
            <div className="face-tiles">
              {faces.map((face) => (
                <img
                  key={face.id}
                  data-face={face.id}
                  className={`clickable face-tile ${assignment.face_id.includes(face.id) ? "chosen" : ""}`}
                  src={face.thumbnail_url}
                  width={64}
                  height={64}
                  alt=""
                  onClick={() => toggle(face.id)}
                />
              ))}
            </div>
          </div>
          <div>
            <div className="assignment-head">{t("person_page.选择目标相册")}</div>
            <div className="merge-targets">
              {shown.map((p) => (
                <button
                  key={p.id}
                  data-person={p.id}
                  className={`merge-target ${assignment.person_id === p.id ? "chosen" : ""}`}
                  onClick={() => FaceStore.updataAssignment({ person_id: p.id })}
                >
                  {p.face_url ? <img src={p.face_url} alt="" width={64} height={64} /> : <EmptyAlbum size={64} />}
                  <span>{p.name || "???"}</span>
                </button>
              ))}
            </div>
          </div>
        </div>
      </div>
    </Dialog>
  );
}
