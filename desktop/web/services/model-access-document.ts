// The model gateway's access document in the form the front end keeps: validated all or nothing
// (only a bad relay is dropped on its own), deeply frozen, and with every secret key behind an
// accessor so that no serialised, text or debug form of the document ever carries one.
//
//   const doc = parseModelAccessDocument(await response.json());
//   if (doc) useKey(doc.keys[0].key);   // JSON.stringify(doc) shows only masked keys
import { buildSettings } from "./config";
import { legacyPricing, readPricing, unknownPricing, type GatewayPricing } from "./pricing";

export interface GatewayGroup {
  readonly name: string;
  readonly description: string;
  readonly ratio: number;
}

export interface GatewayModel {
  readonly name: string;
  readonly description: string;
  readonly icon: string;
  readonly tags: readonly string[];
  readonly vendorId: number | null;
  readonly vendor: string | null;
  readonly quotaType: number;
  readonly modelRatio: number;
  readonly modelPrice: number;
  readonly completionRatio: number;
  readonly cacheRatio: number | null;
  readonly pricing: GatewayPricing;
  readonly groups: readonly string[];
  readonly endpoints: readonly string[];
}

export interface GatewayVendor {
  readonly id: number;
  readonly name: string;
  readonly description: string;
  readonly icon: string;
}

export interface MonitorFigures {
  readonly avgLatencyMs: number;
  readonly successRate: number;
  readonly avgTps: number;
}

export interface UptimeMonitor {
  readonly name: string;
  readonly uptime: number;
  readonly status: number;
  readonly group: string;
}

export interface UptimeCategory {
  readonly category: string;
  readonly monitors: readonly UptimeMonitor[];
}

export interface GatewayMonitor {
  readonly windowStart: number;
  readonly windowEnd: number;
  readonly summary: MonitorFigures | null;
  readonly models: readonly (MonitorFigures & { readonly name: string })[];
  readonly uptime: readonly UptimeCategory[];
}

export interface RouteLine {
  readonly alias: string;
  readonly model: string;
  readonly group: string;
  readonly ratio: number;
}

export type AccessState = "ready" | "no_usable_group";

export interface ModelAccessDocument {
  readonly version: 1;
  readonly state: AccessState;
  readonly generatedAt: string;
  readonly apiBaseUrl: string;
  readonly keys: readonly ManagedApiKey[];
  readonly groups: readonly GatewayGroup[];
  readonly models: readonly GatewayModel[];
  readonly vendors: readonly GatewayVendor[];
  readonly monitor: GatewayMonitor | null;
  readonly relay: ManagedRelayKey | null;
}

const INSPECT = Symbol.for("nodejs.util.inspect.custom");

/** The masked form of a secret key: prefix and "****" when short, else prefix, "…" and the last four. */
export function maskKey(key: string, prefix: string = buildSettings.secretKeyPrefix): string {
  const rest = prefix !== "" && key.startsWith(prefix) ? key.slice(prefix.length) : key;
  if (rest.length < 12) return `${prefix}****`;
  return `${prefix}\u2026${rest.slice(-4)}`;
}

export class ManagedApiKey {
  readonly id: number;
  readonly name: string;
  readonly group: string;
  readonly status: "enabled" | "disabled";
  readonly masked: string;
  readonly #key: string;

  constructor(fields: { id: number; name: string; group: string; status: "enabled" | "disabled"; key: string }, prefix: string) {
    this.id = fields.id;
    this.name = fields.name;
    this.group = fields.group;
    this.status = fields.status;
    this.#key = fields.key;
    this.masked = maskKey(fields.key, prefix);
    Object.freeze(this);
  }

  get key(): string {
    return this.#key;
  }

  toJSON() {
    return { id: this.id, name: this.name, group: this.group, key: this.masked, status: this.status };
  }

  toString(): string {
    return `${this.name}(${this.masked})`;
  }

  [INSPECT](): string {
    return `ManagedApiKey { id: ${this.id}, name: '${this.name}', key: '${this.masked}', status: '${this.status}' }`;
  }
}

export class ManagedRelayKey {
  readonly baseUrl: string;
  readonly lines: readonly RouteLine[];
  readonly masked: string;
  readonly #key: string;

  constructor(fields: { key: string; baseUrl: string; lines: RouteLine[] }, prefix: string) {
    this.baseUrl = fields.baseUrl;
    this.lines = Object.freeze(fields.lines.map((line) => Object.freeze({ ...line })));
    this.#key = fields.key;
    this.masked = maskKey(fields.key, prefix);
    Object.freeze(this);
  }

  get key(): string {
    return this.#key;
  }

  toJSON() {
    return { key: this.masked, baseUrl: this.baseUrl, lines: this.lines };
  }

  toString(): string {
    return `relay(${this.masked})`;
  }

  [INSPECT](): string {
    return `ManagedRelayKey { key: '${this.masked}', baseUrl: '${this.baseUrl}', lines: ${this.lines.length} }`;
  }
}

// ---- value tests ----

class Invalid extends Error {}
const fail = (): never => {
  throw new Invalid();
};

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
const isText = (value: unknown): value is string => typeof value === "string";
const isFinite_ = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);
const isId = (value: unknown): value is number =>
  typeof value === "number" && Number.isInteger(value) && value > 0 && value <= Number.MAX_SAFE_INTEGER;
const isHttpUrl = (value: unknown): value is string => isText(value) && /^https?:\/\//i.test(value);
const isDateTime = (value: unknown): value is string => isText(value) && value.trim() !== "" && !Number.isNaN(Date.parse(value));
const textOr = (value: unknown): string => (isText(value) ? value : "");

function isSecretKey(value: unknown, prefix: string): value is string {
  return isText(value) && value.startsWith(prefix) && /^[\x21-\x7e]+$/.test(value.slice(prefix.length));
}

function need<T>(ok: (v: unknown) => v is T, value: unknown): T {
  return ok(value) ? value : fail();
}

function list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : fail();
}

function textList(value: unknown): string[] {
  const items = list(value);
  return items.every(isText) ? (items as string[]) : fail();
}

function readKey(entry: unknown, prefix: string, namePrefix: string): ManagedApiKey {
  if (!isObject(entry)) fail();
  const e = entry as Record<string, unknown>;
  const name = need(isText, e.name);
  if (!name.startsWith(namePrefix) || name.length <= namePrefix.length) fail();
  const key = isSecretKey(e.key, prefix) ? e.key : fail();
  return new ManagedApiKey(
    { id: need(isId, e.id), name, group: need(isText, e.group), key, status: e.status === "enabled" ? "enabled" : "disabled" },
    prefix,
  );
}

function readGroup(entry: unknown): GatewayGroup {
  if (!isObject(entry)) fail();
  const e = entry as Record<string, unknown>;
  return { name: need(isText, e.name), description: textOr(e.description), ratio: need(isFinite_, e.ratio) };
}

function readModel(entry: unknown): GatewayModel {
  if (!isObject(entry)) fail();
  const e = entry as Record<string, unknown>;
  const name = need(isText, e.name);
  if (name === "") fail();
  const quotaType = need(isFinite_, e.quota_type);
  const modelRatio = need(isFinite_, e.model_ratio);
  const modelPrice = need(isFinite_, e.model_price);
  const completionRatio = need(isFinite_, e.completion_ratio);
  const cacheRatio = isFinite_(e.cache_ratio) ? e.cache_ratio : null;
  const groups = textList(e.groups);
  const endpoints = textList(e.endpoints);
  const pricing =
    "pricing" in e
      ? (readPricing(e.pricing) ?? unknownPricing("expr"))
      : legacyPricing(quotaType, modelRatio, modelPrice, completionRatio, cacheRatio, endpoints);
  return {
    name,
    description: textOr(e.description),
    icon: textOr(e.icon),
    tags: Array.isArray(e.tags) && e.tags.every(isText) ? [...e.tags] : [],
    vendorId: isId(e.vendor_id) ? e.vendor_id : null,
    vendor: isText(e.vendor) && e.vendor !== "" ? e.vendor : null,
    quotaType,
    modelRatio,
    modelPrice,
    completionRatio,
    cacheRatio,
    pricing,
    groups: [...groups],
    endpoints: [...endpoints],
  };
}

function readVendor(entry: unknown): GatewayVendor {
  if (!isObject(entry)) fail();
  const e = entry as Record<string, unknown>;
  return { id: need(isId, e.id), name: need(isText, e.name), description: textOr(e.description), icon: textOr(e.icon) };
}

function readFigures(value: unknown): MonitorFigures {
  if (!isObject(value)) fail();
  const v = value as Record<string, unknown>;
  return {
    avgLatencyMs: need(isFinite_, v.avg_latency_ms),
    successRate: need(isFinite_, v.success_rate),
    avgTps: need(isFinite_, v.avg_tps),
  };
}

function readMonitor(value: unknown): GatewayMonitor {
  if (!isObject(value)) fail();
  const v = value as Record<string, unknown>;
  if (!("summary" in v)) fail();
  return {
    windowStart: need(isFinite_, v.window_start),
    windowEnd: need(isFinite_, v.window_end),
    summary: v.summary === null ? null : readFigures(v.summary),
    models: list(v.models).map((m) => ({ name: need(isText, (m as Record<string, unknown> | null)?.name), ...readFigures(m) })),
    uptime: list(v.uptime).map((c) => {
      if (!isObject(c)) fail();
      const cat = c as Record<string, unknown>;
      return {
        category: need(isText, cat.category),
        monitors: list(cat.monitors).map((m) => {
          if (!isObject(m)) fail();
          const mon = m as Record<string, unknown>;
          return {
            name: need(isText, mon.name),
            uptime: need(isFinite_, mon.uptime),
            status: need(isFinite_, mon.status),
            group: mon.group === undefined ? "" : need(isText, mon.group),
          };
        }),
      };
    }),
  };
}

function readRelay(value: unknown, prefix: string): ManagedRelayKey | null {
  if (value === undefined || value === null) return null;
  try {
    if (!isObject(value)) fail();
    const v = value as Record<string, unknown>;
    const key = isSecretKey(v.key, prefix) ? v.key : fail();
    const baseUrl = need(isHttpUrl, v.base_url);
    const lines = v.lines === undefined || v.lines === null ? [] : list(v.lines).map((entry): RouteLine => {
      if (!isObject(entry)) fail();
      const r = entry as Record<string, unknown>;
      const alias = need(isText, r.alias);
      const model = need(isText, r.model);
      if (alias === "" || model === "") fail();
      return { alias, model, group: need(isText, r.group), ratio: need(isFinite_, r.ratio) };
    });
    return new ManagedRelayKey({ key, baseUrl, lines }, prefix);
  } catch (e) {
    if (e instanceof Invalid) return null;
    throw e;
  }
}

function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const child of Object.values(value as Record<string, unknown>)) deepFreeze(child);
  }
  return value;
}

/**
 * The kept document, or null when any rule fails. Pure: the input is not changed. `prefix` begins
 * every secret key and `keyNamePrefix` every key's name (both settings of the build).
 */
export function parseModelAccessDocument(
  body: unknown,
  prefix: string = buildSettings.secretKeyPrefix,
  keyNamePrefix: string = buildSettings.keyNamePrefix,
): ModelAccessDocument | null {
  try {
    if (!isObject(body)) fail();
    const b = body as Record<string, unknown>;
    if (b.version !== 1) fail();
    const state = b.state === "ready" || b.state === "no_usable_group" ? b.state : fail();
    const generatedAt = need(isDateTime, b.generated_at);
    const apiBaseUrl = need(isHttpUrl, b.api_base_url);
    const keys = list(b.keys).map((k) => readKey(k, prefix, keyNamePrefix));
    const groups = list(b.groups).map(readGroup);
    const models = list(b.models).map(readModel);
    const vendors = list(b.vendors).map(readVendor);
    const monitor = b.monitor === undefined || b.monitor === null ? null : readMonitor(b.monitor);
    const derived: AccessState = keys.some((k) => k.status === "enabled") ? "ready" : "no_usable_group";
    if (state !== derived) fail();
    const relay = readRelay(b.relay, prefix);
    return deepFreeze({
      version: 1 as const,
      state,
      generatedAt,
      apiBaseUrl,
      keys,
      groups,
      models,
      vendors,
      monitor,
      relay,
    });
  } catch (e) {
    if (e instanceof Invalid) return null;
    throw e;
  }
}
