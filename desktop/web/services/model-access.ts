// Keeps the signed-in user's model access document fresh: conditional requests with the kept ETag,
// a refresh every five minutes, a check every three minutes while the model service is still being
// set up, back-off while the gateway fails, and one status with a Chinese message for the screens.
//
//   const holder = createModelAccessHolder(() => createModelAccessClient({ baseUrl, getAccessToken }));
//   holder.open();  const client = holder.get();  client.subscribe(() => show(client.getSnapshot()));
import { parseModelAccessDocument, type ModelAccessDocument, type ManagedApiKey, type RouteLine } from "./model-access-document";
import type { FetchLike } from "./service-fetch";

export type ModelAccessCode =
  | "MODEL_GATEWAY_PROVISIONING"
  | "MODEL_GATEWAY_ACCOUNT_DISABLED"
  | "MODEL_GATEWAY_UNAUTHENTICATED"
  | "MODEL_GATEWAY_UPSTREAM_UNAVAILABLE"
  | "MODEL_GATEWAY_RATE_LIMITED";

const CODES: Record<ModelAccessCode, { status: number; retryable: boolean }> = {
  MODEL_GATEWAY_PROVISIONING: { status: 404, retryable: false },
  MODEL_GATEWAY_ACCOUNT_DISABLED: { status: 403, retryable: false },
  MODEL_GATEWAY_UNAUTHENTICATED: { status: 401, retryable: false },
  MODEL_GATEWAY_UPSTREAM_UNAVAILABLE: { status: 503, retryable: true },
  MODEL_GATEWAY_RATE_LIMITED: { status: 429, retryable: true },
};

function isCode(value: unknown): value is ModelAccessCode {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(CODES, value);
}

export class ModelAccessError extends Error {
  readonly code: ModelAccessCode;
  readonly status: number;
  readonly retryable: boolean;
  declare readonly retryAfterSeconds?: number;

  constructor(code: ModelAccessCode, options: { message?: string; cause?: unknown; retryAfterSeconds?: number | null } = {}) {
    super(options.message ?? code, options.cause !== undefined ? { cause: options.cause } : undefined);
    this.name = "ModelAccessError";
    this.code = code;
    this.status = CODES[code].status;
    this.retryable = CODES[code].retryable;
    if (this.retryable) this.retryAfterSeconds = clampRetryAfter(options.retryAfterSeconds ?? undefined, code);
  }
}

export type ModelAccessStatus =
  | "idle"
  | "loading"
  | "ready"
  | "no_usable_group"
  | "provisioning"
  | "account_disabled"
  | "unauthenticated"
  | "unavailable"
  | "disposed";

export const MODEL_ACCESS_MESSAGES: Partial<Record<ModelAccessStatus, string>> = {
  no_usable_group: "当前账号暂无可用分组",
  provisioning: "正在为你开通模型服务，每 3 分钟自动检查一次",
  account_disabled: "账号已停用",
  unauthenticated: "登录已失效，请重新登录",
  unavailable: "模型网关暂不可用，稍后自动重试",
};

export interface ModelAccessSnapshot {
  readonly status: ModelAccessStatus;
  readonly data: ModelAccessDocument | null;
  readonly error: ModelAccessError | null;
  readonly message: string | null;
  readonly fetching: boolean;
  readonly updatedAt: number | null;
  readonly nextRefreshAt: number | null;
}

const INITIAL: ModelAccessSnapshot = Object.freeze({
  status: "idle",
  data: null,
  error: null,
  message: null,
  fetching: false,
  updatedAt: null,
  nextRefreshAt: null,
});

export const REFRESH_INTERVAL_MS = 300000;
export const PROVISIONING_POLL_MS = 180000;
export const MODEL_ACCESS_TIMEOUT_MS = 15000;

function stripUrl(baseUrl: string, suffix: string): string {
  let url: URL | null = null;
  try {
    url = new URL(baseUrl);
  } catch {
    url = null;
  }
  if (!url || (url.protocol !== "https:" && url.protocol !== "http:")) {
    throw new TypeError("model access baseUrl must be an absolute http(s) URL");
  }
  return url.origin + url.pathname.replace(/\/+$/, "") + suffix;
}

export function modelAccessUrl(baseUrl: string): string {
  return stripUrl(baseUrl, "/model-gateway/v1/access");
}

/** Whole seconds to wait before retrying a retryable gateway code, within that code's bounds. */
export function clampRetryAfter(seconds: number | undefined | null, code: ModelAccessCode): number {
  const limited = code === "MODEL_GATEWAY_RATE_LIMITED";
  const [low, high, fallback] = limited ? [1, 1200, 60] : [30, 300, 30];
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || (limited && seconds < 0)) return fallback;
  return Math.min(high, Math.max(low, Math.ceil(seconds)));
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function gatewayErrorFromResponse(body: unknown, status: number, retryAfter: string | null | undefined): ModelAccessError {
  const error = isObject(body) && isObject(body.error) ? body.error : null;
  let code: ModelAccessCode;
  if (error && isCode(error.code)) code = error.code;
  else if (status === 401) code = "MODEL_GATEWAY_UNAUTHENTICATED";
  else if (status === 403) code = "MODEL_GATEWAY_ACCOUNT_DISABLED";
  else if (status === 404) code = "MODEL_GATEWAY_PROVISIONING";
  else if (status === 429) code = "MODEL_GATEWAY_RATE_LIMITED";
  else code = "MODEL_GATEWAY_UPSTREAM_UNAVAILABLE";
  let seconds: number | undefined;
  const header = typeof retryAfter === "string" ? retryAfter.trim() : "";
  if (/^\d+$/.test(header)) seconds = Number(header);
  else if (error && typeof error.retry_after_seconds === "number" && Number.isFinite(error.retry_after_seconds)) {
    seconds = error.retry_after_seconds;
  }
  return new ModelAccessError(code, { retryAfterSeconds: seconds });
}

async function readJson(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return undefined;
  }
}

export type ModelAccessAnswer =
  | { kind: "not_modified"; etag: string | null }
  | { kind: "ok"; data: ModelAccessDocument; etag: string | null };

export interface FetchModelAccessOptions {
  baseUrl: string;
  fetch?: FetchLike;
  ifNoneMatch?: string | null;
  timeoutMs?: number;
  signal?: AbortSignal;
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new Error("aborted");
}

/** One request for the access document. */
export async function fetchModelAccess(token: string, options: FetchModelAccessOptions): Promise<ModelAccessAnswer> {
  const url = modelAccessUrl(options.baseUrl);
  const headers: Record<string, string> = { Accept: "application/json", Authorization: `Bearer ${token}` };
  if (options.ifNoneMatch) headers["If-None-Match"] = options.ifNoneMatch;
  const caller = options.signal;
  if (caller?.aborted) throw abortReason(caller);

  const controller = new AbortController();
  const onAbort = () => controller.abort();
  caller?.addEventListener("abort", onAbort, { once: true });
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, options.timeoutMs ?? MODEL_ACCESS_TIMEOUT_MS);
  const fetcher = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  try {
    let response: Response;
    try {
      response = await fetcher(url, {
        method: "GET",
        headers,
        cache: "no-store",
        credentials: "omit",
        signal: controller.signal,
      });
    } catch (e) {
      if (caller?.aborted) throw abortReason(caller);
      throw new ModelAccessError("MODEL_GATEWAY_UPSTREAM_UNAVAILABLE", {
        message: timedOut ? "model access request timed out" : "model access unreachable",
        cause: e,
      });
    }
    const etag = response.headers.get("etag");
    if (response.status === 304) return { kind: "not_modified", etag };
    const body = await readJson(response);
    if (response.status === 200) {
      const data = parseModelAccessDocument(body);
      if (!data) throw new ModelAccessError("MODEL_GATEWAY_UPSTREAM_UNAVAILABLE", { message: "invalid model access response" });
      return { kind: "ok", data, etag };
    }
    throw gatewayErrorFromResponse(body, response.status, response.headers.get("retry-after"));
  } finally {
    clearTimeout(timer);
    caller?.removeEventListener("abort", onAbort);
  }
}

export interface ModelAccessClient {
  getSnapshot(): ModelAccessSnapshot;
  subscribe(listener: () => void): () => void;
  refresh(): Promise<ModelAccessSnapshot>;
  dispose(): void;
}

export interface ModelAccessClientOptions {
  baseUrl: string;
  getAccessToken: (options: { forceRefresh: boolean }) => Promise<string | null> | string | null;
  fetch?: FetchLike;
  refreshIntervalMs?: number;
  provisioningPollMs?: number;
  random?: () => number;
  timeoutMs?: number;
}

type Outcome = { answer: ModelAccessAnswer } | { missingToken: true } | { failure: ModelAccessError } | { cancelled: true };

export function createModelAccessClient(options: ModelAccessClientOptions): ModelAccessClient {
  modelAccessUrl(options.baseUrl);
  const refreshIntervalMs = options.refreshIntervalMs ?? REFRESH_INTERVAL_MS;
  const provisioningPollMs = options.provisioningPollMs ?? PROVISIONING_POLL_MS;
  const random = options.random ?? Math.random;
  const timeoutMs = options.timeoutMs ?? MODEL_ACCESS_TIMEOUT_MS;

  let snapshot: ModelAccessSnapshot = INITIAL;
  const listeners = new Set<() => void>();
  let disposed = false;
  let etag: string | null = null;
  let failures = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inFlight: Promise<ModelAccessSnapshot> | null = null;
  let current: AbortController | null = null;

  const publish = (changes: Partial<ModelAccessSnapshot>) => {
    snapshot = Object.freeze({ ...snapshot, ...changes });
    for (const listener of [...listeners]) {
      try {
        listener();
      } catch {
        // A listener's failure stays with it.
      }
    }
  };

  const cancelTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  // Returns the value for `nextRefreshAt`; the caller publishes it with the outcome.
  const setTimer = (delay: number | null, now: number): number | null => {
    cancelTimer();
    if (delay === null || disposed) return null;
    timer = setTimeout(() => {
      timer = undefined;
      void refresh();
    }, delay);
    return now + delay;
  };

  const jitter = (interval: number) => Math.round(interval * (0.9 + 0.2 * random()));

  const backoffMs = (error: ModelAccessError): number => {
    if (error.code === "MODEL_GATEWAY_RATE_LIMITED") return clampRetryAfter(error.retryAfterSeconds, error.code) * 1000;
    failures += 1;
    const base = 30 * 2 ** Math.min(failures - 1, 8);
    const retry = error.retryAfterSeconds ?? 30;
    return Math.min(300, Math.max(30, retry, base)) * 1000;
  };

  const applyFailure = (error: ModelAccessError, now: number) => {
    switch (error.code) {
      case "MODEL_GATEWAY_PROVISIONING": {
        etag = null;
        failures = 0;
        const next = setTimer(jitter(provisioningPollMs), now);
        publish({ status: "provisioning", data: null, error, message: MODEL_ACCESS_MESSAGES.provisioning!, fetching: false, nextRefreshAt: next });
        return;
      }
      case "MODEL_GATEWAY_ACCOUNT_DISABLED":
      case "MODEL_GATEWAY_UNAUTHENTICATED": {
        etag = null;
        failures = 0;
        const status = error.code === "MODEL_GATEWAY_ACCOUNT_DISABLED" ? "account_disabled" : "unauthenticated";
        const next = setTimer(null, now);
        publish({ status, data: null, error, message: MODEL_ACCESS_MESSAGES[status]!, fetching: false, nextRefreshAt: next });
        return;
      }
      default: {
        const next = setTimer(backoffMs(error), now);
        publish({ status: "unavailable", error, message: MODEL_ACCESS_MESSAGES.unavailable!, fetching: false, nextRefreshAt: next });
      }
    }
  };

  const apply = (outcome: Outcome) => {
    const now = Date.now();
    if ("cancelled" in outcome) return;
    if ("missingToken" in outcome) {
      etag = null;
      const next = setTimer(null, now);
      publish({
        status: "unauthenticated",
        data: null,
        error: new ModelAccessError("MODEL_GATEWAY_UNAUTHENTICATED"),
        message: MODEL_ACCESS_MESSAGES.unauthenticated!,
        fetching: false,
        nextRefreshAt: next,
      });
      return;
    }
    if ("failure" in outcome) {
      applyFailure(outcome.failure, now);
      return;
    }
    const { answer } = outcome;
    if (answer.kind === "not_modified" && !snapshot.data) {
      etag = null;
      applyFailure(new ModelAccessError("MODEL_GATEWAY_UPSTREAM_UNAVAILABLE", { message: "unexpected 304" }), now);
      return;
    }
    failures = 0;
    const data = answer.kind === "ok" ? answer.data : snapshot.data!;
    if (answer.etag) etag = answer.etag;
    else if (answer.kind === "ok") etag = null;
    const next = setTimer(jitter(refreshIntervalMs), now);
    publish({
      status: data.state,
      data,
      error: null,
      message: MODEL_ACCESS_MESSAGES[data.state] ?? null,
      fetching: false,
      updatedAt: now,
      nextRefreshAt: next,
    });
  };

  const attempt = async (forceRefresh: boolean, signal: AbortSignal): Promise<Outcome | "retry"> => {
    let token: string | null;
    try {
      token = await options.getAccessToken({ forceRefresh });
    } catch (e) {
      if (signal.aborted) return { cancelled: true };
      return { failure: new ModelAccessError("MODEL_GATEWAY_UPSTREAM_UNAVAILABLE", { message: "access token unavailable", cause: e }) };
    }
    if (signal.aborted) return { cancelled: true };
    if (!token) return { missingToken: true };
    try {
      const answer = await fetchModelAccess(token, {
        baseUrl: options.baseUrl,
        fetch: options.fetch,
        ifNoneMatch: snapshot.data ? etag : null,
        timeoutMs,
        signal,
      });
      return { answer };
    } catch (e) {
      if (signal.aborted) return { cancelled: true };
      const failure = e instanceof ModelAccessError ? e : new ModelAccessError("MODEL_GATEWAY_UPSTREAM_UNAVAILABLE", { cause: e });
      if (failure.code === "MODEL_GATEWAY_UNAUTHENTICATED" && !forceRefresh) return "retry";
      return { failure };
    }
  };

  const refresh = (): Promise<ModelAccessSnapshot> => {
    if (disposed) return Promise.resolve(snapshot);
    if (inFlight) return inFlight;
    cancelTimer();
    const controller = new AbortController();
    current = controller;
    publish({ status: snapshot.status === "idle" ? "loading" : snapshot.status, fetching: true, nextRefreshAt: null });
    const run = (async () => {
      let outcome = await attempt(false, controller.signal);
      if (outcome === "retry") outcome = await attempt(true, controller.signal);
      if (!disposed && current === controller) apply(outcome as Outcome);
      if (current === controller) current = null;
      inFlight = null;
      return snapshot;
    })();
    inFlight = run;
    return run;
  };

  return {
    getSnapshot: () => snapshot,
    subscribe(listener) {
      if (disposed) return () => undefined;
      listeners.add(listener);
      if (snapshot.status === "idle") void refresh();
      return () => {
        listeners.delete(listener);
      };
    },
    refresh,
    dispose() {
      if (disposed) return;
      disposed = true;
      cancelTimer();
      current?.abort();
      current = null;
      inFlight = null;
      etag = null;
      publish({ status: "disposed", data: null, error: null, message: null, fetching: false, nextRefreshAt: null });
      listeners.clear();
    },
  };
}

export interface ModelAccessHolder {
  get(): ModelAccessClient | null;
  open(): void;
  close(): void;
  subscribe(listener: () => void): () => void;
}

/** Creates a client on `open()` and disposes it on `close()`, so polling runs only while signed in. */
export function createModelAccessHolder(factory: () => ModelAccessClient): ModelAccessHolder {
  let client: ModelAccessClient | null = null;
  const listeners = new Set<() => void>();
  const notify = () => {
    for (const listener of [...listeners]) {
      try {
        listener();
      } catch {
        // Ignored, as for every store.
      }
    }
  };
  return {
    get: () => client,
    open() {
      if (client) return;
      client = factory();
      notify();
    },
    close() {
      if (!client) return;
      const closing = client;
      client = null;
      closing.dispose();
      notify();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

// ---- what the tool connection page receives ----

export interface PageRelayLine extends RouteLine {
  readonly vendor: string | null;
}

export interface PageRelay {
  readonly baseUrl: string;
  readonly lines: readonly PageRelayLine[];
  readonly key: string;
}

export interface PageSnapshot {
  apiBaseUrl: string;
  keys: readonly ManagedApiKey[];
  groups: { name: string; description: string; ratio: number }[];
  models: { name: string; groups: readonly string[]; endpoints: readonly string[] }[];
  relay?: PageRelay;
}

const LEADING_WORD = /^[\p{L}\p{N}]*/u;

/** A group whose trimmed description starts with the word "对话" and no further letters or digits. */
export function isChatGroupDescription(description: string): boolean {
  return (LEADING_WORD.exec(description.trim())?.[0] ?? "") === "对话";
}

export function toPageSnapshot(snapshot: ModelAccessSnapshot): PageSnapshot | null {
  const data = snapshot.data;
  if (!data) return null;
  const page: PageSnapshot = {
    apiBaseUrl: data.apiBaseUrl,
    keys: [...data.keys],
    groups: data.groups.map(({ name, description, ratio }) => ({ name, description, ratio })),
    models: data.models.map(({ name, groups, endpoints }) => ({ name, groups, endpoints })),
  };
  const relay = data.relay;
  if (relay) {
    const firstByName = new Map<string, string>();
    for (const group of data.groups) if (!firstByName.has(group.name)) firstByName.set(group.name, group.description);
    const vendorOf = new Map<string, string | null>();
    for (const model of data.models) vendorOf.set(model.name, model.vendor);
    const lines = relay.lines
      .filter((line) => firstByName.has(line.group) && isChatGroupDescription(firstByName.get(line.group)!))
      .map((line) => Object.freeze({ ...line, vendor: vendorOf.get(line.model) ?? null }));
    const pageRelay = { baseUrl: relay.baseUrl, lines } as { baseUrl: string; lines: PageRelayLine[]; key: string };
    Object.defineProperty(pageRelay, "key", { get: () => relay.key, enumerable: false });
    page.relay = Object.freeze(pageRelay);
  }
  return page;
}
