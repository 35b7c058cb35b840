// The websocket of the local server: reconnects with back-off and re-raises every message as a
// window event "websocket:<name>".
export interface WebSocketOptions {
  maxReconnectAttempts: number;
  reconnectInterval: number;
  maxReconnectInterval: number;
  debug: boolean;
  protocols?: string | string[];
}

type Listener = (detail: unknown) => void;

const DEFAULTS: WebSocketOptions = {
  maxReconnectAttempts: Infinity,
  reconnectInterval: 1000,
  maxReconnectInterval: 5000,
  debug: false,
};

/** Delay before reconnect attempt `attempt` (from 1): doubling from the interval, capped. */
export function reconnectDelay(attempt: number, options: Pick<WebSocketOptions, "reconnectInterval" | "maxReconnectInterval">) {
  return Math.min(options.reconnectInterval * 2 ** (attempt - 1), options.maxReconnectInterval);
}

export class WebSocketBridge {
  readonly options: WebSocketOptions;
  private socket: WebSocket | null = null;
  private reconnectAttempts = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private isManualClose = false;
  private listeners = new Map<string, Set<Listener>>();
  private queue: string[] = [];

  constructor(
    readonly url: string,
    options: Partial<WebSocketOptions> = {},
  ) {
    this.options = { ...DEFAULTS, ...options };
    this.connect();
  }

  static subscribe(name: string, handler: (event: CustomEvent) => void) {
    window.addEventListener(`websocket:${name}`, handler as EventListener);
  }

  static unsubscribe(name: string, handler: (event: CustomEvent) => void) {
    window.removeEventListener(`websocket:${name}`, handler as EventListener);
  }

  private log(...args: unknown[]) {
    if (this.options.debug) console.log("[WebSocketBridge] ", ...args);
  }

  private raise(name: string, detail: unknown) {
    window.dispatchEvent(new CustomEvent(`websocket:${name}`, { detail }));
    for (const listener of this.listeners.get(name) ?? []) listener(detail);
  }

  connect() {
    this.isManualClose = false;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    try {
      const socket = new WebSocket(this.url, this.options.protocols);
      this.socket = socket;
      socket.onopen = (event) => {
        this.log("WebSocket connected");
        this.reconnectAttempts = 0;
        this.raise("connect", { event });
        while (this.queue.length > 0 && socket.readyState === WebSocket.OPEN) socket.send(this.queue.shift()!);
      };
      socket.onmessage = (event) => {
        this.log("Received message", event.data);
        let message: unknown;
        try {
          message = JSON.parse(String(event.data));
        } catch (error) {
          this.log("Message parsing error", error);
          this.raise("raw_message", { data: event.data });
          return;
        }
        const name =
          typeof message === "object" && message !== null && typeof (message as { event?: unknown }).event === "string"
            ? (message as { event: string }).event
            : "message";
        this.raise(name, message);
      };
      socket.onclose = (event) => {
        this.log("WebSocket closed", event.code, event.reason);
        this.raise("disconnect", { code: event.code, reason: event.reason, wasClean: event.wasClean });
        if (this.socket === socket) this.socket = null;
        if (!this.isManualClose) this.reconnect_later();
      };
      socket.onerror = (event) => {
        this.log("WebSocket error", event);
        this.raise("error", { event });
      };
    } catch (error) {
      this.log("WebSocket initialization error", error);
      this.reconnect_later();
    }
  }

  private reconnect_later() {
    if (this.reconnectAttempts >= this.options.maxReconnectAttempts) {
      this.log("Max reconnection attempts reached");
      this.raise("reconnect_failed", {});
      return;
    }
    this.reconnectAttempts += 1;
    const delay = reconnectDelay(this.reconnectAttempts, this.options);
    this.log(`Attempting to reconnect (${this.reconnectAttempts}), delay: ${delay}ms`);
    this.raise("reconnect_attempt", { attempt: this.reconnectAttempts });
    this.timer = setTimeout(() => this.connect(), delay);
  }

  send(message: unknown): boolean {
    const text = typeof message === "string" ? message : JSON.stringify(message);
    if (!this.isConnected()) {
      this.queue.push(text);
      return false;
    }
    try {
      this.socket!.send(text);
      return true;
    } catch (error) {
      this.log("Send error", error);
      return false;
    }
  }

  on(name: string, listener: Listener) {
    if (!this.listeners.has(name)) this.listeners.set(name, new Set());
    this.listeners.get(name)!.add(listener);
  }

  off(name: string, listener?: Listener) {
    if (!listener) this.listeners.delete(name);
    else this.listeners.get(name)?.delete(listener);
  }

  disconnect() {
    this.isManualClose = true;
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    this.socket?.close();
  }

  reconnect() {
    this.disconnect();
    this.connect();
  }

  isConnected(): boolean {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  attempts(): number {
    return this.reconnectAttempts;
  }
}
