// The desktop window's bridge object, present only inside the desktop shell.
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

interface Bridge {
  invoke(command: string | { command: string; args?: unknown }): Promise<unknown>;
  listen(name: string, handler: (event: ShellEvent) => void): () => void;
}

function bridge(): Bridge | undefined {
  return (window as unknown as { __TESVANI__?: Bridge }).__TESVANI__;
}

export function isDesktop(): boolean {
  return bridge() !== undefined;
}

/** Computed once at load; `isDesktop` gives the same answer later. */
export const DESKTOP = isDesktop();

/** Calls a shell command; the shell checks it against the window's granted commands. */
export async function invoke<T>(command: string, args?: unknown): Promise<T> {
  const b = bridge();
  if (!b) throw new Error(`${command}: not in the desktop window`);
  return (await b.invoke(args === undefined ? command : { command, args })) as T;
}

/** Listens to a named event of the shell; the returned function stops listening. */
export function listenShell<T>(name: string, handler: (event: ShellEvent<T>) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  return b.listen(name, handler as (event: ShellEvent) => void);
}

/** Opens an address outside the page, only http(s) and mailto. */
export function openExternal(url: string) {
  const trimmed = url.trim();
  if (!/^(https?:|mailto:)/i.test(trimmed)) return;
  window.open(trimmed, "_blank", "noopener,noreferrer");
}
