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

function moveFocus(key: string, from: Element) {
  const parent = from.parentElement;
  if (!parent) return false;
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

/** The frame-wide keys: modifier type, arrow focus moves, Ctrl/Alt+A select-all, tile focus selection. */
export function useFrameKeyboard() {
  useEffect(() => {
    let lastFocused = -1;
    const down = (event: KeyboardEvent) => {
      ImageActionStore.setType(event.ctrlKey ? "ctrl" : event.altKey ? "alt" : event.shiftKey ? "shift" : "");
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
