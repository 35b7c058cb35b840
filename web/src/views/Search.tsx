import { useEffect, useMemo, useState, type ReactNode } from "react";
import { useNavigate, useParams, useSearchParams } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { featuresOfPath } from "../lib/bridge";
import { Notices } from "../lib/notices";
import { thumbnailUrl } from "../lib/urls";
import { PhotoGrid } from "../components/PhotoGrid";
import { Pager, pageSize } from "../components/Pager";
import { FolderBadge, PageHeader, SearchBox } from "../components/SearchBox";
import type { ContextEntry } from "../components/ContextMenu";
import { AppStore } from "../stores/app";
import { FaceStore } from "../stores/faces";
import { ImageActionStore, useImageAction, type Photo } from "../stores/imageAction";
import { SearchStore, useSearch } from "../stores/search";
import { Slider } from "../ui/kit";
import { Icon } from "../ui/icons";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
const folderQuery = () => ({ path: AppStore.get().current.folder });

/** The results whose name holds the page's name filter. */
function useShown(): Photo[] {
  const images = useSearch((s) => s.images);
  const name = useSearch((s) => s.filter.name);
  return useMemo(() => (name ? images.filter((p) => p.name.includes(name)) : images), [images, name]);
}

function Layout(props: { title: ReactNode; back: () => void; count: number; badge?: () => void; controls?: ReactNode; children: ReactNode }) {
  const name = useSearch((s) => s.filter.name);
  return (
    <div className="view">
      <PageHeader back={props.back}>
        <span className="page-title" data-testid="search-title">
          {props.title} ({props.count})
        </span>
        {props.controls}
        <span className="spacer" />
        {props.badge && <FolderBadge onClear={props.badge} />}
        <SearchBox value={name} onChange={(text) => SearchStore.updateFilter({ name: text })} />
      </PageHeader>
      {props.children}
    </div>
  );
}

/** The grid entry that narrows the page's search to a photo's folder. */
function sameFolder(label: string, rerun: () => void): (photo: Photo) => ContextEntry[] {
  return (photo) => [
    {
      label,
      onSelect: () => {
        AppStore.updateCurrent(photo.folder, photo.path);
        rerun();
      },
    },
  ];
}

function clearBadge(rerun: () => void) {
  return () => {
    AppStore.resetState();
    rerun();
  };
}

/** A 0-1 slider that runs `onRelease` when let go. */
function Threshold(props: { label?: string; value: number; onChange: (v: number) => void; onRelease: () => void }) {
  return (
    <label className="threshold">
      {props.label}
      <span onMouseUp={props.onRelease} onKeyUp={props.onRelease}>
        <Slider value={props.value} min={0} max={1} step={0.01} onChange={props.onChange} />
      </span>
      {props.value.toFixed(2)}
    </label>
  );
}

function unpreselect() {
  if (FaceStore.get().selected.person_id === null) FaceStore.preselect([]);
}

export function PersonResults() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { id } = useParams();
  const [params] = useSearchParams();
  const faceUrl = params.get("face_url");
  const shown = useShown();
  const person = Number(id);
  const run = () => {
    if (!Number.isFinite(person) || person === 0) return;
    quiet(SearchStore.loadByPerson(person, faceUrl, folderQuery()));
  };
  useEffect(() => {
    run();
    if (Number.isFinite(person) && person !== 0) quiet(FaceStore.preselect_person(person));
    return () => {
      SearchStore.reset();
      unpreselect();
    };
  }, [id]); // eslint-disable-line react-hooks/exhaustive-deps
  const title = (
    <>
      {faceUrl ? <img className="round" src={faceUrl} width={24} height={24} alt="" /> : <Icon name="person" />} {t("search_page_person_search_results")}
    </>
  );
  return (
    <Layout title={title} back={() => navigate(-1)} count={shown.length} badge={clearBadge(run)}>
      <PhotoGrid photos={shown} onImageUpdate={run} folderMenu={sameFolder(t("search_page_same_folder"), run)} />
    </Layout>
  );
}

export function SimilarResults() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { hash = "" } = useParams();
  const shown = useShown();
  const run = () => quiet(SearchStore.loadBySimilarity(hash, folderQuery()));
  useEffect(run, [hash]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <Layout title={t("search_page_feature_similar_images")} back={() => navigate(-1)} count={shown.length} badge={clearBadge(run)}>
      <PhotoGrid photos={shown} onImageUpdate={run} folderMenu={sameFolder(t("search_page_same_folder"), run)} />
    </Layout>
  );
}

export function FeatureResults() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const path = params.get("path");
  const shown = useShown();
  const entry = useSearch(() => SearchStore.currentFeature());
  const [features, setFeatures] = useState<number[] | null>(null);
  const [threshold, setThreshold] = useState(0.6);
  const known = path ? features : entry?.feature ?? null;
  const run = (value = threshold) => known && known.length > 0 && quiet(SearchStore.loadFeatrues(known, value, folderQuery()));
  useEffect(() => {
    if (!path) return;
    featuresOfPath(path)
      .then((vector) => {
        if (vector.length === 0) return;
        setFeatures(vector);
        quiet(SearchStore.loadFeatrues(vector, 0.6, folderQuery()));
      })
      .catch(() => undefined);
  }, [path]);
  const picture = path ?? entry?.file_base64 ?? entry?.path;
  return (
    <Layout
      title={
        <>
          {picture && <img className="round" src={picture.startsWith("data:") ? picture : thumbnailUrl(picture, false, 144, true)} width={32} height={32} alt="" />} {t("search_page_feature_similar_images")}
        </>
      }
      back={() => {
        const current = SearchStore.get().searchFeatureRouters.current;
        if (current) SearchStore.updateSearchFeature(current);
        SearchStore.updateFilter({ name: "" });
        SearchStore.reset();
        navigate(-1);
      }}
      count={shown.length}
      badge={clearBadge(() => (setThreshold(0.6), run(0.6)))}
      controls={<Threshold label={t("search_page_feature_similar_images_threshold")} value={threshold} onChange={setThreshold} onRelease={() => run()} />}
    >
      <PhotoGrid photos={shown} onImageUpdate={() => run()} folderMenu={sameFolder(t("search_page_same_folder"), () => run())} />
    </Layout>
  );
}

export function FaceResults() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { id } = useParams();
  const shown = useShown();
  const entry = useSearch(() => SearchStore.currentFace());
  const [threshold, setThreshold] = useState(0.7);
  const run = (value = threshold) => quiet(SearchStore.loadByFace(folderQuery(), value));
  useEffect(() => {
    run();
    return () => {
      SearchStore.reset();
      unpreselect();
    };
  }, [id]); // eslint-disable-line react-hooks/exhaustive-deps
  const release = () => void Notices.unwrap(SearchStore.loadByFace(folderQuery(), threshold), { loading: true, allows: ["error"], exec_duration: 640 }).catch(() => undefined);
  return (
    <Layout
      title={
        <>
          {entry?.face_base64 ? <img className="round" src={entry.face_base64} width={24} height={24} alt="" /> : <Icon name="face" />} {t("search_page_person_search_results")}
        </>
      }
      back={() => {
        const current = SearchStore.get().searchFaceRouters.current;
        if (current) SearchStore.updateSearchFace(current);
        SearchStore.updateFilter({ name: "" });
        navigate(-1);
      }}
      count={shown.length}
      badge={clearBadge(() => (setThreshold(0.7), run(0.7)))}
      controls={<Threshold value={threshold} onChange={setThreshold} onRelease={release} />}
    >
      <PhotoGrid photos={shown} onImageUpdate={() => run()} folderMenu={sameFolder(t("search_page_same_folder"), () => run())} />
    </Layout>
  );
}

export function GeoResults() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { hash = "" } = useParams();
  const shown = useShown();
  const run = () => quiet(SearchStore.loadByLocation(hash, folderQuery()));
  useEffect(run, [hash]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <Layout
      title={t("search_page_geo_similar_images")}
      back={() => {
        SearchStore.reset();
        AppStore.resetState();
        navigate(-1);
      }}
      count={shown.length}
      badge={clearBadge(run)}
    >
      <PhotoGrid photos={shown} onImageUpdate={run} folderMenu={sameFolder(t("geo_page_same_folder"), run)} />
    </Layout>
  );
}

/** A client-side page of the results. */
function usePaged(shown: Photo[]) {
  const filter = useSearch((s) => s.filter);
  const size = pageSize(filter.limit);
  const slice = shown.slice(filter.page * size, filter.page * size + size);
  const pager = <Pager total={shown.length} pageSize={size} current={filter.page} onChange={(page) => SearchStore.updateFilter({ page })} />;
  return { slice, pager };
}

export function FolderResults() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const path = params.get("path") ?? "";
  const shown = useShown();
  const { slice, pager } = usePaged(shown);
  const run = () => quiet(SearchStore.load({ delete: false, page: 0, limit: -1, order_by: "id", name: "", path }));
  useEffect(() => {
    AppStore.updateCurrent(path, "");
    run();
    return () => {
      SearchStore.reset();
      AppStore.resetState();
    };
  }, [path]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <Layout
      title={
        <>
          <span className="folder-badge-path" title={path}>
            {path}
          </span>{" "}
          {t("search_page_folder_search_results")}
        </>
      }
      back={() => navigate(-1)}
      count={shown.length}
      controls={pager}
    >
      <PhotoGrid photos={slice} onImageUpdate={run} />
    </Layout>
  );
}

export function IdsResults() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const ids = useImageAction((s) => s.ids);
  const shown = useShown();
  const { slice, pager } = usePaged(shown);
  useEffect(() => {
    quiet(SearchStore.loadIds(ImageActionStore.get().ids));
    return () => {
      SearchStore.reset();
      AppStore.resetState();
    };
  }, []);
  useEffect(() => {
    if (ids.length === 0) navigate(-1);
  }, [ids.length, navigate]);
  return (
    <Layout title={t("search_page_ids_title")} back={() => navigate(-1)} count={shown.length} controls={pager}>
      <PhotoGrid
        photos={slice}
        disabledCrossPageSelected
        onCancel={(photo) => {
          SearchStore.retain(photo);
          ImageActionStore.updateCrossPageSelected({ ids: ImageActionStore.get().ids.filter((id) => id !== photo.id) });
        }}
      />
    </Layout>
  );
}
