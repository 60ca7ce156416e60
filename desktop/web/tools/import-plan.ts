// Turns the user's choices on the connection page and the signed-in user's model access snapshot into
// one import plan for the native side, or into one of eight refusal reasons. Every check that depends
// on keys, groups and models happens here: a refused selection never leaves the front end. The plan
// carries a small JSON note that the native side keeps with the connection and hands back in the
// tool's status, so the page knows what it wrote last time.
//
//   const result = buildImportPlan(snapshot, { tool: "codex", group: "*", model: null, fastModel: null });
//   if (result.ok) await device.applyImport(result.plan); else show(refusalView(label, result.reason));
import {
  acceptsEndpoints,
  baseUrlFor,
  DEFAULT_CONTEXT_WINDOW,
  offersContextWindow,
  profileOf,
} from "./catalogue";

/** What this file reads of the model access snapshot; `key` of keys and relay is the secret accessor. */
export interface PlanSnapshot {
  readonly apiBaseUrl: string;
  readonly keys: readonly { readonly group: string; readonly status: string; readonly key: string }[];
  readonly groups: readonly { readonly name: string; readonly description: string; readonly ratio: number }[];
  readonly models: readonly { readonly name: string; readonly groups: readonly string[]; readonly endpoints: readonly string[] }[];
  readonly relay?: {
    readonly key: string;
    readonly baseUrl: string;
    readonly lines: readonly { readonly alias: string; readonly model: string; readonly group: string; readonly ratio: number; readonly vendor?: string | null }[];
  };
}

export const RELAY_GROUP = "*";
export const CONNECTION_NAME = "vantrel";

export interface OfferedGroup {
  name: string;
  relay?: true;
  description: string;
  ratio: number;
  models: string[];
}

export interface ImportSelection {
  tool: string;
  group: string;
  model?: string | null;
  fastModel?: string | null;
  models?: readonly string[];
  contextWindow?: number | null;
  contextWindows?: Readonly<Record<string, number>>;
}

export interface ImportPlan {
  tool: string;
  name: string;
  group: string;
  baseUrl: string;
  apiKey: string;
  model: string | null;
  fastModel: null;
  models: string[];
  contextWindow: number | null;
  contextWindows: Record<string, number>;
  note: string;
}

export interface ImportNote {
  v: 1;
  group: string;
  model: string | null;
  fastModel: string | null;
  models?: string[];
  contextWindow?: number;
  contextWindows?: Record<string, number>;
}

export const PLAN_REFUSALS = [
  "unknown_group",
  "no_key",
  "key_disabled",
  "no_compatible_model",
  "model_not_available",
  "no_model_picked",
  "too_many_models",
  "context_window_not_offered",
] as const;
export type PlanRefusal = (typeof PLAN_REFUSALS)[number];

export type PlanResult = { ok: true; plan: ImportPlan } | { ok: false; reason: PlanRefusal };

function endpointsOf(snapshot: PlanSnapshot, model: string): readonly string[] {
  return snapshot.models.find((m) => m.name === model)?.endpoints ?? [];
}

/** The relay's route aliases the tool can use, in route order. */
export function usableRouteAliases(snapshot: PlanSnapshot, tool: string): string[] {
  profileOf(tool);
  const lines = snapshot.relay?.lines ?? [];
  return lines.filter((line) => acceptsEndpoints(tool, endpointsOf(snapshot, line.model))).map((line) => line.alias);
}

function usableModels(snapshot: PlanSnapshot, group: string, tool: string): string[] {
  return snapshot.models
    .filter((m) => m.groups.includes(group) && acceptsEndpoints(tool, m.endpoints))
    .map((m) => m.name);
}

function enabledKey(snapshot: PlanSnapshot, group: string) {
  return snapshot.keys.find((k) => k.group === group && k.status === "enabled");
}

/** Every choice of key the tool can connect with: the relay group first, then each usable key group. */
export function offeredGroups(snapshot: PlanSnapshot, tool: string): OfferedGroup[] {
  const offered: OfferedGroup[] = [];
  const aliases = snapshot.relay ? usableRouteAliases(snapshot, tool) : (profileOf(tool), []);
  if (aliases.length > 0) offered.push({ name: RELAY_GROUP, relay: true, description: "", ratio: 1, models: aliases });
  for (const group of snapshot.groups) {
    if (!enabledKey(snapshot, group.name)) continue;
    const models = usableModels(snapshot, group.name, tool);
    if (models.length === 0) continue;
    offered.push({ name: group.name, description: group.description, ratio: group.ratio, models });
  }
  return offered;
}

/** What the page offers: a user whose default key covers the tool is offered only that key. */
export function groupsForTool(snapshot: PlanSnapshot, tool: string): OfferedGroup[] {
  const offered = offeredGroups(snapshot, tool);
  return offered.length > 0 && offered[0].relay ? [offered[0]] : offered;
}

function given(text: string | null | undefined): text is string {
  return typeof text === "string" && text !== "";
}

export function buildImportPlan(snapshot: PlanSnapshot, selection: ImportSelection): PlanResult {
  const tool = selection.tool;
  const profile = profileOf(tool);
  const group = selection.group;
  const refuse = (reason: PlanRefusal): PlanResult => ({ ok: false, reason });

  let usable: string[];
  let apiKey: string;
  let baseUrl: string;
  if (group === RELAY_GROUP) {
    const relay = snapshot.relay;
    if (!relay) return refuse("unknown_group");
    usable = usableRouteAliases(snapshot, tool);
    apiKey = relay.key;
    baseUrl = relay.baseUrl;
  } else {
    if (!snapshot.groups.some((g) => g.name === group)) return refuse("unknown_group");
    if (!snapshot.keys.some((k) => k.group === group)) return refuse("no_key");
    const key = enabledKey(snapshot, group);
    if (!key) return refuse("key_disabled");
    usable = usableModels(snapshot, group, tool);
    apiKey = key.key;
    baseUrl = snapshot.apiBaseUrl;
  }
  if (usable.length === 0) return refuse("no_compatible_model");
  // No tool of the catalogue has a fast-model slot, so a fast model is never checked nor written.
  if (given(selection.model) && !usable.includes(selection.model)) return refuse("model_not_available");

  let models: string[];
  if (profile.modelChoice === "listed") models = [...usable];
  else if (profile.modelChoice === "slots") models = [];
  else {
    const chosen = new Set(selection.models ?? usable);
    if (chosen.size === 0) return refuse("no_model_picked");
    for (const name of chosen) if (!usable.includes(name)) return refuse("model_not_available");
    if (profile.maxModels !== null && chosen.size > profile.maxModels) return refuse("too_many_models");
    models = usable.filter((name) => chosen.has(name));
    if (given(selection.model) && !chosen.has(selection.model)) return refuse("model_not_available");
  }

  let contextWindow: number | null = null;
  const contextWindows: Record<string, number> = {};
  if (profile.contextWindows.length > 0) {
    contextWindow = selection.contextWindow ?? DEFAULT_CONTEXT_WINDOW;
    if (!offersContextWindow(tool, contextWindow)) return refuse("context_window_not_offered");
    const names = models.length > 0 ? models : usable;
    for (const [name, size] of Object.entries(selection.contextWindows ?? {})) {
      if (!names.includes(name) || size === contextWindow) continue;
      if (!offersContextWindow(tool, size)) return refuse("context_window_not_offered");
      contextWindows[name] = size;
    }
  }

  const model = given(selection.model)
    ? selection.model
    : profile.modelRequired
      ? ((profile.modelChoice === "picked" ? models : usable)[0] ?? null)
      : null;
  const note = writeImportNote({
    group,
    model,
    fastModel: null,
    models: profile.modelChoice === "picked" ? models : undefined,
    contextWindow: contextWindow ?? undefined,
    contextWindows,
  });
  return {
    ok: true,
    plan: {
      tool,
      name: CONNECTION_NAME,
      group,
      baseUrl: baseUrlFor(baseUrl, tool),
      apiKey,
      model,
      fastModel: null,
      models,
      contextWindow,
      contextWindows,
      note,
    },
  };
}

export interface NoteFields {
  group: string;
  model?: string | null;
  fastModel?: string | null;
  models?: readonly string[];
  contextWindow?: number;
  contextWindows?: Readonly<Record<string, number>>;
}

/** The note as compact JSON; empty or absent parts are left out. */
export function writeImportNote(fields: NoteFields): string {
  const note: Record<string, unknown> = { v: 1, group: fields.group };
  if (given(fields.model)) note.model = fields.model;
  if (given(fields.fastModel)) note.fastModel = fields.fastModel;
  if (fields.models && fields.models.length > 0) note.models = [...fields.models];
  if (fields.contextWindow !== undefined) note.contextWindow = fields.contextWindow;
  if (fields.contextWindows && Object.keys(fields.contextWindows).length > 0) note.contextWindows = { ...fields.contextWindows };
  return JSON.stringify(note);
}

function isPositiveInteger(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value > 0;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The note of a connected tool, or null for anything that is not a version-1 note with a group. */
export function readImportNote(text: string | null | undefined): ImportNote | null {
  if (typeof text !== "string" || text === "") return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(value) || value.v !== 1 || !given(value.group as string)) return null;
  const note: ImportNote = {
    v: 1,
    group: value.group as string,
    model: given(value.model as string) ? (value.model as string) : null,
    fastModel: given(value.fastModel as string) ? (value.fastModel as string) : null,
  };
  if (Array.isArray(value.models)) {
    const models = value.models.filter((m): m is string => given(m as string));
    if (models.length > 0) note.models = models;
  }
  if (isPositiveInteger(value.contextWindow)) note.contextWindow = value.contextWindow;
  if (isRecord(value.contextWindows)) {
    const sizes: Record<string, number> = {};
    for (const [name, size] of Object.entries(value.contextWindows)) if (name !== "" && isPositiveInteger(size)) sizes[name] = size;
    if (Object.keys(sizes).length > 0) note.contextWindows = sizes;
  }
  return note;
}
