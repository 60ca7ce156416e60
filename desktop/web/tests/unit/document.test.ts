import { inspect } from "node:util";
import { describe, expect, it } from "vitest";
import { readBuildSettings } from "../../services/config";
import { maskKey, parseModelAccessDocument } from "../../services/model-access-document";
import { legacyPricing, readPricing } from "../../services/pricing";

import { KEY, goodDocument, model } from "./fixtures";

describe("access document", () => {
  it("keeps a good document frozen, with its keys behind the accessor", () => {
    const doc = parseModelAccessDocument(goodDocument())!;
    expect(doc.state).toBe("ready");
    expect(doc.keys[0].key).toBe(KEY);
    expect(Object.isFrozen(doc) && Object.isFrozen(doc.models[0].groups) && Object.isFrozen(doc.keys[0])).toBe(true);
    expect(doc.models[0].pricing).toEqual({
      basis: "per_token",
      source: "legacy",
      variable: false,
      min: null,
      max: null,
      tokens: { input: { min: 3, max: 3 }, output: { min: 12, max: 12 }, cacheRead: { min: 0.3, max: 0.3 } },
    });
  });

  const key = (extra: Record<string, unknown>) => ({ id: 1, name: "qz-main", group: "chat", key: KEY, status: "enabled", ...extra });
  it.each([
    ["ready with every key disabled", { keys: [key({ status: "active" })] }],
    ["ready without keys", { keys: [] }],
    ["no_usable_group with an enabled key", { state: "no_usable_group" }],
    ["a key named exactly qz-", { keys: [key({ name: "qz-" })] }],
    ["a key without the secret prefix", { keys: [key({ key: "pk-abcdefghijklmn" })] }],
    ["a key with a space", { keys: [key({ key: "sk-abc def" })] }],
    ["an id of 0", { keys: [key({ id: 0 })] }],
    ["a model without model_price", { models: [model({ model_price: undefined })] }],
    ["a model whose groups hold a number", { models: [model({ groups: [1] })] }],
    ["a missing vendors list", { vendors: undefined }],
    ["a monitor without summary", { monitor: { window_start: 0, window_end: 1, models: [], uptime: [] } }],
    ["a monitor with a bad uptime entry", { monitor: { window_start: 0, window_end: 1, summary: null, models: [], uptime: [{ category: "x", monitors: [{ name: "m", uptime: "1", status: 1 }] }] } }],
    ["version 2", { version: 2 }],
    ["an ftp api_base_url", { api_base_url: "ftp://x" }],
    ["a bad date", { generated_at: "yesterday" }],
  ])("rejects the whole document for %s", (_name, extra) => {
    expect(parseModelAccessDocument(goodDocument(extra))).toBeNull();
  });

  it("takes the prefix of every key's name from the build's settings, qz- unless set", () => {
    expect(readBuildSettings({}).keyNamePrefix).toBe("qz-");
    const settings = readBuildSettings({ VITE_VANTREL_KEY_NAME_PREFIX: " ab- " });
    expect(settings.keyNamePrefix).toBe("ab-");
    const parse = (name: string) =>
      parseModelAccessDocument(goodDocument({ keys: [key({ name })] }), settings.secretKeyPrefix, settings.keyNamePrefix);
    expect(parse("ab-main")?.keys[0].name).toBe("ab-main");
    expect(parse("qz-main")).toBeNull();
    expect(parse("ab-")).toBeNull();
  });

  it.each([
    ["status 'active' reads disabled", { keys: [key({}), key({ id: 2, status: "active" })] }, (d: any) => d.keys[1].status === "disabled"],
    ["non-text tags become an empty list", { models: [model({ tags: ["a", 1] })] }, (d: any) => d.models[0].tags.length === 0],
    ["a null summary is accepted", { monitor: { window_start: 0, window_end: 1, summary: null, models: [], uptime: [] } }, (d: any) => d.monitor.summary === null],
    ["a bad relay route drops the relay only", { relay: { key: KEY, base_url: "https://r.test", lines: [{ alias: "", model: "m", group: "g", ratio: 1 }] } }, (d: any) => d.relay === null],
    ["an empty route group is accepted", { relay: { key: KEY, base_url: "https://r.test", lines: [{ alias: "a", model: "m", group: "", ratio: 1 }] } }, (d: any) => d.relay.lines[0].group === ""],
    ["a null pricing gives unknown expr", { models: [model({ pricing: null })] }, (d: any) => d.models[0].pricing.basis === "unknown" && d.models[0].pricing.source === "expr"],
  ])("keeps the document when %s", (_name, extra, check) => {
    const doc = parseModelAccessDocument(goodDocument(extra));
    expect(doc).not.toBeNull();
    expect(check(doc)).toBe(true);
  });

  it("never shows a secret key in any output form", () => {
    const doc = parseModelAccessDocument(goodDocument({ relay: { key: KEY, base_url: "https://r.test", lines: [] } }))!;
    const forms = [JSON.stringify(doc), String(doc.keys[0]), inspect(doc, { depth: 10 }), String(doc.relay), inspect(doc.relay)];
    for (const form of forms) expect(form).not.toContain("abcdefghijklmn");
    expect(String(doc.keys[0])).toBe("qz-main(sk-\u2026klmn)");
    expect(inspect(doc.keys[0])).toBe("ManagedApiKey { id: 1, name: 'qz-main', key: 'sk-\u2026klmn', status: 'enabled' }");
    expect(inspect(doc.relay)).toBe("ManagedRelayKey { key: 'sk-\u2026klmn', baseUrl: 'https://r.test', lines: 0 }");
    expect(JSON.parse(JSON.stringify(doc.keys[0]))).toEqual({ id: 1, name: "qz-main", group: "chat", key: "sk-\u2026klmn", status: "enabled" });
  });

  it.each([
    ["sk-abcdefghijklmn", "sk-\u2026klmn"],
    ["sk-abcdefghijk", "sk-****"],
    ["sk-abcdefghijkl", "sk-\u2026ijkl"],
  ])("maskKey(%s)", (key, masked) => {
    expect(maskKey(key, "sk-")).toBe(masked);
  });
});

describe("pricing", () => {
  it.each([
    ["per image", [1, 0, 0.02, 0, null, ["image-generation"]], { basis: "per_image", min: 0.02, max: 0.02 }],
    ["per request", [1, 0, 0.5, 0, null, []], { basis: "per_request", min: 0.5 }],
    ["negative completion ratio", [0, 1, 0, -1, null, []], { basis: "unknown", source: "legacy" }],
    ["quota type 2", [2, 1, 1, 1, null, []], { basis: "unknown", source: "legacy" }],
  ] as const)("legacy %s", (_name, args, expected) => {
    expect(legacyPricing(...(args as unknown as Parameters<typeof legacyPricing>))).toMatchObject(expected);
  });

  const wire = (extra: Record<string, unknown>) => ({ basis: "per_token", source: "expr", variable: false, min: null, max: null, tokens: { input: { min: 1, max: 2 } }, ...extra });
  it.each([
    ["a consistent per-token record", wire({}), true],
    ["per-token with min 0", wire({ min: 0 }), false],
    ["cache_read null", wire({ tokens: { input: { min: 1, max: 2 }, cache_read: null } }), false],
    ["only unknown token keys", wire({ tokens: { bogus: { min: 1, max: 1 } } }), false],
    ["no tokens key", { basis: "unknown", source: "expr", variable: false, min: null, max: null }, false],
    ["per_unit without a unit", { basis: "per_unit", source: "expr", variable: true, min: 1, max: 2, tokens: null }, false],
    ["per_unit with a unit", { basis: "per_unit", source: "expr", variable: true, min: 1, max: 2, tokens: null, unit: { kind: "second", key: "s" } }, true],
    ["min above max", { basis: "per_request", source: "legacy", variable: false, min: 3, max: 2, tokens: null }, false],
  ])("readPricing: %s", (_name, value, readable) => {
    expect(readPricing(value) !== null).toBe(readable);
  });
});
