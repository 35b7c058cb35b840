import { useEffect, useMemo, useState } from "react";
import { useNavigate, useSearchParams } from "react-router-dom";
import { useTranslation } from "react-i18next";
import { Notices } from "../lib/notices";
import { thumbnailUrl } from "../lib/urls";
import { localIso, wallClock } from "../lib/wallClock";
import { PhotoGrid } from "../components/PhotoGrid";
import { Pager } from "../components/Pager";
import { FolderBadge, PageHeader, SearchBox } from "../components/SearchBox";
import { AppStore } from "../stores/app";
import { TimelineStore, sameTimeRange, useTimeline, type HeatDay, type Range, type RecentKind, type TimeGroup } from "../stores/timeline";
import { Button, Dialog, DropdownMenu, Switch } from "../ui/kit";
import { Icon } from "../ui/icons";
import { Empty } from "./AllPhotos";

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);
const pad = (n: number) => String(n).padStart(2, "0");

/** A date in a pattern of "yyyy", "MM" and "dd". */
export function formatDate(d: Date, pattern: string): string {
  return pattern.replace("yyyy", String(d.getFullYear())).replace("MM", pad(d.getMonth() + 1)).replace("dd", pad(d.getDate()));
}

/** The label of a range: a year, a month, a day, or two days joined by " ~ ". */
export function rangeLabel(range: Range, t: (k: string) => string): string {
  if (!range.begin || !range.end) return "";
  const begin = new Date(range.begin);
  const end = new Date(range.end);
  const days = Math.floor((end.getTime() - begin.getTime()) / 86400000);
  // A whole calendar year or month ends on its last day, whatever that year's or month's length
  // (a year to 31 December 23:59:59 is 364 whole days in a common year).
  const reaches = (last: Date) => end.getTime() >= last.getTime();
  const firstOfMonth = begin.getDate() === 1;
  if (firstOfMonth && begin.getMonth() === 0 && (days > 364 || reaches(new Date(begin.getFullYear(), 11, 31))))
    return formatDate(begin, t("timeline_page_year_fmt"));
  if (firstOfMonth && (days >= 28 || reaches(new Date(begin.getFullYear(), begin.getMonth() + 1, 0)))) return formatDate(begin, t("timeline_page_month_fmt"));
  if (days <= 1) return formatDate(begin, t("timeline_page_day_fmt"));
  return `${formatDate(begin, t("timeline_page_day_fmt"))} ~ ${formatDate(end, t("timeline_page_day_fmt"))}`;
}

/** Nine steps: none, then eight greens by count relative to the busiest day. */
function step(count: number, max: number): number {
  if (count <= 0 || max <= 0) return 0;
  return Math.min(8, Math.max(1, Math.ceil((count / max) * 8)));
}

function HeatMap({ year, days }: { year: number; days: HeatDay[] }) {
  const counts = useMemo(() => {
    const map = new Map<string, number>();
    for (const d of days) map.set(d.date.slice(0, 10), (map.get(d.date.slice(0, 10)) ?? 0) + d.count);
    return map;
  }, [days]);
  const max = Math.max(0, ...counts.values());
  const pick = (range: Range) => quiet(TimelineStore.updateRecent(null, range));
  const months = Array.from({ length: 12 }, (_, m) => m);
  return (
    <div className="heat-map" data-testid="heat-map">
      {months.map((m) => {
        const length = new Date(year, m + 1, 0).getDate();
        return (
          <div key={m} className="heat-month">
            <button
              className="heat-month-label"
              onClick={() => pick({ begin: localIso(new Date(year, m, 1)), end: localIso(new Date(new Date(year, m + 1, 1).getTime() - 1000)) })}
            >
              {m + 1}
            </button>
            <div className="heat-days">
              {Array.from({ length }, (_, i) => {
                const key = `${year}-${pad(m + 1)}-${pad(i + 1)}`;
                const count = counts.get(key) ?? 0;
                return (
                  <span
                    key={key}
                    className={`heat-day heat-${step(count, max)}`}
                    data-date={key}
                    title={`${year}/${m + 1}/${pad(i + 1)} ${count}`}
                    onClick={() => pick({ begin: localIso(new Date(year, m, i + 1)), end: localIso(new Date(year, m, i + 1, 23, 59, 59)) })}
                  />
                );
              })}
            </div>
          </div>
        );
      })}
    </div>
  );
}

function Years() {
  const { t } = useTranslation();
  const years = useTimeline((s) => s.years);
  const year = useTimeline((s) => s.year);
  const shown = years.length > 4 ? years.slice(0, 3) : years;
  const rest = years.length > 4 ? years.slice(3) : [];
  return (
    <div className="timeline-years" data-testid="years">
      {shown.map((y) => (
        <button key={y} className={`year-link ${y === year ? "active" : ""}`} onClick={() => quiet(TimelineStore.read_year(y))}>
          {y}
        </button>
      ))}
      {rest.length > 0 && (
        <DropdownMenu
          trigger={<button className="year-link">{t("timeline_page_more")}</button>}
          items={rest.map((y) => ({ label: String(y), onSelect: () => quiet(TimelineStore.read_year(y)) }))}
        />
      )}
    </div>
  );
}

const RECENT: Array<[RecentKind, string]> = [
  ["default", "timeline_page_recent_default"],
  ["today", "timeline_page_recent_today"],
  ["yesterday", "timeline_page_recent_yesterday"],
  ["recent3days", "timeline_page_recent_3days"],
  ["recent7days", "timeline_page_recent_7days"],
];

function RecentSelect() {
  const { t } = useTranslation();
  const selected = useTimeline((s) => s.recent.selected);
  const [open, setOpen] = useState(false);
  const [dates, setDates] = useState({ begin: "", end: "" });
  const choose = (kind: RecentKind) => {
    const { recent, images_filter } = TimelineStore.get();
    if (kind === "default") return quiet(TimelineStore.updateRecent("default", recent.default));
    if (recent.selected === "default") TimelineStore.updateRecentLatest({ begin: images_filter.begin, end: images_filter.end });
    quiet(TimelineStore.updateRecent(kind));
  };
  const today = formatDate(new Date(), "yyyy-MM-dd");
  return (
    <>
      <select aria-label="recent" className="search-mode" value={selected ?? ""} onChange={(e) => choose(e.target.value as RecentKind)}>
        {selected === null && <option value="" />}
        {RECENT.map(([kind, key]) => (
          <option key={kind} value={kind}>
            {t(key)}
          </option>
        ))}
      </select>
      <button className="icon-button" aria-label={t("timeline_page_datetime_select")} onClick={() => setOpen(true)}>
        <Icon name="timeline" />
      </button>
      <Dialog
        open={open}
        title={t("timeline_page_datetime_select")}
        onClose={() => setOpen(false)}
        footer={
          <>
            <Button onClick={() => setOpen(false)}>{t("timeline_page_datetime_cancel")}</Button>
            <Button
              kind="primary"
              onClick={() => {
                if (!dates.begin || !dates.end) return;
                setOpen(false);
                const [b, e] = [dates.begin, dates.end].map((d) => d.split("-").map(Number));
                quiet(TimelineStore.updateRecent(null, { begin: localIso(new Date(b[0], b[1] - 1, b[2])), end: localIso(new Date(e[0], e[1] - 1, e[2], 23, 59, 59)) }));
              }}
            >
              {t("timeline_page_datetime_confirm")}
            </Button>
          </>
        }
      >
        <div className="date-range">
          <input type="date" aria-label="begin" max={today} value={dates.begin} onChange={(e) => setDates((d) => ({ ...d, begin: e.target.value }))} />
          <span>~</span>
          <input type="date" aria-label="end" max={today} value={dates.end} onChange={(e) => setDates((d) => ({ ...d, end: e.target.value }))} />
        </div>
      </Dialog>
    </>
  );
}

function GroupTiles({ items, unit }: { items: TimeGroup[]; unit: string }) {
  const fmt = (text: string) => {
    const d = wallClock(text) ?? new Date(text);
    const day = `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())}`;
    return unit === "d" ? day : `${day} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  };
  return (
    <div className="group-tiles" data-testid="time-groups">
      {items.map((g, i) => (
        <div
          key={`${g.begin}-${i}`}
          className="group-tile clickable"
          onClick={() => {
            quiet(TimelineStore.onTimeGroupCheckedChange(false));
            quiet(TimelineStore.findImages({ begin: g.begin, end: g.end }));
          }}
        >
          <img src={g.thumbnail} loading="lazy" alt="" />
          <span className="group-count">{g.count ?? 1}</span>
          <span className="group-range">{`${fmt(g.begin)} - ${fmt(g.end)}`}</span>
        </div>
      ))}
    </div>
  );
}

export function Timeline() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const type = params.get("type");
  const datetime = params.get("datetime") ?? "";
  const images = useTimeline((s) => s.images);
  const year = useTimeline((s) => s.year);
  const heat = useTimeline((s) => s.year_heat_maps);
  const filter = useTimeline((s) => s.images_filter);
  const count = useTimeline((s) => s.images_count);
  const group = useTimeline((s) => s.group);
  const searchPath = useTimeline((s) => s.search.path);

  useEffect(() => {
    const same = type ? sameTimeRange(type, datetime) : null;
    if (!same) return quiet(TimelineStore.load());
    quiet(
      TimelineStore.load(same.year, type !== "year").then(() =>
        same.range ? TimelineStore.findImages({ ...same.range, path: AppStore.get().current.folder }) : undefined,
      ),
    );
  }, [type, datetime]);

  const title = type === "year" || type === "month" || type === "day" ? t(`timeline_page_${type}`) : t("timeline_page_timeline");
  return (
    <div className="view">
      <PageHeader back={type ? () => navigate(-1) : undefined}>
        {!type && <Icon name="timeline" />}
        <span className="page-title">{title}</span>
        {type ? (
          <span data-testid="timeline-count">{count}</span>
        ) : (
          <>
            <Switch checked={group.enable} label={t("timeline_page_auto_group")} onChange={(on) => quiet(TimelineStore.onTimeGroupCheckedChange(on))} />
            <span>{t("timeline_page_auto_group")}</span>
            <RecentSelect />
            <Pager total={count} pageSize={filter.limit} current={filter.page ?? 0} onChange={(page) => quiet(TimelineStore.findImages({ page }))} />
          </>
        )}
        <span className="spacer" />
        <FolderBadge
          onClear={() => {
            quiet(TimelineStore.findImages({ path: undefined }));
            AppStore.resetState();
          }}
        />
        <SearchBox
          placeholder={t("timeline_page_search_placeholder")}
          disabled={group.enable}
          onEnter={(text) => quiet(TimelineStore.findImages({ search: text || undefined, page: 0 }))}
          onChange={(text) => text === "" && quiet(TimelineStore.findImages({ search: undefined, page: 0 }))}
          onImageSearch={(features, path) => {
            TimelineStore.updateSearch(thumbnailUrl(path) ?? path);
            void Notices.unwrap(TimelineStore.findImagesByFeatrues(features), { allows: ["error"] }).catch(() => undefined);
          }}
          onFaceSearch={(features, picture) => {
            TimelineStore.updateSearch(picture);
            void Notices.unwrap(TimelineStore.findImagesByFace(features), { allows: ["error"] }).catch(() => undefined);
          }}
        />
      </PageHeader>
      {!type && year !== null && (
        <div className="timeline-top">
          <HeatMap year={year} days={heat} />
          <Years />
        </div>
      )}
      <div className="timeline-range" data-testid="range-label">
        {rangeLabel(filter, t)}
        {searchPath && (
          <span className="search-badge">
            <img src={searchPath} width={36} height={36} alt="" />
            <button className="icon-button" aria-label="remove search" onClick={() => (TimelineStore.updateSearch(null), quiet(TimelineStore.findImages()))}>
              <Icon name="close" size={12} />
            </button>
          </span>
        )}
      </div>
      {group.enable ? (
        <GroupTiles items={group.items} unit={String(group.query.group_by ?? "d")} />
      ) : (
        <PhotoGrid
          photos={images}
          empty={<Empty />}
          onImageUpdate={() => quiet(TimelineStore.load())}
          folderMenu={(photo) => [
            {
              label: t("timeline_page_same_folder"),
              onSelect: () => {
                quiet(TimelineStore.findImages({ path: photo.folder }));
                AppStore.updateCurrent(photo.folder, photo.path);
              },
            },
          ]}
        />
      )}
    </div>
  );
}
