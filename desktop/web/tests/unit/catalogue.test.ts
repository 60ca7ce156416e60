import { describe, expect, it } from "vitest";
import {
  acceptsEndpoints,
  acceptsModelName,
  badgeInitials,
  baseUrlFor,
  iconFor,
  isToolId,
  needsLocalRoute,
  offersContextWindow,
  profileOf,
  TOOL_INITIALS,
  toolIds,
  toolProfiles,
} from "../../tools/catalogue";

describe("tool catalogue", () => {
  it("lists the seventeen tools in catalogue order, VS Code before Cursor", () => {
    expect(toolIds).toEqual([
      "claude-code", "claude-desktop", "codex", "gemini", "grok-build", "open-code", "open-claw", "hermes", "deepseek",
      "pi", "oh-my-pi", "minimax-code", "kimi-code", "copilot-cli", "work-buddy", "vs-code", "cursor-byok",
    ]);
    expect(Object.isFrozen(toolProfiles[0])).toBe(true);
  });

  it("fails on unknown ids and knows only texts", () => {
    expect(() => profileOf("cursor")).toThrow("unknown agent tool: cursor");
    expect([isToolId("codex"), isToolId("Codex"), isToolId(3), isToolId(null)]).toEqual([true, false, false, false]);
  });

  it.each([
    ["https://api.example.test/v1/", "codex", "https://api.example.test/v1"],
    ["https://api.example.test", "codex", "https://api.example.test/v1"],
    ["https://api.example.test/v1/", "claude-code", "https://api.example.test"],
    ["https://api.example.test/v1/v1", "codex", "https://api.example.test/v1/v1"],
    ["https://api.example.test/v1/v1", "claude-code", "https://api.example.test/v1"],
    ["https://api.example.test/base///", "gemini", "https://api.example.test/base"],
  ])("base URL of %s for %s is %s", (url, tool, expected) => {
    expect(baseUrlFor(url, tool)).toBe(expected);
  });

  it.each([
    ["claude-opus-5-x0.5", true],
    ["  Claude-Sonnet-4 ", true],
    ["anthropic/claude-haiku-3", true],
    ["claude-fable-1", true],
    ["claude-opus-", false],
    ["claude-opus-4[1m]", false],
    ["gpt-6-x0.8", false],
    ["claude-opusx-1", false],
    ["opus-4", false],
  ])("Claude Desktop takes %j: %s", (name, ok) => {
    expect(acceptsModelName("claude-desktop", name)).toBe(ok);
    expect(acceptsModelName("claude-code", name)).toBe(true);
  });

  it("needs the local route only for names outside the Claude role form", () => {
    expect(needsLocalRoute("claude-desktop", ["claude-opus-5-x0.5"])).toBe(false);
    expect(needsLocalRoute("claude-desktop", ["claude-opus-5-x0.5", "gpt-6-x0.8"])).toBe(true);
    expect(needsLocalRoute("codex", ["gpt-6-x0.8"])).toBe(false);
  });

  it.each([
    ["codex", 123000, true],
    ["codex", 31000, false],
    ["codex", 2001000, false],
    ["codex", 356000, true],
    ["codex", 123000.5, false],
    ["claude-code", 200000, true],
    ["claude-code", 356000, false],
    ["claude-code", 123000, false],
    ["gemini", 1000000, false],
    ["cursor-byok", 200000, false],
  ])("%s offers %d: %s", (tool, size, ok) => {
    expect(offersContextWindow(tool, size)).toBe(ok);
  });

  it.each([
    ["codex", ["openai"], true],
    ["grok-build", ["openai"], false],
    ["grok-build", ["openai-response"], true],
    ["gemini", [], false],
    ["claude-code", [], true],
    ["claude-desktop", ["gemini"], true],
  ])("%s accepts endpoints %j: %s", (tool, endpoints, ok) => {
    expect(acceptsEndpoints(tool, endpoints)).toBe(ok);
  });

  it.each([
    ["DeepSeek.Color", "/vendor-icons/deepseek-color.svg", false],
    ["GithubCopilot", "/vendor-icons/githubcopilot.svg", true],
    [" VSCode.Color ", "/vendor-icons/vscode-color.svg", false],
    ["Foo.BrandColor", "/vendor-icons/foo-brand-color.svg", false],
    ["Foo.VSCodeText", "/vendor-icons/foo-vs-code-text.svg", true],
    ["Qwen2.Text", "/vendor-icons/qwen2-text.svg", true],
  ])("icon %j is %s", (name, src, mono) => {
    expect(iconFor(name, "/vendor-icons/")).toEqual({ src, mono });
  });

  it.each(["Open AI", "Claude.Color2", "", "a..b", "x.y-z", "../etc"])("icon name %j has no icon", (name) => {
    expect(iconFor(name, "/vendor-icons")).toBeNull();
  });

  it("gives every tile unique initials", () => {
    expect(toolIds.map((id) => TOOL_INITIALS[id])).toEqual([
      "CC", "CD", "CO", "GCl", "GB", "OCo", "OCl", "HE", "DH", "PI", "OM", "MC", "KC", "GCli", "WB", "VC", "CU",
    ]);
  });

  it.each([
    ["GitHub Copilot CLI", "GC"],
    ["Oh My Pi", "OM"],
    ["Pi", "P"],
  ])("login badge initials of %s are %s", (label, initials) => {
    expect(badgeInitials(label)).toBe(initials);
  });
});
