// The front end's only channel to the native tool-access layer: three host commands, one error type
// for every failure and a strict reader of the status list, so the page can trust every record.
// It exists only inside the desktop host; it keeps no state and never retries.
//
//   const device = createToolAccessClient(hostInvoke);
//   const statuses = await device.toolStatuses();
//   await device.applyImport(plan);            // rejects with TessaryCommandError
import { isToolId, type ToolId } from "./catalogue";
import { readImportNote, type ImportPlan } from "./import-plan";

export const COMMAND_ERROR_CODES = [
  "invalid_plan",
  "model_required",
  "nothing_to_switch_to",
  "tool_not_running",
  "tool_config_unreadable",
  "tool_unsupported",
  "tool_conflict",
  "local_route_failed",
  "tool_config_failed",
] as const;
export type CommandErrorCode = (typeof COMMAND_ERROR_CODES)[number];

export class TessaryCommandError extends Error {
  readonly code: CommandErrorCode;
  readonly models: readonly string[];

  constructor(code: CommandErrorCode, message: string, models: readonly string[] = []) {
    super(message);
    this.name = "TessaryCommandError";
    this.code = code;
    this.models = Object.freeze([...models]);
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

function isCode(value: unknown): value is CommandErrorCode {
  return typeof value === "string" && (COMMAND_ERROR_CODES as readonly string[]).includes(value);
}

/** Any failure of a command call as the client's one error type; unknown codes count as "tool_config_failed". */
export function toCommandError(failure: unknown): TessaryCommandError {
  if (failure instanceof TessaryCommandError) return failure;
  const record = isRecord(failure) ? failure : {};
  const message = typeof record.message === "string" ? record.message : typeof failure === "string" ? failure : "";
  const code = isCode(record.code) ? record.code : "tool_config_failed";
  const models =
    code === "tool_conflict" && Array.isArray(record.models)
      ? record.models.filter((m): m is string => typeof m === "string" && m !== "")
      : [];
  return new TessaryCommandError(code, message, models);
}

export type ToolState = "connected" | "not_connected" | "unavailable";

export interface ToolStatus {
  tool: ToolId;
  state: ToolState;
  installed: boolean | null;
  inUse: boolean;
  group: string | null;
  model: string | null;
  fastModel: string | null;
  models?: string[];
  contextWindow?: number;
  contextWindows?: Record<string, number>;
  error: TessaryCommandError | null;
}

const STATES = new Set<string>(["connected", "not_connected", "unavailable"]);

/** The status list as the page may trust it: malformed elements are dropped, notes read strictly. */
export function readToolStatuses(raw: unknown): ToolStatus[] {
  if (!Array.isArray(raw)) return [];
  const statuses: ToolStatus[] = [];
  for (const element of raw) {
    if (!isRecord(element) || Array.isArray(element)) continue;
    if (!isToolId(element.tool) || typeof element.state !== "string" || !STATES.has(element.state)) continue;
    const state = element.state as ToolState;
    const note = state === "connected" ? readImportNote(typeof element.note === "string" ? element.note : null) : null;
    const status: ToolStatus = {
      tool: element.tool,
      state,
      installed: typeof element.installed === "boolean" ? element.installed : null,
      inUse: state === "connected" && element.inUse === true,
      group: note?.group ?? null,
      model: note?.model ?? null,
      fastModel: note?.fastModel ?? null,
      error: state === "unavailable" ? toCommandError(element.error) : null,
    };
    if (note?.models) status.models = note.models;
    if (note?.contextWindow !== undefined) status.contextWindow = note.contextWindow;
    if (note?.contextWindows) status.contextWindows = note.contextWindows;
    statuses.push(status);
  }
  return statuses;
}

/** The three operations the page drives; the guided tour's sample client has the same shape. */
export interface ToolAccessDevice {
  applyImport(plan: ImportPlan): Promise<void>;
  toolStatuses(): Promise<ToolStatus[]>;
  disconnect(tool: string): Promise<void>;
}

export type HostCommand = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

export function createToolAccessClient(invoke: HostCommand): ToolAccessDevice {
  const call = async (cmd: string, args: Record<string, unknown>) => {
    try {
      return await invoke(cmd, args);
    } catch (e) {
      throw toCommandError(e);
    }
  };
  return {
    async applyImport(plan) {
      await call("tessary_apply_import", { plan });
    },
    async toolStatuses() {
      return readToolStatuses(await call("tessary_tool_statuses", {}));
    },
    async disconnect(tool) {
      await call("tessary_disconnect", { tool });
    },
  };
}
