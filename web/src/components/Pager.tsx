import { Popover } from "../ui/kit";

/** Page size: the given one above 0, else 500. */
export function pageSize(size: number): number {
  return size > 0 ? size : 500;
}

/** The offset shown for each page: where the page ends, at most the total. */
export function pageOffsets(total: number, size: number): number[] {
  const s = pageSize(size);
  const pages = Math.max(1, Math.ceil(total / s));
  return Array.from({ length: pages }, (_, k) => Math.min((k + 1) * s, total));
}

export function Pager(props: { total: number; pageSize: number; current: number; onChange: (page: number, offset: number) => void }) {
  const offsets = pageOffsets(props.total, props.pageSize);
  if (offsets.length < 2) return <span className="pager" data-testid="pager">{`(${props.total})`}</span>;
  return (
    <Popover
      trigger={
        <button className="kit-button pager" data-testid="pager">
          {`${offsets[props.current] ?? offsets[0]}/${props.total}`}
        </button>
      }
    >
      {(close) => (
        <ul className="kit-menu pager-list" role="menu">
          {offsets.map((offset, page) => (
            <li key={page} role="menuitem" className={`kit-menu-item ${page === props.current ? "kit-active" : ""}`} onClick={() => (close(), props.onChange(page, offset))}>
              {offset}
            </li>
          ))}
        </ul>
      )}
    </Popover>
  );
}
