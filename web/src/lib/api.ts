// The page's one HTTP client: every view reaches the server through it.
import { t } from "../i18n";
export type Params = Record<string, string | number | boolean | null | undefined | Array<string | number>>;

export interface RequestOptions {
  params?: Params;
  headers?: Record<string, string>;
  responseType?: "json" | "text" | "blob";
  /** Given the answer's headers before its body is read (for notes a route sends beside it). */
  onHeaders?: (headers: Headers) => void;
}

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status?: number,
    readonly body?: unknown,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

export function queryString(params?: Params): string {
  if (!params) return "";
  const search = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value === undefined || value === null) continue;
    if (Array.isArray(value)) value.forEach((v) => search.append(key, String(v)));
    else search.append(key, String(value));
  }
  const text = search.toString();
  return text ? `?${text}` : "";
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Rule 1: a 2xx answer whose JSON carries a `code` outside 200-299 is a failure. */
export function failureOfBody(body: unknown): string | null {
  if (!isObject(body) || typeof body.code !== "number") return null;
  const code = body.code;
  if (code >= 200 && code < 300) return null;
  const data = body.data;
  if (isObject(data) && data.error !== undefined && data.error !== null) return String(data.error);
  if (body.message !== undefined && body.message !== null && body.message !== "") return String(body.message);
  return t("api_error_code", { code });
}

export class ApiClient {
  private base = "";
  readonly headers: Record<string, string> = { "Content-Type": "application/json" };

  get baseURL(): string {
    return this.base;
  }

  updateBaseURL(url: string) {
    this.base = url;
  }

  addToken(token: string) {
    this.headers["Authorization"] = `Bearer ${token}`;
  }

  async request<T = unknown>(method: string, path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
    const url = `${this.base}${path}${queryString(options.params)}`;
    const headers = { ...this.headers, ...options.headers };
    let payload: BodyInit | undefined;
    if (body instanceof FormData || body instanceof Blob) {
      payload = body;
      if (body instanceof FormData) delete headers["Content-Type"];
    } else if (body !== undefined) {
      payload = typeof body === "string" ? body : JSON.stringify(body);
    }
    let response: Response;
    try {
      response = await fetch(url, { method, headers, body: payload });
    } catch (error) {
      throw new ApiError(error instanceof Error && error.message ? `Network Error: ${error.message}` : "Network Error");
    }
    options.onHeaders?.(response.headers);
    const decoded = await decode(response, options.responseType);
    if (!response.ok) {
      const message = isObject(decoded) && typeof decoded.message === "string" && decoded.message !== "" ? decoded.message : null;
      throw new ApiError(message ?? `Request failed with status code ${response.status}`, response.status, decoded);
    }
    const failure = failureOfBody(decoded);
    if (failure !== null) throw new ApiError(failure, response.status, decoded);
    return decoded as T;
  }

  get<T = unknown>(path: string, options?: RequestOptions) {
    return this.request<T>("GET", path, undefined, options);
  }
  delete<T = unknown>(path: string, options?: RequestOptions) {
    return this.request<T>("DELETE", path, undefined, options);
  }
  head<T = unknown>(path: string, options?: RequestOptions) {
    return this.request<T>("HEAD", path, undefined, options);
  }
  post<T = unknown>(path: string, body?: unknown, options?: RequestOptions) {
    return this.request<T>("POST", path, body, options);
  }
  put<T = unknown>(path: string, body?: unknown, options?: RequestOptions) {
    return this.request<T>("PUT", path, body, options);
  }
  patch<T = unknown>(path: string, body?: unknown, options?: RequestOptions) {
    return this.request<T>("PATCH", path, body, options);
  }
}

async function decode(response: Response, type: RequestOptions["responseType"]): Promise<unknown> {
  if (type === "blob") return response.blob();
  const text = await response.text();
  if (type === "text") return text;
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export const api = new ApiClient();

/** The key/value entry under `key`, or null while it is not set yet. Read through the list route,
 * which answers an empty list for an absent key where the by-key route answers an error. */
export async function readKv<T = unknown>(key: string): Promise<{ key: string; value?: T; [field: string]: unknown } | null> {
  const rows = await api.get<Array<{ key: string; value?: T }>>("/api/kv", { params: { key, limit: -1 } });
  return (Array.isArray(rows) ? rows : []).find((row) => row.key === key) ?? null;
}
