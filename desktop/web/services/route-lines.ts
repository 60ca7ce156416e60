// The public health figures of the route lines, polled once a minute while anybody watches them. A
// failed attempt only sets `failed`; the last good document stays.
//
//   const lines = createRouteLineStatusClient({ baseUrl, fetch: serviceFetch });
//   const stop = lines.subscribe(() => show(lines.getSnapshot().data));
import type { FetchLike } from "./service-fetch";

export type LineHealth = "healthy" | "degraded" | "unavailable" | "unknown";
export type LineTag = "hot" | "stable" | "fast_first_token" | "fast_output" | "fast_response";

export interface StatusPoint {
  readonly at: string;
  readonly status: LineHealth;
  readonly successRate: number | null;
}

export interface UpstreamGroup {
  readonly name: string | null;
  readonly description: string | null;
}

export interface RouteLineStatus {
  readonly group: string;
  readonly model: string;
  readonly status: LineHealth;
  readonly successRate: number | null;
  readonly latencyMs: number | null;
  readonly ttftMs: number | null;
  readonly tps: number | null;
  readonly activeHours: number | null;
  readonly tags: readonly LineTag[];
  readonly dataAt: string | null;
  readonly series: readonly StatusPoint[];
  readonly upstreamGroups: readonly UpstreamGroup[];
}

export interface RouteLineStatusDocument {
  readonly version: 1;
  readonly generatedAt: string;
  readonly updatedAt: string | null;
  readonly windowHours: number;
  readonly lines: readonly RouteLineStatus[];
}

export interface RouteLineStatusSnapshot {
  readonly data: RouteLineStatusDocument | null;
  readonly updatedAt: number | null;
  readonly failed: boolean;
}

const HEALTH = new Set(["healthy", "degraded", "unavailable", "unknown"]);
const TAGS = new Set(["hot", "stable", "fast_first_token", "fast_output", "fast_response"]);
const LETTERS: Record<string, LineHealth> = { h: "healthy", d: "degraded", u: "unavailable", n: "unknown" };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function inRange(value: unknown, low: number, high: number): number | null {
  return typeof value === "number" && Number.isFinite(value) && value >= low && value <= high ? value : null;
}

function dateTime(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" && !Number.isNaN(Date.parse(value)) ? value : null;
}

function nonEmpty(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

function readPoint(point: unknown): StatusPoint | null {
  if (!Array.isArray(point) || point.length !== 3) return null;
  const [time, letter, rate] = point;
  if (typeof time !== "number" || !Number.isFinite(time) || time <= 0) return null;
  const at = new Date(time * 1000);
  if (Number.isNaN(at.getTime())) return null;
  const status = typeof letter === "string" && Object.prototype.hasOwnProperty.call(LETTERS, letter) ? LETTERS[letter] : "unknown";
  return { at: at.toISOString(), status, successRate: inRange(rate, 0, 100) };
}

function readUpstreamGroups(value: unknown): UpstreamGroup[] {
  if (!Array.isArray(value)) return [];
  const groups: UpstreamGroup[] = [];
  for (const entry of value.slice(0, 16)) {
    if (!isObject(entry)) continue;
    const name = typeof entry.name === "string" ? entry.name.trim() : "";
    const description = typeof entry.description === "string" ? entry.description.trim() : "";
    if (name === "" && description === "") continue;
    groups.push({ name: name || null, description: description || null });
  }
  return groups;
}

function readLine(entry: unknown): RouteLineStatus | null {
  if (!isObject(entry) || !nonEmpty(entry.group) || !nonEmpty(entry.model)) return null;
  const series = Array.isArray(entry.series)
    ? entry.series.map(readPoint).filter((p): p is StatusPoint => p !== null).slice(-24)
    : [];
  return {
    group: entry.group,
    model: entry.model,
    status: typeof entry.status === "string" && HEALTH.has(entry.status) ? (entry.status as LineHealth) : "unknown",
    successRate: inRange(entry.success_rate, 0, 100),
    latencyMs: inRange(entry.latency_ms, 0, 86400000),
    ttftMs: inRange(entry.ttft_ms, 0, 86400000),
    tps: inRange(entry.tps, 0, 1000000),
    activeHours: inRange(entry.active_hours, 0, 8760),
    tags: Array.isArray(entry.tags) ? (entry.tags.filter((t) => typeof t === "string" && TAGS.has(t)) as LineTag[]) : [],
    dataAt: dateTime(entry.data_at),
    series,
    upstreamGroups: readUpstreamGroups(entry.upstream_groups),
  };
}

function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const child of Object.values(value as Record<string, unknown>)) deepFreeze(child);
  }
  return value;
}

/** The kept document, or null when `version`, `generated_at` or `lines` break their rules. */
export function parseRouteLineStatusDocument(body: unknown): RouteLineStatusDocument | null {
  if (!isObject(body) || body.version !== 1) return null;
  const generatedAt = dateTime(body.generated_at);
  if (generatedAt === null || !Array.isArray(body.lines)) return null;
  return deepFreeze({
    version: 1 as const,
    generatedAt,
    updatedAt: dateTime(body.updated_at),
    windowHours: inRange(body.window_hours, 1, 8760) ?? 24,
    lines: body.lines.map(readLine).filter((l): l is RouteLineStatus => l !== null),
  });
}

export function routeLineStatusUrl(baseUrl: string): string {
  let url: URL | null;
  try {
    url = new URL(baseUrl);
  } catch {
    url = null;
  }
  if (!url || (url.protocol !== "https:" && url.protocol !== "http:")) {
    throw new TypeError("model access baseUrl must be an absolute http(s) URL");
  }
  return url.origin + url.pathname.replace(/\/+$/, "") + "/model-gateway/v1/public/lines";
}

export interface RouteLineStatusClient {
  getSnapshot(): RouteLineStatusSnapshot;
  subscribe(listener: () => void): () => void;
  refresh(): Promise<void>;
  dispose(): void;
}

export interface RouteLineStatusClientOptions {
  baseUrl: string;
  fetch?: FetchLike;
  intervalMs?: number;
  now?: () => number;
  timeoutMs?: number;
}

export function createRouteLineStatusClient(options: RouteLineStatusClientOptions): RouteLineStatusClient {
  const url = routeLineStatusUrl(options.baseUrl);
  const fetcher = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const intervalMs = options.intervalMs ?? 60000;
  const now = options.now ?? Date.now;
  const timeoutMs = options.timeoutMs ?? 15000;

  let snapshot: RouteLineStatusSnapshot = Object.freeze({ data: null, updatedAt: null, failed: false });
  const listeners = new Set<() => void>();
  let disposed = false;
  let etag: string | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inFlight: Promise<void> | null = null;
  let current: AbortController | null = null;

  const publish = (changes: Partial<RouteLineStatusSnapshot>) => {
    snapshot = Object.freeze({ ...snapshot, ...changes });
    for (const listener of [...listeners]) {
      try {
        listener();
      } catch {
        // Ignored.
      }
    }
  };
  const markFailed = () => {
    if (!snapshot.failed) publish({ failed: true });
  };
  const resetTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    if (disposed || listeners.size === 0) return;
    timer = setTimeout(() => {
      timer = undefined;
      void refresh();
    }, intervalMs);
  };

  const fetchOnce = async () => {
    const controller = new AbortController();
    current = controller;
    const timeout = setTimeout(() => controller.abort(), timeoutMs);
    try {
      const headers: Record<string, string> = { accept: "application/json" };
      if (snapshot.data && etag) headers["If-None-Match"] = etag;
      const response = await fetcher(url, { method: "GET", headers, signal: controller.signal });
      if (disposed) return;
      if (response.status === 304 && snapshot.data) {
        publish({ updatedAt: now(), failed: false });
        return;
      }
      let document: RouteLineStatusDocument | null = null;
      if (response.status === 200) {
        let body: unknown;
        try {
          body = await response.json();
        } catch {
          body = undefined;
        }
        document = parseRouteLineStatusDocument(body);
      }
      if (disposed) return;
      if (!document) {
        markFailed();
        return;
      }
      etag = response.headers.get("etag");
      publish({ data: document, updatedAt: now(), failed: false });
    } catch {
      if (!disposed) markFailed();
    } finally {
      clearTimeout(timeout);
      if (current === controller) current = null;
    }
  };

  const refresh = (): Promise<void> => {
    if (disposed) return Promise.resolve();
    if (inFlight) return inFlight;
    const run = fetchOnce().finally(() => {
      inFlight = null;
      resetTimer();
    });
    inFlight = run;
    return run;
  };

  return {
    getSnapshot: () => snapshot,
    subscribe(listener) {
      if (disposed) return () => undefined;
      listeners.add(listener);
      if (listeners.size === 1) void refresh();
      return () => {
        if (!listeners.delete(listener)) return;
        if (listeners.size === 0 && timer !== undefined) {
          clearTimeout(timer);
          timer = undefined;
        }
      };
    },
    refresh,
    dispose() {
      disposed = true;
      if (timer !== undefined) clearTimeout(timer);
      timer = undefined;
      current?.abort();
      listeners.clear();
    },
  };
}
