import { describe, expect, it } from "vitest";
import {
  buildImportPlan,
  groupsForTool,
  offeredGroups,
  readImportNote,
  writeImportNote,
  type ImportSelection,
  type PlanSnapshot,
} from "../../tools/import-plan";

const key = (group: string, status: "enabled" | "disabled", secret = `sk-${group}-secret`) => ({ group, status, key: secret });

/** Relay routes of OpenAI-family models only; key groups for Gemini and for OpenAI models. */
function snapshot(extra: Partial<PlanSnapshot> = {}): PlanSnapshot {
  return {
    apiBaseUrl: "https://api.example.test/v1/",
    keys: [key("gem", "enabled"), key("oa", "disabled"), key("oa", "enabled", "sk-oa-second"), key("off", "disabled")],
    groups: [
      { name: "gem", description: "对话", ratio: 1.5 },
      { name: "oa", description: "对话", ratio: 0.8 },
      { name: "off", description: "对话", ratio: 1 },
      { name: "nokey", description: "对话", ratio: 1 },
    ],
    models: [
      { name: "gpt-6", groups: ["oa", "off", "nokey", "r"], endpoints: ["openai", "openai-response"] },
      { name: "gpt-6-mini", groups: ["oa", "r"], endpoints: ["openai"] },
      { name: "gemini-3", groups: ["gem"], endpoints: ["gemini"] },
    ],
    relay: {
      key: "sk-relay",
      baseUrl: "https://relay.example.test/v1",
      lines: [
        { alias: "gpt-6-x0.3", model: "gpt-6", group: "r", ratio: 0.3 },
        { alias: "gpt-6-mini-x1", model: "gpt-6-mini", group: "r", ratio: 1 },
        { alias: "ghost-x1", model: "ghost", group: "r", ratio: 1 },
      ],
    },
    ...extra,
  };
}

function manyRoutes(n: number): PlanSnapshot {
  const lines = Array.from({ length: n }, (_, i) => ({ alias: `m${i}`, model: "gpt-6", group: "r", ratio: 1 }));
  return snapshot({ relay: { key: "sk-relay", baseUrl: "https://relay.example.test", lines } });
}

const sel = (s: Partial<ImportSelection> & { tool: string; group: string }): ImportSelection => ({ model: null, fastModel: null, ...s });

describe("offered groups", () => {
  it("offers Gemini CLI no relay when no route speaks gemini, only its key groups", () => {
    expect(offeredGroups(snapshot(), "gemini")).toEqual([{ name: "gem", description: "对话", ratio: 1.5, models: ["gemini-3"] }]);
  });

  it("offers Claude Code every route, including a route whose model is unknown", () => {
    const groups = groupsForTool(snapshot(), "claude-code");
    expect(groups).toEqual([{ name: "*", relay: true, description: "", ratio: 1, models: ["gpt-6-x0.3", "gpt-6-mini-x1", "ghost-x1"] }]);
  });

  it("skips groups without an enabled key or without a usable model, and groupsForTool keeps only the relay", () => {
    const all = offeredGroups(snapshot(), "codex");
    expect(all.map((g) => g.name)).toEqual(["*", "oa"]);
    expect(all[0].models).toEqual(["gpt-6-x0.3", "gpt-6-mini-x1"]);
    expect(groupsForTool(snapshot(), "codex").map((g) => g.name)).toEqual(["*"]);
    expect(groupsForTool(snapshot({ relay: undefined }), "codex").map((g) => g.name)).toEqual(["oa"]);
  });

  it("fails on an unknown tool", () => {
    expect(() => offeredGroups(snapshot(), "cursor")).toThrow("unknown agent tool: cursor");
    expect(() => buildImportPlan(snapshot(), sel({ tool: "nope", group: "*" }))).toThrow("unknown agent tool: nope");
  });
});

describe("plan refusals", () => {
  it.each<[string, PlanSnapshot, ImportSelection, string]>([
    ["relay group without a relay", snapshot({ relay: undefined }), sel({ tool: "codex", group: "*" }), "unknown_group"],
    ["a group that does not exist", snapshot(), sel({ tool: "open-code", group: "gone" }), "unknown_group"],
    ["a group without keys", snapshot(), sel({ tool: "open-code", group: "nokey" }), "no_key"],
    ["a group whose keys are all disabled", snapshot(), sel({ tool: "open-code", group: "off" }), "key_disabled"],
    ["a group without a model the tool speaks", snapshot(), sel({ tool: "gemini", group: "oa" }), "no_compatible_model"],
    ["relay without a usable route", snapshot(), sel({ tool: "gemini", group: "*" }), "no_compatible_model"],
    ["a model outside the usable list", snapshot(), sel({ tool: "open-code", group: "oa", model: "gemini-3" }), "model_not_available"],
    ["an empty tick list", snapshot(), sel({ tool: "codex", group: "*", models: [] }), "no_model_picked"],
    ["a tick outside the routes", snapshot(), sel({ tool: "codex", group: "*", models: ["ghost-x1"] }), "model_not_available"],
    ["a default model that is not ticked", snapshot(), sel({ tool: "codex", group: "*", models: ["gpt-6-x0.3"], model: "gpt-6-mini-x1" }), "model_not_available"],
    ["129 routes for Codex", manyRoutes(129), sel({ tool: "codex", group: "*" }), "too_many_models"],
    ["a size Claude Code does not offer", snapshot(), sel({ tool: "claude-code", group: "*", contextWindow: 356000 }), "context_window_not_offered"],
    ["a per-route size Claude Code does not offer", snapshot(), sel({ tool: "claude-code", group: "*", contextWindows: { "gpt-6-x0.3": 356000 } }), "context_window_not_offered"],
    ["a custom size below the range", snapshot(), sel({ tool: "codex", group: "*", contextWindow: 31000 }), "context_window_not_offered"],
  ])("%s is refused", (_name, snap, selection, reason) => {
    expect(buildImportPlan(snap, selection)).toEqual({ ok: false, reason });
  });

  it("takes the first enabled key of a group even after a disabled one", () => {
    const result = buildImportPlan(snapshot(), sel({ tool: "open-code", group: "oa" }));
    expect(result.ok && result.plan.apiKey).toBe("sk-oa-second");
  });
});

describe("plans", () => {
  it("writes 128 ticked Codex routes in full", () => {
    const result = buildImportPlan(manyRoutes(128), sel({ tool: "codex", group: "*" }));
    expect(result.ok && result.plan.models.length).toBe(128);
  });

  it("counts a route ticked twice once toward Codex's 128", () => {
    // "Tick all", then one model's box again: the same routes arrive a second time.
    const all = Array.from({ length: 128 }, (_, i) => `m${i}`);
    const result = buildImportPlan(manyRoutes(128), sel({ tool: "codex", group: "*", models: [...all, ...all.slice(0, 5), "m0"] }));
    expect(result.ok && result.plan.models).toEqual(all);
  });

  it("keeps the snapshot's route order, not the order of ticking, and the whole plan shape", () => {
    const result = buildImportPlan(snapshot(), sel({ tool: "codex", group: "*", models: ["gpt-6-mini-x1", "gpt-6-x0.3"] }));
    expect(result).toEqual({
      ok: true,
      plan: {
        tool: "codex",
        name: "vantrel",
        group: "*",
        baseUrl: "https://relay.example.test/v1",
        apiKey: "sk-relay",
        model: "gpt-6-x0.3",
        fastModel: null,
        models: ["gpt-6-x0.3", "gpt-6-mini-x1"],
        contextWindow: 1000000,
        contextWindows: {},
        note: '{"v":1,"group":"*","model":"gpt-6-x0.3","models":["gpt-6-x0.3","gpt-6-mini-x1"],"contextWindow":1000000}',
      },
    });
    expect(Object.keys(result.ok ? result.plan : {})).toEqual([
      "tool", "name", "group", "baseUrl", "apiKey", "model", "fastModel", "models", "contextWindow", "contextWindows", "note",
    ]);
  });

  it.each<[string, Record<string, number>, Record<string, number>]>([
    ["a per-route size equal to the size for all is dropped", { "gpt-6-x0.3": 1000000 }, {}],
    ["a different per-route size is kept", { "gpt-6-x0.3": 200000 }, { "gpt-6-x0.3": 200000 }],
    ["a size for a route not written is dropped, even when not offered", { "gpt-6-mini-x1": 356000 }, {}],
  ])("%s", (_name, contextWindows, expected) => {
    const result = buildImportPlan(snapshot(), sel({ tool: "claude-code", group: "*", models: ["gpt-6-x0.3"], contextWindows }));
    expect(result.ok && result.plan.contextWindows).toEqual(expected);
  });

  it("ignores every size for a tool without sizes", () => {
    const result = buildImportPlan(snapshot(), sel({ tool: "gemini", group: "gem", contextWindow: 5, contextWindows: { "gemini-3": 7 } }));
    expect(result.ok && [result.plan.contextWindow, result.plan.contextWindows, result.plan.models, result.plan.model]).toEqual([null, {}, [], null]);
    expect(result.ok && result.plan.baseUrl).toBe("https://api.example.test");
  });

  it("lists every usable model for a listed tool and names the chosen default", () => {
    const result = buildImportPlan(snapshot(), sel({ tool: "open-code", group: "oa", model: "gpt-6-mini" }));
    expect(result.ok && [result.plan.models, result.plan.model, result.plan.baseUrl]).toEqual([
      ["gpt-6", "gpt-6-mini"],
      "gpt-6-mini",
      "https://api.example.test/v1",
    ]);
  });

  it("gives a slots tool the chosen model and no list; a required model defaults to the first", () => {
    const grok = buildImportPlan(snapshot(), sel({ tool: "grok-build", group: "*" }));
    expect(grok.ok && [grok.plan.models, grok.plan.model]).toEqual([[], "gpt-6-x0.3"]);
  });

  it("drops a fast model: no tool has a fast slot", () => {
    const result = buildImportPlan(snapshot(), sel({ tool: "open-code", group: "oa", fastModel: "nonsense" }));
    expect(result.ok && [result.plan.fastModel, JSON.parse(result.plan.note).fastModel]).toEqual([null, undefined]);
  });
});

describe("import note", () => {
  it("round-trips every field through the status reader", () => {
    const text = writeImportNote({ group: "*", model: "a", fastModel: "b", models: ["a", "c"], contextWindow: 200000, contextWindows: { c: 1000000 } });
    expect(text).toBe('{"v":1,"group":"*","model":"a","fastModel":"b","models":["a","c"],"contextWindow":200000,"contextWindows":{"c":1000000}}');
    expect(readImportNote(text)).toEqual({ v: 1, group: "*", model: "a", fastModel: "b", models: ["a", "c"], contextWindow: 200000, contextWindows: { c: 1000000 } });
  });

  it("writes only the group when nothing else is given", () => {
    expect(writeImportNote({ group: "g", model: "", models: [], contextWindows: {} })).toBe('{"v":1,"group":"g"}');
    expect(readImportNote('{"v":1,"group":"g"}')).toEqual({ v: 1, group: "g", model: null, fastModel: null });
  });

  it.each([null, undefined, "", "not json", "[1]", "null", '{"v":2,"group":"g"}', '{"v":"1","group":"g"}', '{"v":1,"group":""}', '{"v":1}'])(
    "reads %j as no note",
    (text) => {
      expect(readImportNote(text)).toBeNull();
    },
  );

  it.each([
    ['{"v":1,"group":"g","contextWindow":0}', {}],
    ['{"v":1,"group":"g","contextWindow":1.5}', {}],
    ['{"v":1,"group":"g","models":["",3,"a"]}', { models: ["a"] }],
    ['{"v":1,"group":"g","models":["",3]}', {}],
    ['{"v":1,"group":"g","contextWindows":{"":5,"a":-1,"b":2.5,"c":7}}', { contextWindows: { c: 7 } }],
    ['{"v":1,"group":"g","model":5,"fastModel":""}', {}],
  ])("keeps only the valid parts of %s", (text, kept) => {
    expect(readImportNote(text)).toEqual({ v: 1, group: "g", model: null, fastModel: null, ...kept });
  });
});
