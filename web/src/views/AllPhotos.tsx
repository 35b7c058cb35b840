import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { PhotoGrid } from "../components/PhotoGrid";
import { Pager } from "../components/Pager";
import { PageHeader, SearchBox } from "../components/SearchBox";
import { AllPhotosStore, useAllPhotos } from "../stores/allPhotos";
import { useApp } from "../stores/app";
import { useFolders } from "../stores/folders";
import { addFolder } from "../app/actions";
import { Button } from "../ui/kit";
import { Icon } from "../ui/icons";
import { ModelNotice } from "../components/ModelNotice";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export function Empty() {
  const { t } = useTranslation();
  const indexed = useApp((s) => s.indexed);
  const offline = useApp((s) => s.status.offline);
  // While a pass runs the photos are on their way: nothing is to be rebuilt.
  const passing = useApp((s) => !!s.status.tracker?.alive);
  // A library without any folder has nothing to index yet: the way forward is adding one.
  const noFolder = useFolders((s) => s.loaded && s.items.length === 0);
  if (noFolder) {
    return (
      <div className="view-empty-note view-empty-start" data-testid="empty-no-folder">
        <div>{t("component_empty_no_folder")}</div>
        <Button kind="primary" onClick={() => void addFolder()}>
          {t("component_empty_add_folder")}
        </Button>
      </div>
    );
  }
  if (offline) {
    return (
      <div className="view-empty-note" data-testid="empty-offline">
        {t("component_empty_offline")}
      </div>
    );
  }
  if (passing) return <div className="view-empty-note">{t("component_status_bar_scanning")}</div>;
  return <div className="view-empty-note">{indexed ? t("component_empty_title") : t("component_empty_rebuild")}</div>;
}

export function AllPhotos() {
  const { t } = useTranslation();
  const items = useAllPhotos((s) => s.items);
  const total = useAllPhotos((s) => s.total);
  const filter = useAllPhotos((s) => s.filter);
  const [content, setContent] = useState(false);
  const wordsOnly = useAllPhotos((s) => s.wordsOnly);

  useEffect(() => {
    quiet(AllPhotosStore.apply());
    return () => AllPhotosStore.reset();
  }, []);

  const both = (fields: Parameters<typeof AllPhotosStore.apply>[0]) => quiet(AllPhotosStore.apply(fields));
  return (
    <div className="view">
      <PageHeader>
        <Icon name="all" />
        <span className="page-title">{t("all_page_title")}</span>
        {total !== null && <Pager total={total} pageSize={filter.limit} current={filter.page} onChange={(page) => quiet(AllPhotosStore.load({ page }))} />}
        <span className="spacer" />
        <SearchBox
          withToggle
          stars
          placeholder={content ? t("all_page_placeholder_checked") : t("all_page_placeholder_unchecked")}
          imageParams={{}}
          faceParams={{}}
          onEnter={(text, contentMode) => {
            if (contentMode) {
              if (text) void Notices.unwrap(AllPhotosStore.load({ search: text, page: 0 }), { loading: true, allows: ["error"] }).catch(() => undefined);
              return;
            }
            both({ name: text || undefined, search: undefined, page: 0 });
          }}
          onClear={() => both({ name: undefined, search: undefined, page: 0 })}
          onStarChange={(rating) => both({ rating, page: 0, num_field: undefined })}
          onSwitchChange={(mode) => {
            setContent(mode === "content");
            if (mode === "quality") both({ num_field: "quality.lt.0", page: 0, rating: undefined });
            else if (mode === "name" || mode === "content") both({ name: undefined, search: undefined, page: 0, rating: undefined, num_field: undefined });
          }}
        />
      </PageHeader>
      {(content || wordsOnly) && <ModelNotice feature="content_search" />}
      <PhotoGrid photos={items} onImageUpdate={() => both({})} empty={<Empty />} />
    </div>
  );
}
