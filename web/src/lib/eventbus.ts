// Page-wide named events, carried as window events.
type Handler<T> = (detail: T) => void;

const PREFIX = "bus:";
const wrapped = new Map<string, Map<Handler<never>, EventListener>>();

export const EventBus = {
  on<T = unknown>(name: string, handler: Handler<T>) {
    const listener: EventListener = (event) => handler((event as CustomEvent<T>).detail);
    if (!wrapped.has(name)) wrapped.set(name, new Map());
    wrapped.get(name)!.set(handler as Handler<never>, listener);
    window.addEventListener(PREFIX + name, listener);
  },
  off<T = unknown>(name: string, handler?: Handler<T>) {
    const byHandler = wrapped.get(name);
    if (!byHandler) return;
    const remove = handler ? [handler as Handler<never>] : [...byHandler.keys()];
    for (const h of remove) {
      const listener = byHandler.get(h);
      if (listener) window.removeEventListener(PREFIX + name, listener);
      byHandler.delete(h);
    }
  },
  fire<T = unknown>(name: string, detail?: T) {
    window.dispatchEvent(new CustomEvent(PREFIX + name, { detail }));
  },
};
