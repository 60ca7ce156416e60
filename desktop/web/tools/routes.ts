// The route picker's data: one row per relay route the tool can use, with its health from the
// route-line status, and the filters, counts and groupings the picker shows. All pure.
//
//   const rows = routeRows(snapshot, "codex", lineStatus);
//   const shown = filterRoutes(rows, { vendors: ["OpenAI"], minSuccessRate: 80 });
import type { LineHealth, LineTag, RouteLineStatus } from "../services/route-lines";
import { usableRouteAliases, type PlanSnapshot } from "./import-plan";

/** A route-line status entry as the picker reads it; the tour's sample lines carry no active hours. */
export type LineStatusEntry = Omit<RouteLineStatus, "activeHours"> & { readonly activeHours?: number | null };
export interface LineStatusData {
  readonly lines: readonly LineStatusEntry[];
}

export interface RouteRow {
  alias: string;
  model: string;
  vendor: string | null;
  ratio: number | null;
  status: LineStatusEntry | null;
}

export interface RouteFilter {
  vendors?: string[];
  minRatio?: number | null;
  maxRatio?: number | null;
  minSuccessRate?: number | null;
  tags?: LineTag[];
  search?: string;
}

export const TAG_ORDER: readonly LineTag[] = ["hot", "stable", "fast_first_token", "fast_output", "fast_response"];
export const TAG_TEXT: Record<LineTag, string> = {
  hot: "热门",
  stable: "稳定",
  fast_first_token: "首字快",
  fast_output: "输出快",
  fast_response: "响应快",
};
export const SUCCESS_THRESHOLDS = [50, 60, 70, 80, 90, 95] as const;
export const DEFAULT_SUCCESS_THRESHOLD = 80;
export const HEALTH_TEXT: Partial<Record<LineHealth, string>> = { unknown: "暂无数据", degraded: "有波动", unavailable: "不可用" };

export function routeRows(snapshot: PlanSnapshot | null, tool: string, lineStatus: LineStatusData | null): RouteRow[] {
  if (!snapshot?.relay) return [];
  const usable = new Set(usableRouteAliases(snapshot, tool));
  return snapshot.relay.lines
    .filter((line) => usable.has(line.alias))
    .map((line) => ({
      alias: line.alias,
      model: line.model,
      vendor: line.vendor ?? null,
      ratio: typeof line.ratio === "number" && Number.isFinite(line.ratio) ? line.ratio : null,
      status:
        line.group && lineStatus
          ? (lineStatus.lines.find((s) => s.group === line.group && s.model === line.model) ?? null)
          : null,
    }));
}

export function filterRoutes(rows: readonly RouteRow[], filter: RouteFilter): RouteRow[] {
  const vendors = filter.vendors ?? [];
  const tags = filter.tags ?? [];
  const search = (filter.search ?? "").trim().toLowerCase();
  return rows.filter((row) => {
    if (vendors.length > 0 && !vendors.includes(row.vendor ?? "")) return false;
    if (row.ratio !== null) {
      if (filter.minRatio != null && row.ratio < filter.minRatio) return false;
      if (filter.maxRatio != null && row.ratio > filter.maxRatio) return false;
    }
    const rate = row.status?.successRate;
    if (filter.minSuccessRate != null && rate != null && rate < filter.minSuccessRate) return false;
    if (tags.length > 0 && (!row.status || !tags.every((t) => row.status!.tags.includes(t)))) return false;
    if (search !== "" && !`${row.model}\n${row.alias}`.toLowerCase().includes(search)) return false;
    return true;
  });
}

/** Rows per vendor, most first (ties by first appearance); rows without vendor, under "", always last. */
export function vendorCounts(rows: readonly RouteRow[]): { vendor: string; count: number }[] {
  const counts = new Map<string, number>();
  for (const row of rows) counts.set(row.vendor ?? "", (counts.get(row.vendor ?? "") ?? 0) + 1);
  const entries = [...counts].map(([vendor, count], order) => ({ vendor, count, order }));
  entries.sort((a, b) => {
    if ((a.vendor === "") !== (b.vendor === "")) return a.vendor === "" ? 1 : -1;
    return b.count - a.count || a.order - b.order;
  });
  return entries.map(({ vendor, count }) => ({ vendor, count }));
}

export function routeRatios(rows: readonly RouteRow[]): number[] {
  return [...new Set(rows.map((r) => r.ratio).filter((r): r is number => r !== null))].sort((a, b) => a - b);
}

export interface ModelGroup {
  model: string;
  vendor: string | null;
  rows: RouteRow[];
}

export function groupByModel(rows: readonly RouteRow[]): ModelGroup[] {
  const groups = new Map<string, ModelGroup>();
  for (const row of rows) {
    let group = groups.get(row.model);
    if (!group) groups.set(row.model, (group = { model: row.model, vendor: row.vendor, rows: [] }));
    group.rows.push(row);
  }
  return [...groups.values()];
}

/** A context size as the picker shows it: "1M", "356K", or plain digits. */
export function contextLabel(size: number): string {
  if (size % 1_000_000 === 0) return `${size / 1_000_000}M`;
  if (size % 1000 === 0) return `${size / 1000}K`;
  return String(size);
}

/** A typed custom size in thousands of tokens: one to five digits from 32 to 2000; null when invalid. */
export function parseCustomContext(text: string): number | null {
  const match = /^\s*(\d{1,5})\s*$/.exec(text);
  if (!match) return null;
  const thousands = Number(match[1]);
  return thousands >= 32 && thousands <= 2000 ? thousands * 1000 : null;
}

/** Sizes of the select: the tool's list plus a current value outside it, ascending. */
export function contextChoices(sizes: readonly number[], current: number): number[] {
  return sizes.includes(current) ? [...sizes] : [...sizes, current].sort((a, b) => a - b);
}

/** Whole minutes between the data time and `now`, for the detail card; null without data time. */
export function dataAgeMinutes(dataAt: string | null, now: number): number | null {
  if (!dataAt) return null;
  const at = Date.parse(dataAt);
  return Number.isNaN(at) ? null : Math.max(0, Math.floor((now - at) / 60000));
}

export function isProblemPoint(point: { status: LineHealth; successRate: number | null }): boolean {
  return point.status === "degraded" || point.status === "unavailable" || (point.successRate !== null && point.successRate < 95);
}
