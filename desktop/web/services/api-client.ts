// JSON requests to the service's console on behalf of the signed-in user: the bearer token, one retry
// after a 401 (first through a token refresh, then through a browser sign-in), a timeout on each send,
// and every failure as a `ClientAuthError` with a stable code.
//
//   const api = new ApiClient({ baseUrl, tokenSource: client, fetch: serviceFetch });
//   const balance = await fetchBalance(api, controller.signal);
import { ApiError, ClientAuthError, ReauthenticationRequiredError } from "./errors";
import type { FetchLike } from "./service-fetch";

export interface TokenSource {
  getAccessToken(): Promise<string>;
  handleUnauthorized(): Promise<boolean>;
}

export interface ApiClientOptions {
  baseUrl?: string;
  tokenSource: TokenSource;
  fetch?: FetchLike;
  timeoutMs?: number;
  onReauthenticationRequired?: () => Promise<boolean> | boolean;
}

const MSG_UNREACHABLE = "无法连接服务，请检查网络后重试。";

function invalidPath(): ClientAuthError {
  return new ClientAuthError("请求路径必须是站内绝对路径。", "invalid_api_path");
}

export function resolveApiUrl(baseUrl: string, path: string): string {
  if (!path.startsWith("/") || path.startsWith("//") || path.includes("\\")) throw invalidPath();
  const url = baseUrl + path;
  if (baseUrl !== "") {
    try {
      if (new URL(baseUrl).origin !== new URL(url).origin) throw invalidPath();
    } catch (e) {
      throw e instanceof ClientAuthError ? e : invalidPath();
    }
  }
  return url;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function toApiError(status: number, body: unknown): ApiError {
  const error = isObject(body) && isObject(body.error) ? body.error : null;
  let message = `请求失败（${status}）。`;
  if (error && typeof error.message === "string") message = error.message;
  else if (isObject(body) && typeof body.message === "string") message = body.message;
  const code = error?.code;
  const serverCode = typeof code === "string" && (code.startsWith("AUTH_") || code.startsWith("EXCHANGE_")) ? code : undefined;
  return new ApiError(message, status, serverCode);
}

export class ApiClient {
  private readonly baseUrl: string;
  private readonly tokenSource: TokenSource;
  private readonly fetcher: FetchLike;
  private readonly timeoutMs: number;
  private readonly onReauthenticationRequired?: () => Promise<boolean> | boolean;

  constructor(options: ApiClientOptions) {
    this.baseUrl = (options.baseUrl ?? "").replace(/\/+$/, "");
    this.tokenSource = options.tokenSource;
    this.fetcher = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.timeoutMs = options.timeoutMs ?? 15000;
    this.onReauthenticationRequired = options.onReauthenticationRequired;
  }

  /** The parsed JSON body, or undefined for 204 and 205. */
  async request<T = unknown>(path: string, init: RequestInit = {}): Promise<T | undefined> {
    const url = resolveApiUrl(this.baseUrl, path);
    for (let attempt = 0; ; attempt++) {
      const token = await this.tokenSource.getAccessToken();
      const headers = new Headers(init.headers);
      headers.set("Accept", "application/json");
      if (init.body !== undefined && init.body !== null) headers.set("Content-Type", "application/json");
      headers.set("Authorization", `Bearer ${token}`);
      const response = await this.send(url, { ...init, headers, credentials: "omit", cache: "no-store" });

      if (response.status === 401 && attempt === 0) {
        await response.body?.cancel().catch(() => undefined);
        if (await this.tokenSource.handleUnauthorized()) continue;
        if (this.onReauthenticationRequired && (await this.onReauthenticationRequired())) continue;
        throw new ReauthenticationRequiredError();
      }
      if (response.status === 204 || response.status === 205) return undefined;
      let body: unknown = undefined;
      try {
        body = await response.json();
      } catch {
        body = undefined;
      }
      if (response.status < 200 || response.status > 299) throw toApiError(response.status, body);
      if (body === undefined || body === null) {
        throw new ClientAuthError("服务返回了非 JSON 响应。", "invalid_bff_response");
      }
      return body as T;
    }
  }

  // One send, bounded until the response headers arrive; the caller's signal is linked in.
  private async send(url: string, init: RequestInit): Promise<Response> {
    const controller = new AbortController();
    const callerSignal = init.signal ?? undefined;
    let timedOut = false;
    const onCallerAbort = () => controller.abort();
    if (callerSignal?.aborted) controller.abort();
    else callerSignal?.addEventListener("abort", onCallerAbort, { once: true });
    const timer =
      Number.isFinite(this.timeoutMs) && this.timeoutMs > 0
        ? setTimeout(() => {
            timedOut = true;
            controller.abort();
          }, this.timeoutMs)
        : undefined;
    try {
      return await this.fetcher(url, { ...init, signal: controller.signal });
    } catch (e) {
      if (e instanceof ClientAuthError) throw e;
      if (timedOut) throw new ClientAuthError("服务请求超时，请稍后重试。", "bff_timeout", { cause: e });
      if (callerSignal?.aborted) throw new ClientAuthError("请求已取消。", "request_aborted", { cause: e });
      throw new ClientAuthError(MSG_UNREACHABLE, "api_unreachable", { cause: e });
    } finally {
      clearTimeout(timer);
      callerSignal?.removeEventListener("abort", onCallerAbort);
    }
  }
}

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** The account balance in USD, or null for any failure or a document that fails its checks. */
export async function fetchBalance(api: ApiClient, signal?: AbortSignal): Promise<number | null> {
  try {
    const doc = await api.request<Record<string, unknown>>("/model-gateway/v1/balance", { method: "GET", signal });
    if (!isObject(doc)) return null;
    const { currency, balance, used, generated_at } = doc;
    if (currency !== "USD" || !finite(balance) || !finite(used) || used < 0) return null;
    if (typeof generated_at !== "string" || Number.isNaN(Date.parse(generated_at))) return null;
    return balance;
  } catch {
    return null;
  }
}

export function formatUsd(amount: number): string {
  return `${amount < 0 ? "-" : ""}$${Math.abs(amount).toFixed(2)}`;
}
