// Made-up data for the guided tour: a model access snapshot with seven sample routes, route health
// computed from the current time, vendor icons, the tools' starting statuses and a simulated
// tool-access client that answers in memory. Nothing here reaches the service or the native side.
//
//   const device = new SampleDevice();          // one per tour run
//   <ToolConnectionPage snapshot={sampleSnapshot()} device={device} lineStatus={sampleLineStatus()} ... />
import { availableProfiles, iconFor, type ToolIcon, type ToolId } from "../tools/catalogue";
import type { ToolAccessDevice, ToolStatus } from "../tools/command-client";
import { readImportNote, RELAY_GROUP, type ImportPlan, type PlanSnapshot } from "../tools/import-plan";
import type { LineStatusData, LineStatusEntry } from "../tools/routes";

interface SampleRoute {
  alias: string;
  model: string;
  endpoints: string[];
  ratio: number;
  vendor: string;
}

export const SAMPLE_ROUTES: readonly SampleRoute[] = Object.freeze([
  { alias: "gpt-6-x0.3", model: "gpt-6", endpoints: ["openai", "openai-response"], ratio: 0.3, vendor: "OpenAI" },
  { alias: "gpt-6-x0.8", model: "gpt-6", endpoints: ["openai", "openai-response"], ratio: 0.8, vendor: "OpenAI" },
  { alias: "gpt-6-mini-x0.3", model: "gpt-6-mini", endpoints: ["openai", "openai-response"], ratio: 0.3, vendor: "OpenAI" },
  { alias: "claude-opus-5-x0.5", model: "claude-opus-5", endpoints: ["openai", "anthropic"], ratio: 0.5, vendor: "Anthropic" },
  { alias: "claude-opus-5-x1.2", model: "claude-opus-5", endpoints: ["openai", "anthropic"], ratio: 1.2, vendor: "Anthropic" },
  { alias: "gemini-3.8-pro-x0.6", model: "gemini-3.8-pro", endpoints: ["openai", "gemini"], ratio: 0.6, vendor: "Google" },
  { alias: "deepseek-v4.1-flash-x1", model: "deepseek-v4.1-flash", endpoints: ["openai"], ratio: 1, vendor: "DeepSeek" },
]);

export const SAMPLE_VENDOR_ICON_NAMES: Readonly<Record<string, string>> = Object.freeze({
  OpenAI: "OpenAI",
  Anthropic: "Claude.Color",
  Google: "Gemini.Color",
  DeepSeek: "DeepSeek.Color",
});

export const SAMPLE_BASE_URL = "https://api.example.com/v1";
const SAMPLE_KEY = "sk-sample-not-a-real-key";

export const sampleSelection: Readonly<{ tool: ToolId; picked: readonly string[] }> = Object.freeze({
  tool: "codex",
  picked: Object.freeze(["gpt-6-x0.8", "claude-opus-5-x0.5"]),
});

export const SAMPLE_INSTALLED: readonly ToolId[] = ["claude-code", "claude-desktop", "codex", "gemini", "open-code"];

/** "gpt-6" at 0.3 is in group "gpt-0.3": the model name up to its first "-", then the multiplier. */
export function sampleGroupName(route: { model: string; ratio: number }): string {
  const head = route.model.split("-")[0];
  return `${head}-${String(route.ratio)}`;
}

export function sampleSnapshot(): PlanSnapshot {
  const models: { name: string; groups: string[]; endpoints: string[] }[] = [];
  for (const route of SAMPLE_ROUTES) {
    let model = models.find((m) => m.name === route.model);
    if (!model) models.push((model = { name: route.model, groups: [], endpoints: [...route.endpoints] }));
    model.groups.push(sampleGroupName(route));
  }
  return {
    apiBaseUrl: SAMPLE_BASE_URL,
    keys: [],
    groups: SAMPLE_ROUTES.map((r) => ({ name: sampleGroupName(r), description: "对话", ratio: r.ratio })),
    models,
    relay: {
      key: SAMPLE_KEY,
      baseUrl: SAMPLE_BASE_URL,
      lines: SAMPLE_ROUTES.map((r) => ({ alias: r.alias, model: r.model, group: sampleGroupName(r), ratio: r.ratio, vendor: r.vendor })),
    },
  };
}

const HOUR = 3600_000;

function series(now: number, n: number, rate: number) {
  return Array.from({ length: n }, (_, i) => ({
    at: new Date(now - (n - i) * HOUR).toISOString(),
    status: "healthy" as const,
    successRate: rate,
  }));
}

export function sampleLineStatus(now: number = Date.now()): LineStatusData {
  const changes: Partial<LineStatusEntry>[] = [
    { successRate: 99.7, latencyMs: 18049, ttftMs: 2515, tps: 156.8, tags: ["hot", "stable", "fast_output"], series: series(now, 23, 100) },
    { successRate: 96.2, latencyMs: 9100, ttftMs: 4400, tps: 61, tags: ["hot", "fast_response"], series: series(now, 21, 98) },
    { status: "degraded", series: series(now, 3, 90) },
    { successRate: 99.9, latencyMs: 12000, ttftMs: 1900, tps: 80, tags: ["hot", "stable", "fast_first_token"], series: series(now, 23, 100) },
    {},
    { status: "unavailable", successRate: 47.1 },
    { status: "unknown", dataAt: null },
  ];
  return {
    lines: SAMPLE_ROUTES.map((route, i) => ({
      group: sampleGroupName(route),
      model: route.model,
      status: "healthy",
      successRate: null,
      latencyMs: null,
      ttftMs: null,
      tps: null,
      tags: [],
      dataAt: new Date(now - 60_000).toISOString(),
      series: [],
      upstreamGroups: [],
      ...changes[i],
    })),
  };
}

export function sampleVendorIcons(folder: string): Record<string, ToolIcon> {
  const icons: Record<string, ToolIcon> = {};
  for (const [vendor, name] of Object.entries(SAMPLE_VENDOR_ICON_NAMES)) {
    const icon = iconFor(name, folder);
    if (icon) icons[vendor] = icon;
  }
  return icons;
}

export function sampleStatuses(): ToolStatus[] {
  return availableProfiles.map((p) => ({
    tool: p.id,
    state: "not_connected",
    installed: SAMPLE_INSTALLED.includes(p.id),
    inUse: false,
    group: null,
    model: null,
    fastModel: null,
    error: null,
  }));
}

function copy(status: ToolStatus): ToolStatus {
  return {
    ...status,
    ...(status.models ? { models: [...status.models] } : {}),
    ...(status.contextWindows ? { contextWindows: { ...status.contextWindows } } : {}),
  };
}

/** The tour's tool-access client: answers in memory after `delay` ms and never fails. */
export class SampleDevice implements ToolAccessDevice {
  private statuses = sampleStatuses();

  constructor(private readonly delay: number = 350) {}

  private wait(): Promise<void> {
    return new Promise((resolve) => setTimeout(resolve, this.delay));
  }

  async toolStatuses(): Promise<ToolStatus[]> {
    return this.statuses.map(copy);
  }

  async applyImport(plan: ImportPlan): Promise<void> {
    await this.wait();
    const note = readImportNote(plan.note);
    this.statuses = this.statuses.map((s) => {
      if (s.tool !== plan.tool) return s;
      const next: ToolStatus = {
        ...s,
        state: "connected",
        inUse: true,
        group: plan.group || RELAY_GROUP,
        model: plan.model,
        fastModel: plan.fastModel,
        error: null,
      };
      if (note?.models) next.models = [...note.models];
      if (note?.contextWindow !== undefined) next.contextWindow = note.contextWindow;
      if (note?.contextWindows) next.contextWindows = { ...note.contextWindows };
      return next;
    });
  }

  async disconnect(tool: string): Promise<void> {
    await this.wait();
    this.statuses = this.statuses.map((s) =>
      s.tool === tool ? { ...s, state: "not_connected", inUse: false, group: null, model: null, fastModel: null } : s,
    );
  }
}
