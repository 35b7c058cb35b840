import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { PhotoGrid } from "../components/PhotoGrid";
import { Pager } from "../components/Pager";
import { PageHeader, SearchBox } from "../components/SearchBox";
import { AllPhotosStore, useAllPhotos } from "../stores/allPhotos";
import { useApp } from "../stores/app";
import { Icon } from "../ui/icons";
import { ModelNotice } from "../components/ModelNotice";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export function Empty() {
  const { t } = useTranslation();
  const indexed = useApp((s) => s.indexed);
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
    quiet(AllPhotosStore.load());
    quiet(AllPhotosStore.count());
    return () => AllPhotosStore.reset();
  }, []);

  const both = (load: Parameters<typeof AllPhotosStore.load>[0], count: Parameters<typeof AllPhotosStore.count>[0]) => {
    quiet(AllPhotosStore.load(load));
    quiet(AllPhotosStore.count(count));
  };
  return (
    <div className="view">
      <PageHeader>
        <Icon name="all" />
        <span className="page-title">{t("all_page_title")}</span>
        <Pager total={total} pageSize={filter.limit} current={filter.page} onChange={(page) => quiet(AllPhotosStore.load({ page }))} />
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
            both({ name: text || undefined, search: undefined, page: 0 }, { name: text || undefined });
          }}
          onClear={() => both({ name: undefined, search: undefined, page: 0 }, {})}
          onStarChange={(rating) => both({ rating, page: 0, num_field: undefined }, { rating })}
          onSwitchChange={(mode) => {
            setContent(mode === "content");
            if (mode === "quality") both({ num_field: "quality.lt.0", page: 0, rating: undefined }, { num_field: "quality.lt.0" });
            else if (mode === "name" || mode === "content") both({ name: undefined, search: undefined, page: 0, rating: undefined, num_field: undefined }, {});
          }}
        />
      </PageHeader>
      {(content || wordsOnly) && <ModelNotice feature="content_search" />}
      <PhotoGrid photos={items} onImageUpdate={() => both({}, countFields(filter))} empty={<Empty />} />
    </div>
  );
}

/** The count query that matches the list shown. */
function countFields(filter: ReturnType<typeof AllPhotosStore.get>["filter"]) {
  const out: Record<string, string | number> = {};
  if (filter.name) out.name = filter.name;
  if (filter.rating) out.rating = filter.rating;
  if (filter.num_field) out.num_field = filter.num_field;
  return out;
}
