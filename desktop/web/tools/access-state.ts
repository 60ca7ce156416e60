// The connection page's state and operations, apart from its view: the statuses of the listed tools,
// the selected tool and its unsaved form, the one write or disconnect that may run, and the messages
// each tagged with its tool. The view follows `getSnapshot()`; `deriveAccess` computes everything
// the screens read from that state and the page inputs.
//
//   const page = new ToolAccessPage(device, availableProfiles, { snapshot, lineStatus });
//   page.load();  page.selectTool("codex");  await page.apply();
//   page.close(); // results arriving later are dropped
import {
  DEFAULT_CONTEXT_WINDOW,
  type AfterApplyHint,
  type DisconnectHint,
  type ToolProfile,
} from "./catalogue";
import { toCommandError, type CommandErrorCode, type ToolAccessDevice, type ToolStatus } from "./command-client";
import {
  buildImportPlan,
  groupsForTool,
  RELAY_GROUP,
  type ImportSelection,
  type OfferedGroup,
  type PlanRefusal,
  type PlanSnapshot,
} from "./import-plan";
import {
  filterRoutes,
  routeRatios,
  routeRows,
  vendorCounts,
  type LineStatusData,
  type RouteFilter,
  type RouteRow,
} from "./routes";

export interface ConnectForm {
  tool: string | null;
  group: string | null;
  model: string | null;
  fastModel: string | null;
  editing: boolean;
  picked: string[];
  filter: RouteFilter;
  contextWindow: number | null;
  contextByModel: Record<string, number>;
}

export interface PageState {
  listStatus: "loading" | "ready" | "error";
  checking: boolean;
  statuses: ToolStatus[];
  selected: string | null;
  form: ConnectForm;
  writingTool: string | null;
  disconnecting: string | null;
  pendingDisconnect: { tool: string; hints: DisconnectHint[] } | null;
  planFailure: { tool: string; reason: PlanRefusal } | null;
  commandFailure: {
    tool: string;
    code: CommandErrorCode;
    models: string[];
    message: string;
    action: "apply" | "disconnect";
  } | null;
  success: { tool: string; hints: AfterApplyHint[] } | null;
}

export interface PageInputs {
  snapshot: PlanSnapshot | null;
  lineStatus: LineStatusData | null;
}

export function freshForm(tool: string | null = null): ConnectForm {
  return { tool, group: null, model: null, fastModel: null, editing: false, picked: [], filter: {}, contextWindow: null, contextByModel: {} };
}

function defaultStatus(tool: ToolProfile["id"]): ToolStatus {
  return { tool, state: "not_connected", installed: null, inUse: false, group: null, model: null, fastModel: null, error: null };
}

export type DisplayKey = "connected" | "written" | "unreadable" | "missing" | "notConnected";

export function displayKey(status: ToolStatus): DisplayKey {
  if (status.state === "connected") return status.inUse ? "connected" : "written";
  if (status.state === "unavailable") return "unreadable";
  if (status.installed === false) return "missing";
  return "notConnected";
}

export interface Access {
  state: PageState;
  found: ToolStatus[];
  missing: ToolStatus[];
  selectedTool: string | null;
  selectedProfile: ToolProfile | null;
  selectedStatus: ToolStatus | null;
  form: ConnectForm;
  snapshotReady: boolean;
  groups: OfferedGroup[];
  relayOnly: boolean;
  group: OfferedGroup | null;
  picking: boolean;
  picks: RouteRow[];
  pickFilter: RouteFilter;
  filteredPicks: RouteRow[];
  pickVendors: { vendor: string; count: number }[];
  pickRatios: number[];
  picked: string[];
  maxModels: number | null;
  overLimit: boolean;
  models: string[];
  model: string | null;
  showDefaultModel: boolean;
  contextSizes: readonly number[];
  contextCustom: boolean;
  contextWindow: number;
  showForm: boolean;
  missingAppData: boolean;
  missingCommand: boolean;
  busy: boolean;
  canWrite: boolean;
  beforeApply: readonly string[];
  canReapply: boolean;
  applyTone: "primary" | "secondary";
}

export function deriveAccess(state: PageState, profiles: readonly ToolProfile[], inputs: PageInputs): Access {
  const { statuses } = state;
  const selectedTool =
    state.selected !== null && statuses.some((s) => s.tool === state.selected) ? state.selected : (statuses[0]?.tool ?? null);
  const selectedProfile = profiles.find((p) => p.id === selectedTool) ?? null;
  const selectedStatus = statuses.find((s) => s.tool === selectedTool) ?? null;
  const form = state.form.tool === selectedTool ? state.form : freshForm(selectedTool);
  const snapshot = inputs.snapshot;
  const groups = snapshot && selectedTool ? groupsForTool(snapshot, selectedTool) : [];
  const relayOnly = groups.length > 0 && groups.every((g) => g.relay);
  const group = groups.find((g) => g.name === form.group) ?? (groups.length === 1 ? groups[0] : null);
  const picking = selectedProfile?.modelChoice === "picked" && relayOnly && group !== null;
  const picks = picking ? routeRows(snapshot, selectedTool!, inputs.lineStatus) : [];
  const pickFilter = form.filter;
  const pickedSet = new Set(form.picked);
  const picked = picks.filter((r) => pickedSet.has(r.alias)).map((r) => r.alias);
  const maxModels = picking ? (selectedProfile?.maxModels ?? null) : null;
  const overLimit = maxModels !== null && picked.length > maxModels;
  const models = picking ? picked : (group?.models ?? []);
  const model = form.model !== null && models.includes(form.model) ? form.model : (models[0] ?? null);
  const state_ = selectedStatus?.state;
  const showForm = state_ === "not_connected" || form.editing;
  const notInstalled = state_ === "not_connected" && selectedStatus?.installed === false;
  const missingAppData = notInstalled && selectedProfile?.installCheck === "app_data";
  const missingCommand = notInstalled && selectedProfile?.installCheck === "command";
  const busy = state.writingTool !== null || state.disconnecting !== null;
  const canWrite =
    snapshot !== null &&
    selectedTool !== null &&
    showForm &&
    group !== null &&
    model !== null &&
    !overLimit &&
    !busy &&
    state_ !== "unavailable" &&
    !missingAppData;
  const canReapply =
    state_ === "connected" &&
    !selectedStatus!.inUse &&
    selectedStatus!.group !== null &&
    (!relayOnly || selectedStatus!.group === RELAY_GROUP) &&
    !busy;
  return {
    state,
    found: statuses.filter((s) => s.installed !== false),
    missing: statuses.filter((s) => s.installed === false),
    selectedTool,
    selectedProfile,
    selectedStatus,
    form,
    snapshotReady: snapshot !== null,
    groups,
    relayOnly,
    group,
    picking,
    picks,
    pickFilter,
    filteredPicks: filterRoutes(picks, pickFilter),
    pickVendors: vendorCounts(picks),
    pickRatios: routeRatios(picks),
    picked,
    maxModels,
    overLimit,
    models,
    model,
    showDefaultModel: selectedProfile !== null && selectedProfile.modelChoice !== "slots" && selectedProfile.setsDefaultModel,
    contextSizes: selectedProfile?.contextWindows ?? [],
    contextCustom: selectedProfile?.contextWindowCustom ?? false,
    contextWindow: form.contextWindow ?? DEFAULT_CONTEXT_WINDOW,
    showForm,
    missingAppData,
    missingCommand,
    busy,
    canWrite,
    beforeApply: selectedProfile?.beforeApply ?? [],
    canReapply,
    applyTone: missingCommand ? "secondary" : "primary",
  };
}

const CLEARED = { planFailure: null, commandFailure: null, success: null } as const;

export class ToolAccessPage {
  private state: PageState;
  private readonly listeners = new Set<() => void>();
  private closed = false;
  private derived: Access | null = null;

  constructor(
    private device: ToolAccessDevice,
    private profiles: readonly ToolProfile[],
    private inputs: PageInputs,
    initial?: { tool: string; picked?: readonly string[] },
  ) {
    this.state = {
      listStatus: "loading",
      checking: false,
      statuses: [],
      selected: initial?.tool ?? null,
      form: initial ? { ...freshForm(initial.tool), picked: [...(initial.picked ?? [])] } : freshForm(),
      writingTool: null,
      disconnecting: null,
      pendingDisconnect: null,
      planFailure: null,
      commandFailure: null,
      success: null,
    };
  }

  // ---- store ----

  getSnapshot = (): Access => {
    if (!this.derived) this.derived = deriveAccess(this.state, this.profiles, this.inputs);
    return this.derived;
  };

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(changes: Partial<PageState>): void {
    if (this.closed) return;
    this.state = { ...this.state, ...changes };
    this.changed();
  }

  private changed(): void {
    this.derived = null;
    for (const listener of [...this.listeners]) listener();
  }

  setInputs(inputs: PageInputs): void {
    if (inputs.snapshot === this.inputs.snapshot && inputs.lineStatus === this.inputs.lineStatus) return;
    this.inputs = inputs;
    this.changed();
  }

  /** Another client or profile set: the statuses are read again. */
  setDevice(device: ToolAccessDevice, profiles: readonly ToolProfile[]): void {
    if (device === this.device && profiles === this.profiles) return;
    this.device = device;
    this.profiles = profiles;
    this.changed();
    void this.load();
  }

  close(): void {
    this.closed = true;
    this.listeners.clear();
  }

  private get busy(): boolean {
    return this.state.writingTool !== null || this.state.disconnecting !== null;
  }

  // ---- reading the statuses ----

  /** Reads the statuses; true on success. A failed read empties the list and shows the whole-page error. */
  private async readStatuses(): Promise<boolean | "closed"> {
    let statuses: ToolStatus[];
    try {
      statuses = await this.device.toolStatuses();
    } catch {
      if (this.closed) return "closed";
      this.set({ statuses: [], listStatus: "error" });
      return false;
    }
    if (this.closed) return "closed";
    const byTool = new Map(statuses.map((s) => [s.tool, s]));
    this.set({ statuses: this.profiles.map((p) => byTool.get(p.id) ?? defaultStatus(p.id)), listStatus: "ready" });
    return true;
  }

  async load(): Promise<void> {
    this.set({ listStatus: "loading" });
    await this.readStatuses();
  }

  async recheck(): Promise<void> {
    if (this.busy) return;
    this.set({ checking: true, listStatus: this.state.listStatus === "ready" ? "ready" : "loading" });
    const ok = await this.readStatuses();
    if (ok === "closed") return;
    if (ok) this.set(CLEARED);
    this.set({ checking: false });
  }

  // ---- selection and form ----

  selectTool(id: string): void {
    if (this.busy) return;
    if (id === this.getSnapshot().selectedTool) return;
    this.set({ selected: id, form: freshForm(id), pendingDisconnect: null, ...CLEARED });
  }

  private changeForm(change: (form: ConnectForm) => Partial<ConnectForm>): void {
    if (this.busy) return;
    // The form counts only for the selected tool; a change for it starts from a fresh form.
    const form = this.getSnapshot().form;
    this.set({ form: { ...form, ...change(form) }, ...CLEARED });
  }

  selectGroup(name: string): void {
    this.changeForm(() => ({ group: name, model: null, fastModel: null }));
  }

  selectModel(name: string): void {
    this.changeForm(() => ({ model: name }));
  }

  setPickFilter(part: RouteFilter): void {
    this.changeForm((form) => ({ filter: { ...form.filter, ...part } }));
  }

  setPicked(aliases: readonly string[], on: boolean): void {
    this.changeForm((form) => {
      const set = new Set(form.picked);
      for (const alias of aliases) {
        if (on) set.add(alias);
        else set.delete(alias);
      }
      return { picked: [...set] };
    });
  }

  clearPicked(): void {
    this.changeForm(() => ({ picked: [] }));
  }

  setContextWindow(size: number): void {
    this.changeForm(() => ({ contextWindow: size }));
  }

  /** A per-model size; the size for all models removes the model's entry instead. */
  setModelContext(model: string, size: number): void {
    this.changeForm((form) => {
      const sizes = { ...form.contextByModel };
      if (size === (form.contextWindow ?? DEFAULT_CONTEXT_WINDOW)) delete sizes[model];
      else sizes[model] = size;
      return { contextByModel: sizes };
    });
  }

  beginEdit(): void {
    if (this.busy) return;
    const access = this.getSnapshot();
    const status = access.selectedStatus;
    if (!status) return;
    const snapshot = this.inputs.snapshot;
    const offered = snapshot ? groupsForTool(snapshot, status.tool) : [];
    const group = offered.find((g) => g.name === status.group) ?? null;
    const model = group ? (status.model !== null && group.models.includes(status.model) ? status.model : (group.models[0] ?? null)) : null;
    const contextByModel: Record<string, number> = {};
    const written = status.contextWindows ?? {};
    for (const row of routeRows(snapshot, status.tool, this.inputs.lineStatus)) {
      const size = written[row.alias];
      if (size !== undefined && !(row.model in contextByModel)) contextByModel[row.model] = size;
    }
    this.set({
      form: {
        tool: status.tool,
        group: group?.name ?? null,
        model,
        fastModel: status.fastModel,
        editing: true,
        picked: [...(status.models ?? [])],
        filter: {},
        contextWindow: status.contextWindow ?? null,
        contextByModel,
      },
      pendingDisconnect: null,
      ...CLEARED,
    });
  }

  cancelEdit(): void {
    const access = this.getSnapshot();
    this.set({ form: { ...access.form, editing: false }, ...CLEARED });
  }

  // ---- writing ----

  async apply(): Promise<void> {
    const a = this.getSnapshot();
    if (!this.inputs.snapshot || !a.selectedTool || !a.selectedProfile || !a.showForm || !a.group) return;
    if (a.selectedStatus?.state === "unavailable" || a.missingAppData) return;
    const selection: ImportSelection = {
      tool: a.selectedTool,
      group: a.group.name,
      model: a.model,
      fastModel: a.form.fastModel,
    };
    if (a.picking) selection.models = a.picked;
    if (a.contextSizes.length > 0) {
      selection.contextWindow = a.contextWindow;
      const perRoute: Record<string, number> = {};
      if (a.picking) {
        for (const row of a.picks) {
          const size = a.form.contextByModel[row.model];
          if (a.picked.includes(row.alias) && size !== undefined) perRoute[row.alias] = size;
        }
      }
      selection.contextWindows = perRoute;
    }
    await this.write(selection);
  }

  async reapply(): Promise<void> {
    const a = this.getSnapshot();
    const status = a.selectedStatus;
    if (!status || !a.canReapply || status.group === null) return;
    const selection: ImportSelection = {
      tool: status.tool,
      group: status.group,
      model: status.model,
      fastModel: status.fastModel,
    };
    if (status.models && status.models.length > 0) selection.models = status.models;
    if (status.contextWindow !== undefined) selection.contextWindow = status.contextWindow;
    if (status.contextWindows) selection.contextWindows = status.contextWindows;
    await this.write(selection);
  }

  private async write(selection: ImportSelection): Promise<void> {
    const snapshot = this.inputs.snapshot;
    if (!snapshot || this.busy) return;
    const profile = this.profiles.find((p) => p.id === selection.tool);
    if (!profile) return;
    const tool = selection.tool;
    const result = buildImportPlan(snapshot, selection);
    if (!result.ok) {
      this.set({ planFailure: { tool, reason: result.reason }, commandFailure: null, success: null });
      return;
    }
    this.set({ writingTool: tool, ...CLEARED });
    try {
      try {
        await this.device.applyImport(result.plan);
      } catch (e) {
        if (this.closed) return;
        const error = toCommandError(e);
        this.set({
          commandFailure: { tool, code: error.code, models: [...error.models], message: error.message, action: "apply" },
        });
        return;
      }
      if (this.closed) return;
      const read = await this.readStatuses();
      if (read !== true) return;
      const form = this.state.form.tool === tool ? { ...this.state.form, editing: false } : this.state.form;
      this.set({ success: { tool, hints: [...profile.afterApply] }, form });
    } finally {
      this.set({ writingTool: null });
    }
  }

  // ---- disconnecting ----

  requestDisconnect(id: string): void {
    if (this.busy) return;
    const status = this.state.statuses.find((s) => s.tool === id);
    const profile = this.profiles.find((p) => p.id === id);
    if (!status || status.state !== "connected" || !profile) return;
    this.set({ pendingDisconnect: { tool: id, hints: [...profile.onDisconnect] }, commandFailure: null });
  }

  cancelDisconnect(): void {
    if (this.state.disconnecting !== null) return;
    this.set({ pendingDisconnect: null });
  }

  async confirmDisconnect(): Promise<void> {
    const pending = this.state.pendingDisconnect;
    if (!pending || this.busy) return;
    this.set({ pendingDisconnect: null });
    await this.disconnect(pending.tool);
  }

  async retryDisconnect(id: string): Promise<void> {
    if (this.busy) return;
    this.set({ pendingDisconnect: null });
    await this.disconnect(id);
  }

  private async disconnect(id: string): Promise<void> {
    if (this.busy) return;
    const status = this.state.statuses.find((s) => s.tool === id);
    if (!status || status.state !== "connected") return;
    this.set({ disconnecting: id });
    try {
      try {
        await this.device.disconnect(id);
      } catch (e) {
        if (this.closed) return;
        const error = toCommandError(e);
        this.set({
          commandFailure: { tool: id, code: error.code, models: [...error.models], message: error.message, action: "disconnect" },
        });
        return;
      }
      if (this.closed) return;
      const read = await this.readStatuses();
      if (read !== true) return;
      this.set({ commandFailure: null, success: null, form: freshForm(id) });
    } finally {
      this.set({ disconnecting: null });
    }
  }
}
