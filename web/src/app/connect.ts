import { api } from "../lib/api";
import { DESKTOP, invoke } from "../lib/desktop";
import { setWindowKey } from "../lib/urls";
import { WebSocketBridge } from "../lib/websocket";
import { useAuth } from "../stores/auth";

export let socket: WebSocketBridge | null = null;

/** The `/ws` address; it carries the login token when there is one, since a websocket sends no header. */
export function websocketUrl(host: string): string {
  const token = useAuth.getState().token;
  return `ws://${host}/ws${token ? `?authorization=${encodeURIComponent(token)}` : ""}`;
}

/** One attempt to find the server; false when there is no host yet. */
export async function connectOnce(): Promise<boolean> {
  const host = DESKTOP ? await invoke<string>("host").catch(() => "") : window.location.host;
  if (!host) return false;
  const base = `http://${host}`;
  if (api.baseURL === base) return true;
  if (DESKTOP) setWindowKey(await invoke<string>("window_key").catch(() => ""));
  api.updateBaseURL(base);
  if (DESKTOP && host === window.location.host) return false;
  try {
    socket = new WebSocketBridge(websocketUrl(host), { debug: true });
  } catch (error) {
    console.error(error);
  }
  return true;
}

/** Retries every 100 ms, without waiting for the previous attempt, until one succeeds. */
export function connect(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const attempt = () => {
      connectOnce().then((ok) => {
        if (ok && !done) {
          done = true;
          clearInterval(timer);
          resolve();
        }
      });
    };
    const timer = setInterval(attempt, 100);
    attempt();
  });
}

/** After a login the live events need the token: open the socket again with it. */
export function reopenSocket() {
  if (!socket) return;
  const host = new URL(api.baseURL).host;
  socket.disconnect();
  socket = new WebSocketBridge(websocketUrl(host), { debug: true });
}
