// A small interface kit: dialogs, menus, popovers, tooltips, switches, tabs, sliders and
// scroll areas, styled by theme.css.
import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";

/** A modal dialog; Escape and a press on the overlay close it like its close button. */
export function Dialog(props: { open: boolean; title: ReactNode; onClose?: () => void; children: ReactNode; footer?: ReactNode; width?: string; className?: string }) {
  const { open, onClose } = props;
  useEffect(() => {
    if (!open || !onClose) return;
    const key = (event: KeyboardEvent) => event.key === "Escape" && onClose();
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, [open, onClose]);
  if (!open) return null;
  return createPortal(
    <div className="kit-overlay" role="presentation" onMouseDown={(e) => e.target === e.currentTarget && onClose?.()}>
      <div className={`kit-dialog ${props.className ?? ""}`} role="dialog" aria-modal="true" aria-label={typeof props.title === "string" ? props.title : undefined} style={{ width: props.width }}>
        <div className="kit-dialog-head">
          <span className="kit-dialog-title">{props.title}</span>
          {props.onClose && <button className="kit-close" aria-label="close" onClick={props.onClose} />}
        </div>
        <div className="kit-dialog-body">{props.children}</div>
        {props.footer && <div className="kit-dialog-foot">{props.footer}</div>}
      </div>
    </div>,
    document.body,
  );
}

export function Button(props: { children: ReactNode; onClick?: () => void; kind?: "primary" | "plain"; disabled?: boolean; wide?: boolean; type?: "button" | "submit" }) {
  return (
    <button
      type={props.type ?? "button"}
      className={`kit-button ${props.kind === "primary" ? "kit-primary" : ""} ${props.wide ? "kit-wide" : ""}`}
      disabled={props.disabled}
      onClick={props.onClick}
    >
      {props.children}
    </button>
  );
}

/** Closes `onClose` on a press outside `ref` or on Escape while `open`. */
function useDismiss(open: boolean, ref: React.RefObject<HTMLElement>, onClose: () => void) {
  useEffect(() => {
    if (!open) return;
    const press = (event: MouseEvent) => {
      if (ref.current && !ref.current.contains(event.target as Node)) onClose();
    };
    const key = (event: KeyboardEvent) => event.key === "Escape" && onClose();
    document.addEventListener("mousedown", press);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", press);
      document.removeEventListener("keydown", key);
    };
  }, [open, ref, onClose]);
}

const EDGE = 4;
/** Between a popover and its anchor. */
const GAP = 4;
const view = () => ({ width: window.innerWidth, height: window.innerHeight });

/** Where a submenu of `item` goes, relative to it: beside it on the right while it fits, else on
 * the left, and moved up as far as it must to end inside the window. */
export function submenuPlace(item: DOMRect, size: { width: number; height: number }, room: { width: number; height: number }, lift = 0) {
  const right = item.right + size.width <= room.width - EDGE;
  const left = right ? item.right : Math.max(EDGE, item.left - size.width);
  const top = Math.max(EDGE, Math.min(item.top - lift, room.height - size.height - EDGE));
  return { left: left - item.left, top: top - item.top };
}

/** The shift that brings `box` inside the window, as little as it can. */
export function intoView(box: DOMRect, room = view()) {
  const x = box.right > room.width - EDGE ? room.width - EDGE - box.right : 0;
  const y = box.bottom > room.height - EDGE ? room.height - EDGE - box.bottom : 0;
  return { x: Math.max(x, EDGE - box.left), y: Math.max(y, EDGE - box.top) };
}

/** A submenu that opens while the pointer is over its entry, placed inside the window. */
export function useSubmenu(nested: boolean, lift = 0) {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<CSSProperties>();
  const list = useRef<HTMLUListElement>(null);
  useLayoutEffect(() => {
    const menu = list.current;
    if (!open || !menu?.parentElement) return setPlace(undefined);
    const { width, height } = menu.getBoundingClientRect();
    setPlace(submenuPlace(menu.parentElement.getBoundingClientRect(), { width, height }, view(), lift));
  }, [open, lift]);
  return {
    open: nested && open,
    list,
    // Hidden until placed, so that it never shows where it does not fit.
    style: place ?? ({ visibility: "hidden" } as CSSProperties),
    enter: () => nested && setOpen(true),
    leave: () => setOpen(false),
  };
}

export function Popover(props: { trigger: ReactNode; children: ReactNode | ((close: () => void) => ReactNode); open?: boolean; onOpenChange?: (open: boolean) => void; placement?: "top" | "bottom" }) {
  const [own, setOwn] = useState(false);
  const open = props.open ?? own;
  const setOpen = (value: boolean) => (props.onOpenChange ? props.onOpenChange(value) : setOwn(value));
  const ref = useRef<HTMLSpanElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number }>();
  const placement = props.placement ?? "bottom";
  useDismiss(open, ref, () => setOpen(false));
  // Fixed to the window, not to the anchor: a column that clips its overflow (the sidebar) would
  // cut the popover and its submenus, and a click on the cut part would reach what lies behind.
  useLayoutEffect(() => {
    if (!open || !box.current || !ref.current) return setPlace(undefined);
    const anchor = ref.current.getBoundingClientRect();
    const { width, height } = box.current.getBoundingClientRect();
    const left = placement === "top" ? anchor.right - width : anchor.left;
    const top = placement === "top" ? anchor.top - height - GAP : anchor.bottom + GAP;
    const shift = intoView(new DOMRect(left, top, width, height));
    setPlace({ left: left + shift.x, top: top + shift.y });
  }, [open, placement]);
  return (
    <span className="kit-popover-anchor" ref={ref}>
      <span onClick={() => setOpen(!open)}>{props.trigger}</span>
      {open && (
        <div
          ref={box}
          className="kit-popover"
          style={place ?? { left: 0, top: 0, visibility: "hidden" }}
        >
          {typeof props.children === "function" ? props.children(() => setOpen(false)) : props.children}
        </div>
      )}
    </span>
  );
}

export interface MenuItem {
  label?: ReactNode;
  onSelect?: () => void;
  separator?: boolean;
  children?: MenuItem[];
}

function MenuList({ items, close, style, list }: { items: MenuItem[]; close: () => void; style?: CSSProperties; list?: React.Ref<HTMLUListElement> }) {
  return (
    <ul className="kit-menu" role="menu" style={style} ref={list}>
      {items.map((item, i) => (item.separator ? <li key={i} className="kit-menu-separator" role="separator" /> : <MenuEntry key={i} item={item} close={close} />))}
    </ul>
  );
}

function MenuEntry({ item, close }: { item: MenuItem; close: () => void }) {
  const sub = useSubmenu(!!item.children?.length);
  return (
    <li
      role="menuitem"
      className={`kit-menu-item ${item.children ? "kit-has-sub" : ""}`}
      onMouseEnter={sub.enter}
      onMouseLeave={sub.leave}
      onClick={(e) => {
        if (item.children) return;
        e.stopPropagation();
        close();
        item.onSelect?.();
      }}
    >
      {item.label}
      {sub.open && <MenuList items={item.children!} close={close} list={sub.list} style={sub.style} />}
    </li>
  );
}

export function DropdownMenu(props: { trigger: ReactNode; items: MenuItem[] }) {
  return <Popover trigger={props.trigger}>{(close) => <MenuList items={props.items} close={close} />}</Popover>;
}

export function Tooltip(props: { content: string; children: ReactNode }) {
  return (
    <span className="kit-tooltip" data-tip={props.content} title={props.content}>
      {props.children}
    </span>
  );
}

export function Switch(props: { checked: boolean; onChange: (checked: boolean) => void; label?: string }) {
  return (
    <button
      role="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      className={`kit-switch ${props.checked ? "kit-on" : ""}`}
      onClick={() => props.onChange(!props.checked)}
    />
  );
}

export function Tabs(props: { tabs: Array<{ key: string; label: ReactNode; content: ReactNode }>; value?: string; onChange?: (key: string) => void }) {
  const [own, setOwn] = useState(props.tabs[0]?.key);
  const value = props.value ?? own;
  return (
    <div className="kit-tabs">
      <div role="tablist" className="kit-tablist">
        {props.tabs.map((tab) => (
          <button key={tab.key} role="tab" aria-selected={tab.key === value} onClick={() => (props.onChange ? props.onChange(tab.key) : setOwn(tab.key))}>
            {tab.label}
          </button>
        ))}
      </div>
      <div role="tabpanel">{props.tabs.find((tab) => tab.key === value)?.content}</div>
    </div>
  );
}

export function Slider(props: { value: number; min?: number; max?: number; step?: number; onChange: (value: number) => void }) {
  return (
    <input
      className="kit-slider"
      type="range"
      min={props.min ?? 0}
      max={props.max ?? 100}
      step={props.step ?? 1}
      value={props.value}
      onChange={(e) => props.onChange(Number(e.target.value))}
    />
  );
}

export function ScrollArea(props: { children: ReactNode; className?: string; maxHeight?: string }) {
  return (
    <div className={`kit-scroll ${props.className ?? ""}`} style={{ maxHeight: props.maxHeight }}>
      {props.children}
    </div>
  );
}

export function Progress(props: { value: number }) {
  return (
    <div className="kit-progress" role="progressbar" aria-valuenow={Math.round(props.value)}>
      <div style={{ width: `${Math.max(0, Math.min(100, props.value))}%` }} />
    </div>
  );
}
