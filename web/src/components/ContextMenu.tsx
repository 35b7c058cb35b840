import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode, type Ref } from "react";
import { createPortal } from "react-dom";
import { useSubmenu } from "../ui/kit";

export interface ContextEntry {
  label?: ReactNode;
  onSelect?: () => void;
  disabled?: boolean;
  tone?: "warning" | "danger";
  separator?: boolean;
  children?: ContextEntry[];
  testId?: string;
}

function Entries({ entries, close, style, list }: { entries: ContextEntry[]; close: () => void; style?: CSSProperties; list?: Ref<HTMLUListElement> }) {
  return (
    <ul className="ctx-menu" role="menu" style={style} ref={list}>
      {entries.map((entry, i) => (entry.separator ? <li key={i} className="ctx-separator" role="separator" /> : <Item key={i} entry={entry} close={close} />))}
    </ul>
  );
}

const EDGE = 4;

function Item({ entry, close }: { entry: ContextEntry; close: () => void }) {
  // The list's top padding: the first entry of a submenu lines up with its parent entry.
  const sub = useSubmenu(!!entry.children?.length, 4);
  return (
    <li
      role="menuitem"
      aria-disabled={entry.disabled || undefined}
      aria-expanded={entry.children?.length ? sub.open : undefined}
      data-testid={entry.testId}
      className={`ctx-item ${entry.children ? "ctx-has-sub" : ""} ${entry.tone ? `ctx-${entry.tone}` : ""} ${entry.disabled ? "ctx-disabled" : ""}`}
      onMouseEnter={sub.enter}
      onMouseLeave={sub.leave}
      onMouseDown={(e) => e.stopPropagation()}
      onClick={(e) => {
        e.stopPropagation();
        if (entry.children || entry.disabled) return;
        close();
        entry.onSelect?.();
      }}
    >
      <span>{entry.label}</span>
      {entry.children && (
        <span className="ctx-arrow" aria-hidden="true">
          ›
        </span>
      )}
      {sub.open && <Entries entries={entry.children!} close={close} list={sub.list} style={sub.style} />}
    </li>
  );
}

/** A menu at a pointer position; a press anywhere else, Escape or scrolling closes it. */
export function ContextMenu(props: { at: { x: number; y: number } | null; entries: ContextEntry[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState(props.at);
  const { at, onClose } = props;
  useLayoutEffect(() => {
    if (!at || !ref.current) return setPos(at);
    const { width, height } = ref.current.getBoundingClientRect();
    setPos({ x: Math.max(EDGE, Math.min(at.x, window.innerWidth - width - EDGE)), y: Math.max(EDGE, Math.min(at.y, window.innerHeight - height - EDGE)) });
  }, [at]);
  useEffect(() => {
    if (!at) return;
    const press = (e: MouseEvent) => !ref.current?.contains(e.target as Node) && onClose();
    const key = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    document.addEventListener("mousedown", press);
    document.addEventListener("keydown", key);
    window.addEventListener("blur", onClose);
    return () => {
      document.removeEventListener("mousedown", press);
      document.removeEventListener("keydown", key);
      window.removeEventListener("blur", onClose);
    };
  }, [at, onClose]);
  if (!at) return null;
  return createPortal(
    <div className="ctx-host" ref={ref} style={{ left: (pos ?? at).x, top: (pos ?? at).y }} onContextMenu={(e) => e.preventDefault()}>
      <Entries entries={props.entries.filter((e) => e !== null)} close={onClose} />
    </div>,
    document.body,
  );
}
