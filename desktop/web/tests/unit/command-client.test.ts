import { describe, expect, it, vi } from "vitest";
import { createToolAccessClient, readToolStatuses, TessaryCommandError, toCommandError } from "../../tools/command-client";

describe("command errors", () => {
  it.each<[string, unknown, { code: string; message: string; models: string[] }]>([
    ["a conflict with mixed models", { code: "tool_conflict", message: "m", models: ["a", "", 3] }, { code: "tool_conflict", message: "m", models: ["a"] }],
    ["the same models under another code", { code: "tool_not_running", message: "m", models: ["a"] }, { code: "tool_not_running", message: "m", models: [] }],
    ["a plain text", "tool config port is unavailable", { code: "tool_config_failed", message: "tool config port is unavailable", models: [] }],
    ["null", null, { code: "tool_config_failed", message: "", models: [] }],
    ["an unknown code", { code: "boom", message: 4 }, { code: "tool_config_failed", message: "", models: [] }],
    ["an Error", new Error("network down"), { code: "tool_config_failed", message: "network down", models: [] }],
    ["conflict models that are not a list", { code: "tool_conflict", message: "x", models: "a" }, { code: "tool_conflict", message: "x", models: [] }],
  ])("%s", (_name, failure, expected) => {
    const error = toCommandError(failure);
    expect(error).toBeInstanceOf(TessaryCommandError);
    expect(error.name).toBe("TessaryCommandError");
    expect({ code: error.code, message: error.message, models: [...error.models] }).toEqual(expected);
  });

  it("returns its own error unchanged", () => {
    const own = new TessaryCommandError("invalid_plan", "x");
    expect(toCommandError(own)).toBe(own);
  });
});

describe("status reader", () => {
  const note = '{"v":1,"group":"*","model":"gpt-6","models":["gpt-6"],"contextWindow":200000}';

  it("drops malformed elements and reads notes only of connected tools", () => {
    const statuses = readToolStatuses([
      { tool: "codex", installed: true, state: "connected", inUse: true, note, error: null },
      { tool: "cursor", installed: true, state: "connected", inUse: true, note: null, error: null },
      { tool: "gemini", installed: true, state: "broken", inUse: false, note: null, error: null },
      "codex",
      null,
      { tool: "open-code", installed: "yes", state: "not_connected", inUse: true, note, error: null },
      { tool: "claude-code", installed: false, state: "connected", inUse: "true", note: "garbage", error: null },
      { tool: "hermes", installed: true, state: "unavailable", inUse: false, note: null },
      { tool: "pi", installed: true, state: "unavailable", inUse: false, note: null, error: { code: "tool_config_unreadable", message: "bad toml" } },
    ]);
    expect(statuses.map((s) => s.tool)).toEqual(["codex", "open-code", "claude-code", "hermes", "pi"]);
    expect(statuses[0]).toEqual({
      tool: "codex", state: "connected", installed: true, inUse: true, group: "*", model: "gpt-6", fastModel: null,
      models: ["gpt-6"], contextWindow: 200000, error: null,
    });
    expect(statuses[1]).toMatchObject({ installed: null, inUse: false, group: null, model: null });
    expect(statuses[1].models).toBeUndefined();
    expect(statuses[2]).toMatchObject({ installed: false, inUse: false, group: null, model: null, fastModel: null });
    expect(statuses[2].models).toBeUndefined();
    expect([statuses[3].error?.code, statuses[3].error?.message]).toEqual(["tool_config_failed", ""]);
    expect([statuses[4].error?.code, statuses[4].error?.message]).toEqual(["tool_config_unreadable", "bad toml"]);
  });

  it.each([{}, null, "[]", 3])("reads %j as an empty list", (raw) => {
    expect(readToolStatuses(raw)).toEqual([]);
  });
});

describe("client", () => {
  it("sends each command with its argument object and turns rejections into command errors", async () => {
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === "tessary_disconnect") throw { code: "nothing_to_switch_to", message: "Codex uses this provider" };
      if (cmd === "tessary_tool_statuses") return [{ tool: "codex", installed: true, state: "not_connected", inUse: false, note: null, error: null }];
      return null;
    });
    const client = createToolAccessClient(invoke);
    const plan = { tool: "codex" } as never;
    await expect(client.applyImport(plan)).resolves.toBeUndefined();
    expect((await client.toolStatuses()).map((s) => s.tool)).toEqual(["codex"]);
    await expect(client.disconnect("codex")).rejects.toMatchObject({ name: "TessaryCommandError", code: "nothing_to_switch_to" });
    expect(invoke.mock.calls).toEqual([
      ["tessary_apply_import", { plan }],
      ["tessary_tool_statuses", {}],
      ["tessary_disconnect", { tool: "codex" }],
    ]);
  });

  it("reports a call that fails before reaching the host as tool_config_failed", async () => {
    const client = createToolAccessClient(() => Promise.reject("missing field `plan`"));
    await expect(client.toolStatuses()).rejects.toMatchObject({ code: "tool_config_failed", message: "missing field `plan`" });
  });
});
