import { useEffect, useState } from "react";
import { ImageActionStore, useImageAction, type Photo } from "../stores/imageAction";
import { Notices } from "../lib/notices";
import { Button } from "../ui/kit";
import { fileUrl } from "../lib/urls";
import { useTranslation } from "react-i18next";
import { Pager } from "../components/Pager";
import { PhotoGrid } from "../components/PhotoGrid";
import { PageHeader } from "../components/SearchBox";
import { DuplicatesStore, pageSlice, useDuplicates } from "../stores/duplicates";
import { Icon } from "../ui/icons";
import { Empty } from "./AllPhotos";
import { ModelNotice } from "../components/ModelNotice";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

/** The copies of the group chosen last in the grid: how many, and where each one is. The user
 * chooses which of them go to the trash; one at least stays. */
function Copies({ groups }: { groups: Photo[] }) {
  const { t } = useTranslation();
  const last = useImageAction((s) => s.selected[s.selected.length - 1]);
  const picked = last === undefined ? undefined : groups[last];
  // Trashing clears the grid's selection: the copies of the group stay in view.
  const [held, setHeld] = useState<Photo | undefined>(undefined);
  useEffect(() => {
    if (picked) setHeld(picked);
  }, [picked]);
  const group = picked ?? held;
  const hash = group?.file_hash;
  const copies = useDuplicates((s) => (hash ? s.copies[hash] : undefined));
  const [chosen, setChosen] = useState<number[]>([]);
  useEffect(() => {
    setChosen([]);
    if (hash) quiet(DuplicatesStore.load_copies(hash));
  }, [hash]);
  if (!group || !hash) return <aside className="duplicate-copies">{t("duplicate_page_choose")}</aside>;
  const shown = copies ?? [];
  const marked = chosen.filter((id) => shown.some((c) => c.id === id));
  const allChosen = shown.length > 0 && marked.length === shown.length;
  const toggle = (id: number) => setChosen((now) => (now.includes(id) ? now.filter((c) => c !== id) : [...now, id]));
  const trash = async () => {
    if (marked.length === 0 || allChosen) return;
    if (!(await Notices.confirm(t("images_view_disable_confirm"), t("images_view_disable_title")))) return;
    await Notices.unwrap(ImageActionStore.soft_remove_items(marked)).catch(() => undefined);
    setChosen([]);
    // The groups' reload forgets the copies asked for: the kept ones are asked for after it.
    quiet(DuplicatesStore.load().then(() => DuplicatesStore.load_copies(hash)));
  };
  return (
    <aside className="duplicate-copies" data-testid="duplicate-copies">
      <div className="duplicate-copies-head">{`${t("duplicate_page_count")}: ${copies ? shown.length : group.faces ?? 0}`}</div>
      <ul>
        {shown.map((copy) => (
          <li key={copy.id} data-testid="duplicate-copy">
            <input type="checkbox" aria-label={`${t("duplicate_page_trash_mark")}: ${copy.path}`} checked={marked.includes(copy.id)} onChange={() => toggle(copy.id)} />
            <img src={copy.thumbnail ?? fileUrl(copy.path)} alt="" loading="lazy" />
            <span className="duplicate-copy-path" title={copy.path}>
              {copy.path}
            </span>
          </li>
        ))}
      </ul>
      {allChosen && (
        <div className="duplicate-copies-note" role="alert">
          {t("duplicate_page_one_stays")}
        </div>
      )}
      <Button kind="primary" disabled={marked.length === 0 || allChosen} onClick={() => void trash()}>
        {t("duplicate_page_trash_chosen")}
      </Button>
    </aside>
  );
}

export function Duplicates() {
  const { t } = useTranslation();
  const { type, items, dirs, dir, images, filter, dir_filter } = useDuplicates();

  useEffect(() => quiet(DuplicatesStore.load()), []);

  const similarOpen = type === "similar" && dir !== null;
  const pager =
    type === "eq" ? (
      <Pager total={items.length} pageSize={filter.limit} current={filter.page} onChange={(page) => DuplicatesStore.updateFilter({ page })} />
    ) : similarOpen ? (
      <Pager total={images.length} pageSize={filter.limit} current={filter.page} onChange={(page) => DuplicatesStore.updateFilter({ page })} />
    ) : (
      <Pager total={dirs.length} pageSize={dir_filter.limit} current={dir_filter.page} onChange={(page) => DuplicatesStore.updateDirFilter({ page })} />
    );
  return (
    <div className="view">
      <PageHeader back={dir ? DuplicatesStore.unselect : undefined}>
        <Icon name="copy" />
        <span className="page-title">{dir?.name ?? t("duplicate_page_title")}</span>
        {pager}
        <span className="spacer" />
        <span className="kit-tablist" role="tablist">
          <button role="tab" aria-selected={type === "eq"} onClick={() => quiet(DuplicatesStore.load("eq"))}>
            {t("duplicate_page_hash")}
          </button>
          <button role="tab" aria-selected={type === "similar"} onClick={() => quiet(DuplicatesStore.load("similar"))}>
            {t("duplicate_page_feature")}
          </button>
        </span>
      </PageHeader>
      {type === "similar" && <ModelNotice feature="similar" />}
      {type === "eq" ? (
        <div className="duplicate-layout">
          <PhotoGrid photos={pageSlice(items, filter)} onImageUpdate={() => quiet(DuplicatesStore.load())} empty={<Empty />} />
          {items.length > 0 && <Copies groups={pageSlice(items, filter)} />}
        </div>
      ) : similarOpen ? (
        <PhotoGrid photos={pageSlice(images, filter)} onImageUpdate={() => quiet(DuplicatesStore.load().then(() => DuplicatesStore.read_dir(dir!, true)))} empty={<Empty />} />
      ) : dirs.length === 0 ? (
        <Empty />
      ) : (
        <div className="tile-grid">
          {pageSlice(dirs, dir_filter).map((group) => (
            <div key={group.id} className="tile" onClick={() => quiet(DuplicatesStore.read_dir(group))}>
              <img src={group.thumbnail} alt="" loading="lazy" />
              <div className="tile-name tile-danger">{`${t("duplicate_page_count")}: ${group.files ?? 0}`}</div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
