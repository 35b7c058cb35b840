import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import { PhotoGrid } from "../components/PhotoGrid";
import { PageHeader, SearchBox } from "../components/SearchBox";
import { ColorsStore, useColors } from "../stores/colors";
import { Icon } from "../ui/icons";
import { Empty } from "./AllPhotos";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export function Colors() {
  const { t } = useTranslation();
  const items = useColors((s) => s.items);
  const item = useColors((s) => s.item);
  const images = useColors((s) => s.images);

  useEffect(() => {
    quiet(ColorsStore.load());
    return () => ColorsStore.unselect_dir();
  }, []);

  return (
    <div className="view">
      <PageHeader back={item ? ColorsStore.unselect_dir : undefined}>
        {item ? (
          <span className="color-squares">
            {item.colors.map((c) => (
              <span key={c} style={{ background: c }} />
            ))}
          </span>
        ) : (
          <Icon name="blur" />
        )}
        <span className="page-title">{t("sidebar_colors")}</span>
        <span data-testid="color-count">{`(${item ? images.length : items.length})`}</span>
        <span className="spacer" />
        <SearchBox />
      </PageHeader>
      {item ? (
        <PhotoGrid photos={images} onImageUpdate={() => quiet(ColorsStore.read_dir(item))} empty={<Empty />} />
      ) : items.length === 0 ? (
        <Empty />
      ) : (
        <div className="tile-grid" data-testid="color-groups">
          {items.map((group) => (
            <div key={group.name} className="tile color-tile" data-name={group.name} data-count={group.features.length} title={group.name} onClick={() => quiet(ColorsStore.read_dir(group))} style={{ ["--tint" as string]: `${group.colors[0] ?? "#000000"}66` }}>
              <img src={group.thumbnail} alt="" loading="lazy" />
              <div className="color-bar">
                {group.colors.map((c) => (
                  <span key={c} style={{ background: c }} />
                ))}
              </div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
