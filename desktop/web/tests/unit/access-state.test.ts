import { describe, expect, it } from "vitest";
import { availableProfiles } from "../../tools/catalogue";
import { TessaryCommandError, type ToolAccessDevice, type ToolStatus } from "../../tools/command-client";
import { readImportNote, type ImportPlan, type PlanSnapshot } from "../../tools/import-plan";
import { displayKey, ToolAccessPage } from "../../tools/access-state";
import { sampleSnapshot } from "../../screens/tour-sample";

/** A scripted device: each call takes the next scripted outcome, or succeeds. */
class ScriptedDevice implements ToolAccessDevice {
  applied: ImportPlan[] = [];
  disconnected: string[] = [];
  failApply: unknown[] = [];
  failStatuses = 0;
  statuses: ToolStatus[] = [];
  gate: Promise<void> | null = null;

  async toolStatuses() {
    if (this.failStatuses > 0) {
      this.failStatuses--;
      throw new TessaryCommandError("tool_config_failed", "x");
    }
    return this.statuses.map((s) => ({ ...s }));
  }
  async applyImport(plan: ImportPlan) {
    if (this.gate) await this.gate;
    this.applied.push(plan);
    if (this.failApply.length > 0) throw this.failApply.shift();
    this.statuses = this.statuses.filter((s) => s.tool !== plan.tool);
    const note = readImportNote(plan.note)!;
    this.statuses.push(status(plan.tool as never, { ...note, v: undefined, state: "connected", inUse: true } as never));
  }
  async disconnect(tool: string) {
    this.disconnected.push(tool);
  }
}

function status(tool: ToolStatus["tool"], extra: Partial<ToolStatus> = {}): ToolStatus {
  return { tool, state: "not_connected", installed: true, inUse: false, group: null, model: null, fastModel: null, error: null, ...extra };
}

async function openPage(device: ScriptedDevice, snapshot: PlanSnapshot | null = sampleSnapshot(), initial?: { tool: string; picked?: string[] }) {
  const page = new ToolAccessPage(device, availableProfiles, { snapshot, lineStatus: null }, initial);
  await page.load();
  return page;
}

describe("connection page state", () => {
  it("lists every catalogue tool, a tool the native side left out as not connected with unknown installation", async () => {
    const device = new ScriptedDevice();
    device.statuses = [status("codex", { installed: false })];
    const page = await openPage(device);
    const a = page.getSnapshot();
    expect(a.state.statuses.map((s) => s.tool)).toEqual(availableProfiles.map((p) => p.id));
    expect(a.missing.map((s) => s.tool)).toEqual(["codex"]);
    expect(a.state.statuses[0]).toMatchObject({ tool: "claude-code", installed: null, state: "not_connected" });
    expect(a.selectedTool).toBe("claude-code");
    expect(a.missingCommand).toBe(false);
    page.selectTool("codex");
    expect([page.getSnapshot().missingCommand, page.getSnapshot().applyTone, page.getSnapshot().canWrite]).toEqual([true, "secondary", false]);
    page.setPicked(["gpt-6-x0.3"], true);
    expect(page.getSnapshot().canWrite).toBe(true);
  });

  it("counts a route ticked again (after \"tick all\", one model's box) once toward the limit", async () => {
    const device = new ScriptedDevice();
    const routes = (await openPage(device, sampleSnapshot(), { tool: "codex" })).getSnapshot().picks.map((r) => r.alias);
    expect(routes.length).toBeGreaterThan(1);
    // A Codex whose limit is exactly the number of its routes.
    const profiles = availableProfiles.map((p) => (p.id === "codex" ? { ...p, maxModels: routes.length } : p));
    const page = new ToolAccessPage(device, profiles, { snapshot: sampleSnapshot(), lineStatus: null }, { tool: "codex" });
    await page.load();
    page.setPicked(routes, true);
    const oneModel = page.getSnapshot().picks.filter((r) => r.model === page.getSnapshot().picks[0].model).map((r) => r.alias);
    page.setPicked(oneModel, true);
    page.setPicked([routes[routes.length - 1]], true);
    const a = page.getSnapshot();
    expect([a.form.picked.length, a.picked, a.overLimit, a.canWrite]).toEqual([routes.length, routes, false, true]);
    await page.apply();
    expect(device.applied.map((p) => p.models)).toEqual([routes]);
  });

  it("keeps the form after a failed write, writes the same again, then shows the success and ends editing", async () => {
    const device = new ScriptedDevice();
    device.failApply = [{ code: "local_route_failed", message: "the local route: port busy" }];
    const page = await openPage(device, sampleSnapshot(), { tool: "codex", picked: ["gpt-6-x0.8"] });
    page.selectModel("gpt-6-x0.8");
    await page.apply();
    let a = page.getSnapshot();
    expect(a.state.commandFailure).toEqual({ tool: "codex", code: "local_route_failed", models: [], message: "the local route: port busy", action: "apply" });
    expect([a.picked, a.model, a.state.writingTool]).toEqual([["gpt-6-x0.8"], "gpt-6-x0.8", null]);
    await page.apply();
    a = page.getSnapshot();
    expect(device.applied.map((p) => p.models)).toEqual([["gpt-6-x0.8"], ["gpt-6-x0.8"]]);
    expect([a.state.commandFailure, a.state.success, a.selectedStatus?.state, a.showForm]).toEqual([
      null,
      { tool: "codex", hints: ["new_terminal_or_restart_codex"] },
      "connected",
      false,
    ]);
  });

  it("refuses a selection without sending it, and a tool change clears the refusal for good", async () => {
    const device = new ScriptedDevice();
    const page = await openPage(device, sampleSnapshot(), { tool: "codex", picked: [] });
    await page.apply();
    expect(page.getSnapshot().state.planFailure).toEqual({ tool: "codex", reason: "no_model_picked" });
    expect(device.applied).toHaveLength(0);
    page.selectTool("claude-code");
    page.selectTool("codex");
    expect(page.getSnapshot().state.planFailure).toBeNull();
  });

  it("ignores selection, rechecks and other writes while a write runs", async () => {
    const device = new ScriptedDevice();
    let release!: () => void;
    device.gate = new Promise((r) => (release = r));
    const page = await openPage(device, sampleSnapshot(), { tool: "codex", picked: ["gpt-6-x0.3"] });
    const writing = page.apply();
    expect(page.getSnapshot().state.writingTool).toBe("codex");
    page.selectTool("gemini");
    page.setPicked(["gpt-6-x0.8"], true);
    await page.recheck();
    await page.apply();
    expect([page.getSnapshot().selectedTool, page.getSnapshot().picked, page.getSnapshot().state.checking]).toEqual(["codex", ["gpt-6-x0.3"], false]);
    release();
    await writing;
    expect(device.applied).toHaveLength(1);
  });

  it("enters the whole-page error when the read after a successful write fails, and recovers by recheck", async () => {
    const device = new ScriptedDevice();
    const page = await openPage(device, sampleSnapshot(), { tool: "codex", picked: ["gpt-6-x0.3"] });
    device.failStatuses = 1;
    await page.apply();
    expect([page.getSnapshot().state.listStatus, page.getSnapshot().state.statuses]).toEqual(["error", []]);
    await page.recheck();
    expect(page.getSnapshot().state.listStatus).toBe("ready");
    expect(page.getSnapshot().state.statuses.find((s) => s.tool === "codex")?.state).toBe("connected");
  });

  it("rewrites an inactive connection from its note, and edits restore per-model sizes from the written routes", async () => {
    const device = new ScriptedDevice();
    device.statuses = [
      status("codex", { state: "connected", inUse: false, group: "*", model: "claude-opus-5-x0.5", models: ["gpt-6-x0.3", "claude-opus-5-x0.5"], contextWindow: 500000, contextWindows: { "gpt-6-x0.3": 200000 } }),
    ];
    const page = await openPage(device, sampleSnapshot(), { tool: "codex" });
    let a = page.getSnapshot();
    expect([displayKey(a.selectedStatus!), a.canReapply, a.showForm]).toEqual(["written", true, false]);
    await page.reapply();
    expect(device.applied[0]).toMatchObject({
      group: "*",
      model: "claude-opus-5-x0.5",
      models: ["gpt-6-x0.3", "claude-opus-5-x0.5"],
      contextWindow: 500000,
      contextWindows: { "gpt-6-x0.3": 200000 },
    });
    page.beginEdit();
    a = page.getSnapshot();
    expect([a.form.editing, a.picked, a.form.contextByModel, a.contextWindow, a.model]).toEqual([
      true,
      ["gpt-6-x0.3", "claude-opus-5-x0.5"],
      { "gpt-6": 200000 },
      500000,
      "claude-opus-5-x0.5",
    ]);
  });

  it("keeps a failed disconnect's failure and retries the same tool", async () => {
    const device = new ScriptedDevice();
    device.statuses = [status("gemini", { state: "connected", inUse: true, group: "gem" })];
    let fail = true;
    device.disconnect = async (tool) => {
      device.disconnected.push(tool);
      if (fail) throw { code: "nothing_to_switch_to", message: "Gemini uses this provider and has no other to switch to" };
    };
    const page = await openPage(device, sampleSnapshot(), { tool: "gemini" });
    page.requestDisconnect("gemini");
    expect(page.getSnapshot().state.pendingDisconnect).toEqual({ tool: "gemini", hints: ["auth_method_not_restored"] });
    await page.confirmDisconnect();
    expect(page.getSnapshot().state.commandFailure).toMatchObject({ tool: "gemini", code: "nothing_to_switch_to", action: "disconnect" });
    fail = false;
    device.statuses = [];
    await page.retryDisconnect("gemini");
    expect(device.disconnected).toEqual(["gemini", "gemini"]);
    expect([page.getSnapshot().state.commandFailure, page.getSnapshot().selectedStatus?.state]).toEqual([null, "not_connected"]);
  });

  it("drops results that arrive after the page closed", async () => {
    const device = new ScriptedDevice();
    let release!: () => void;
    device.gate = new Promise((r) => (release = r));
    const page = await openPage(device, sampleSnapshot(), { tool: "codex", picked: ["gpt-6-x0.3"] });
    const writing = page.apply();
    page.close();
    release();
    await writing;
    expect(page.getSnapshot().state.writingTool).toBe("codex");
    expect(page.getSnapshot().state.success).toBeNull();
  });
});
