import { afterEach, describe, expect, it, vi } from "vitest";
import { buildImportPlan } from "../../tools/import-plan";
import {
  padRegion,
  placeDoneCard,
  placeStepCard,
  readSeen,
  TourPhaseState,
  unionRect,
  type FlagStorage,
} from "../../screens/tour-logic";
import { SampleDevice, sampleGroupName, sampleLineStatus, sampleSelection, sampleSnapshot, SAMPLE_ROUTES } from "../../screens/tour-sample";
import { groupsForTool } from "../../tools/import-plan";

class MemoryFlags implements FlagStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

const card = { width: 370, height: 200 };

describe("step card placement", () => {
  it.each([
    ["no region: centred", null, { width: 1000, height: 700 }, { left: 315, top: 250 }],
    ["more room on the left: left of it", { left: 600, top: 50, width: 200, height: 100 }, { width: 1000, height: 700 }, { left: 214, top: 50 }],
    ["room only on the right: right of it", { left: 20, top: 50, width: 200, height: 100 }, { width: 1000, height: 700 }, { left: 236, top: 50 }],
    ["too narrow on both sides: below", { left: 20, top: 50, width: 560, height: 100 }, { width: 600, height: 700 }, { left: 20, top: 166 }],
    ["no room below either: above", { left: 20, top: 450, width: 560, height: 100 }, { width: 600, height: 700 }, { left: 20, top: 234 }],
    ["above would leave the stage: clamped to the edge", { left: 20, top: 100, width: 560, height: 500 }, { width: 600, height: 700 }, { left: 20, top: 8 }],
    ["a stage smaller than the card: pinned at 8", { left: 0, top: 0, width: 100, height: 100 }, { width: 300, height: 150 }, { left: 8, top: 8 }],
  ])("%s", (_name, region, stage, expected) => {
    expect(placeStepCard(region, stage, card)).toEqual(expected);
  });

  it("puts the final card 24 below the last done rectangle, or centres it", () => {
    const stage = { width: 1000, height: 700 };
    expect(placeDoneCard([{ left: 0, top: 0, width: 10, height: 10 }, { left: 450, top: 100, width: 400, height: 200 }], stage, { width: 600, height: 180 })).toEqual({ left: 392, top: 324 });
    expect(placeDoneCard([], stage, { width: 600, height: 180 })).toEqual({ left: 200, top: 260 });
  });

  it("pads the region by 6 but never past the stage", () => {
    expect(padRegion({ left: 2, top: 0, width: 100, height: 50 }, { width: 104, height: 500 })).toEqual({ left: 0, top: 0, width: 104, height: 56 });
    expect(padRegion({ left: 50, top: 60, width: 10, height: 10 }, { width: 500, height: 500 })).toEqual({ left: 44, top: 54, width: 22, height: 22 });
    expect(unionRect([{ left: 10, top: 5, width: 10, height: 10 }, { left: 0, top: 20, width: 5, height: 5 }])).toEqual({ left: 0, top: 5, width: 20, height: 20 });
  });
});

describe("tour phase", () => {
  it("welcomes once; skipping writes the flag and later opening does not", () => {
    const flags = new MemoryFlags();
    const phase = new TourPhaseState(flags);
    expect(phase.phase(true)).toBe("welcome");
    expect(phase.phase(false)).toBe("off");
    phase.skip();
    expect([phase.phase(true), flags.items.get("vantrel.tour.seen")]).toEqual(["off", "1"]);
    flags.items.clear();
    phase.open();
    expect(phase.phase(true)).toBe("running");
    phase.exit();
    expect([phase.phase(true), flags.items.size]).toEqual(["off", 0]);
    expect(new TourPhaseState(flags).phase(true)).toBe("welcome");
  });

  it.each([
    ["a value other than 1", "yes", false],
    ["1", "1", true],
  ])("reads %s as seen: %s", (_name, value, seen) => {
    const flags = new MemoryFlags();
    flags.setItem("vantrel.tour.seen", value);
    expect(readSeen(flags)).toBe(seen);
  });

  it("counts storage that throws on reading as seen and ignores one that throws on writing", () => {
    const throwing = { getItem: () => { throw new Error("denied"); }, setItem: () => { throw new Error("denied"); } };
    expect(new TourPhaseState(throwing).phase(true)).toBe("off");
    const writeOnlyFails = { getItem: () => null, setItem: () => { throw new Error("full"); } };
    const phase = new TourPhaseState(writeOnlyFails);
    expect(() => phase.start()).not.toThrow();
    expect(phase.phase(true)).toBe("running");
  });
});

describe("tour sample data", () => {
  afterEach(() => vi.useRealTimers());

  it("names the sample groups by model head and multiplier", () => {
    expect(SAMPLE_ROUTES.map(sampleGroupName)).toEqual(["gpt-0.3", "gpt-0.8", "gpt-0.3", "claude-0.5", "claude-1.2", "gemini-0.6", "deepseek-1"]);
    const snap = sampleSnapshot();
    expect(snap.models.map((m) => [m.name, m.groups])).toEqual([
      ["gpt-6", ["gpt-0.3", "gpt-0.8"]],
      ["gpt-6-mini", ["gpt-0.3"]],
      ["claude-opus-5", ["claude-0.5", "claude-1.2"]],
      ["gemini-3.8-pro", ["gemini-0.6"]],
      ["deepseek-v4.1-flash", ["deepseek-1"]],
    ]);
    expect(snap.relay!.baseUrl.endsWith("/v1")).toBe(true);
    expect(groupsForTool(snap, "codex").map((g) => g.name)).toEqual(["*"]);
  });

  it("runs the 23-point series from 13:00 of the day before to 11:00 for noon", () => {
    const now = Date.parse("2030-05-10T12:00:00Z");
    const lines = sampleLineStatus(now).lines;
    expect(lines[0].series.map((p) => p.at)[0]).toBe("2030-05-09T13:00:00.000Z");
    expect(lines[0].series.at(-1)!.at).toBe("2030-05-10T11:00:00.000Z");
    expect(lines[0].dataAt).toBe("2030-05-10T11:59:00.000Z");
    expect(lines.map((l) => l.status)).toEqual(["healthy", "healthy", "degraded", "healthy", "healthy", "unavailable", "unknown"]);
    expect(lines[6].dataAt).toBeNull();
  });

  it("connects, keeps what the note carries, disconnects keeping installed, and returns copies", async () => {
    vi.useFakeTimers();
    const device = new SampleDevice(350);
    const result = buildImportPlan(sampleSnapshot(), { tool: "codex", group: "*", models: [...sampleSelection.picked], contextWindows: { "gpt-6-x0.8": 200000 } });
    if (!result.ok) throw new Error(result.reason);
    const applying = device.applyImport(result.plan);
    await vi.advanceTimersByTimeAsync(349);
    expect((await device.toolStatuses()).find((s) => s.tool === "codex")!.state).toBe("not_connected");
    await vi.advanceTimersByTimeAsync(1);
    await applying;
    const codex = (await device.toolStatuses()).find((s) => s.tool === "codex")!;
    expect(codex).toMatchObject({ state: "connected", inUse: true, group: "*", installed: true, models: ["gpt-6-x0.8", "claude-opus-5-x0.5"], contextWindows: { "gpt-6-x0.8": 200000 } });
    codex.models!.push("mutated");
    expect((await device.toolStatuses()).find((s) => s.tool === "codex")!.models).toHaveLength(2);

    const groupless = device.applyImport({ ...result.plan, tool: "open-code", group: "", note: "not json" });
    await vi.advanceTimersByTimeAsync(350);
    await groupless;
    const openCode = (await device.toolStatuses()).find((s) => s.tool === "open-code")!;
    expect([openCode.group, openCode.models]).toEqual(["*", undefined]);

    const leaving = device.disconnect("codex");
    await vi.advanceTimersByTimeAsync(350);
    await leaving;
    expect((await device.toolStatuses()).find((s) => s.tool === "codex")).toMatchObject({ state: "not_connected", inUse: false, installed: true, group: null });
    expect((await new SampleDevice().toolStatuses()).every((s) => s.state === "not_connected")).toBe(true);
  });
});
