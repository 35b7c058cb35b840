import { useEffect } from "react";
import { EventBus } from "../lib/eventbus";
import { ImageActionStore } from "../stores/imageAction";

/** Among `siblings`, the one whose left edge is nearest to `left` (first found wins a tie). */
function nearest(siblings: Element[], left: number): Element | null {
  let best: Element | null = null;
  let distance = Infinity;
  for (const el of siblings) {
    const d = Math.abs(el.getBoundingClientRect().left - left);
    if (d < distance) {
      distance = d;
      best = el;
    }
  }
  return best;
}

/** The tile in the row below (down) or above of `from`, nearest to its left edge: the grid lays
 * out each row in a container of its own, so the rows are not siblings. */
function tileAcross(from: Element, down: boolean): Element | null {
  const grid = from.closest(".photo-grid-scroll") ?? document;
  const top = from.getBoundingClientRect().top;
  let row = down ? Infinity : -Infinity;
  const rows = new Map<number, Element[]>();
  for (const el of grid.querySelectorAll(".image-item")) {
    const y = Math.round(el.getBoundingClientRect().top);
    if (down ? y <= top + 1 : y >= top - 1) continue;
    rows.set(y, [...(rows.get(y) ?? []), el]);
    row = down ? Math.min(row, y) : Math.max(row, y);
  }
  const found = rows.get(row);
  return found ? nearest(found, from.getBoundingClientRect().left) : null;
}

function moveFocus(key: string, from: Element) {
  const parent = from.parentElement;
  if (!parent) return false;
  if ((key === "ArrowDown" || key === "ArrowUp") && from.classList.contains("image-item")) {
    const target = tileAcross(from, key === "ArrowDown");
    if (target instanceof HTMLElement) target.focus();
    return true;
  }
  const siblings = Array.from(parent.children);
  const at = siblings.indexOf(from);
  const left = from.getBoundingClientRect().left;
  let target: Element | null = null;
  if (key === "ArrowRight") target = siblings[at + 1] ?? null;
  else if (key === "ArrowLeft") target = siblings[at - 1] ?? null;
  else if (key === "ArrowDown") target = nearest(siblings.slice(at + 1), left);
  else if (key === "ArrowUp") target = nearest(siblings.slice(0, at).reverse(), left);
  if (target instanceof HTMLElement) {
    target.focus();
    return true;
  }
  return false;
}

function editable(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement);
}

/** The frame-wide keys: modifier type, arrow focus moves, Ctrl/Alt+A select-all, tile focus selection. */
export function useFrameKeyboard() {
  useEffect(() => {
    let lastFocused = -1;
    const down = (event: KeyboardEvent) => {
      ImageActionStore.setType(event.ctrlKey ? "ctrl" : event.altKey ? "alt" : event.shiftKey ? "shift" : "");
      // Ctrl+A selects the photos (on release), not the page's text; a text field keeps its own.
      if (event.ctrlKey && event.key.toLowerCase() === "a" && !editable(event.target)) event.preventDefault();
      if (event.key.startsWith("Arrow") && document.activeElement && document.activeElement !== document.body) {
        if (moveFocus(event.key, document.activeElement)) event.preventDefault();
      }
    };
    const up = (event: KeyboardEvent) => {
      const type = ImageActionStore.get().type;
      if (event.key.toLowerCase() === "a" && (type === "ctrl" || type === "alt")) EventBus.fire("select-all");
      ImageActionStore.setType("");
    };
    const focus = (event: FocusEvent) => {
      const el = event.target;
      if (!(el instanceof HTMLElement) || !el.classList.contains("image-item")) return;
      const index = Number(el.dataset.index);
      if (Number.isNaN(index) || index === lastFocused || ImageActionStore.get().selected.includes(index)) return;
      lastFocused = index;
      ImageActionStore.select_index(index);
    };
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    window.addEventListener("focusin", focus);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
      window.removeEventListener("focusin", focus);
    };
  }, []);
}
