import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  clampRetryAfter,
  createModelAccessClient,
  createModelAccessHolder,
  modelAccessUrl,
  toPageSnapshot,
  type ModelAccessClient,
} from "../../services/model-access";
import { goodDocument } from "./fixtures";

const BASE = "https://console.example.test/";
type Reply = { status: number; body?: unknown; headers?: Record<string, string> };

function gateway(replies: Reply[]) {
  const seen: { auth: string | null; ifNoneMatch: string | null }[] = [];
  const fetch = vi.fn(async (_url: RequestInfo | URL, init?: RequestInit) => {
    const h = new Headers(init?.headers);
    seen.push({ auth: h.get("authorization"), ifNoneMatch: h.get("if-none-match") });
    const r = replies.shift() ?? { status: 503 };
    return new Response(r.body === undefined ? null : JSON.stringify(r.body), { status: r.status, headers: r.headers });
  });
  return { fetch, seen };
}

function client(replies: Reply[], tokens: (string | null)[] = ["t1", "t2", "t3", "t4", "t5", "t6", "t7"]) {
  const g = gateway(replies);
  const c = createModelAccessClient({
    baseUrl: BASE,
    getAccessToken: async () => (tokens.length ? tokens.shift()! : "t"),
    fetch: g.fetch,
    random: () => 0.5,
  });
  return { c, ...g };
}

async function settle(c: ModelAccessClient) {
  await vi.advanceTimersByTimeAsync(0);
  return c.getSnapshot();
}

const NOW = Date.UTC(2025, 0, 1);
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe("model access client", () => {
  it("starts one request on the first subscription and none for a second subscriber", async () => {
    const { c, fetch } = client([{ status: 200, body: goodDocument(), headers: { etag: '"v1"' } }]);
    c.subscribe(() => undefined);
    expect(c.getSnapshot()).toMatchObject({ status: "loading", fetching: true });
    c.subscribe(() => undefined);
    const snap = await settle(c);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(snap).toMatchObject({ status: "ready", message: null, updatedAt: NOW, nextRefreshAt: NOW + 300000 });
  });

  it("asks with the kept ETag; a 304 keeps the data and the old ETag, a 200 without ETag clears it", async () => {
    const { c, seen } = client([
      { status: 200, body: goodDocument(), headers: { etag: '"v1"' } },
      { status: 304 },
      { status: 200, body: goodDocument() },
      { status: 200, body: goodDocument() },
    ]);
    c.subscribe(() => undefined);
    await settle(c);
    const data = c.getSnapshot().data;
    await c.refresh();
    expect(c.getSnapshot().data).toBe(data);
    await c.refresh();
    await c.refresh();
    expect(seen.map((s) => s.ifNoneMatch)).toEqual([null, '"v1"', '"v1"', null]);
  });

  it.each([
    ["404 with an empty body", [{ status: 404 }], { status: "provisioning", message: "正在为你开通模型服务，每 3 分钟自动检查一次" }, 180000],
    ["a 500 carrying the account-disabled code", [{ status: 500, body: { error: { code: "MODEL_GATEWAY_ACCOUNT_DISABLED" } } }], { status: "account_disabled", message: "账号已停用" }, null],
    ["401 twice", [{ status: 401 }, { status: 401 }], { status: "unauthenticated", data: null, message: "登录已失效，请重新登录" }, null],
    ["401 then 200", [{ status: 401 }, { status: 200, body: goodDocument() }], { status: "ready", error: null }, 300000],
    ["503 with Retry-After 120", [{ status: 503, headers: { "retry-after": "120" } }], { status: "unavailable", message: "模型网关暂不可用，稍后自动重试" }, 120000],
    ["a 204", [{ status: 204 }], { status: "unavailable" }, 30000],
    ["a date Retry-After with 90 s in the body", [{ status: 503, headers: { "retry-after": "Wed, 21 Oct 2015 07:28:00 GMT" }, body: { error: { retry_after_seconds: 90 } } }], { status: "unavailable" }, 90000],
  ])("%s", async (_name, replies, expected, delay) => {
    const { c, seen } = client(replies as Reply[]);
    c.subscribe(() => undefined);
    const snap = await settle(c);
    expect(snap).toMatchObject(expected);
    expect(snap.nextRefreshAt).toBe(delay === null ? null : NOW + delay);
    if (replies.length === 2) expect(seen.map((s) => s.auth)).toEqual(["Bearer t1", "Bearer t2"]);
  });

  it("without a token ends unauthenticated and does not poll", async () => {
    const { c, fetch } = client([], [null]);
    c.subscribe(() => undefined);
    const snap = await settle(c);
    expect(snap).toMatchObject({ status: "unauthenticated", nextRefreshAt: null });
    expect(snap.error?.code).toBe("MODEL_GATEWAY_UNAUTHENTICATED");
    expect(fetch).not.toHaveBeenCalled();
  });

  it("backs off 30, 60, 120, 240, 300 s over five 503s; a 429 keeps the counter", async () => {
    const { c } = client([
      { status: 503 }, { status: 503 }, { status: 503 }, { status: 503 }, { status: 503 },
      { status: 429, headers: { "retry-after": "5000" } }, { status: 503 },
    ]);
    c.subscribe(() => undefined);
    const delays: number[] = [];
    let at = await settle(c);
    for (let i = 0; i < 7; i++) {
      delays.push(at.nextRefreshAt! - Date.now());
      if (i < 6) {
        await vi.advanceTimersByTimeAsync(at.nextRefreshAt! - Date.now());
        at = c.getSnapshot();
      }
    }
    expect(delays).toEqual([30000, 60000, 120000, 240000, 300000, 1200000, 300000]);
  });

  it("keeps the old data through an invalid document and returns to ready on a 304", async () => {
    const { c } = client([
      { status: 200, body: goodDocument(), headers: { etag: '"v1"' } },
      { status: 200, body: { version: 1 } },
      { status: 304 },
    ]);
    c.subscribe(() => undefined);
    const good = (await settle(c)).data;
    await c.refresh();
    expect(c.getSnapshot()).toMatchObject({ status: "unavailable", data: good });
    expect(c.getSnapshot().error?.message).toBe("invalid model access response");
    await c.refresh();
    expect(c.getSnapshot()).toMatchObject({ status: "ready", data: good, error: null });
  });

  it("after dispose a refresh sends nothing and resolves with the disposed snapshot", async () => {
    const { c, fetch } = client([{ status: 200, body: goodDocument() }]);
    c.subscribe(() => undefined);
    await settle(c);
    c.dispose();
    expect((await c.refresh()).status).toBe("disposed");
    await vi.advanceTimersByTimeAsync(600000);
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it.each([
    [undefined, "MODEL_GATEWAY_RATE_LIMITED", 60],
    [0, "MODEL_GATEWAY_RATE_LIMITED", 1],
    [5000, "MODEL_GATEWAY_RATE_LIMITED", 1200],
    [-4, "MODEL_GATEWAY_RATE_LIMITED", 60],
    [2.1, "MODEL_GATEWAY_UPSTREAM_UNAVAILABLE", 30],
    [100.2, "MODEL_GATEWAY_UPSTREAM_UNAVAILABLE", 101],
    [NaN, "MODEL_GATEWAY_UPSTREAM_UNAVAILABLE", 30],
  ] as const)("clampRetryAfter(%s, %s)", (seconds, code, expected) => {
    expect(clampRetryAfter(seconds, code)).toBe(expected);
  });

  it("refuses a base URL that is not http(s)", () => {
    expect(() => modelAccessUrl("ftp://x")).toThrow("model access baseUrl must be an absolute http(s) URL");
    expect(modelAccessUrl("https://c.test/base//?q#f")).toBe("https://c.test/base/model-gateway/v1/access");
  });
});

describe("holder and page snapshot", () => {
  it("creates one client on open and disposes it on close", async () => {
    const { fetch } = gateway([{ status: 200, body: goodDocument() }]);
    const factory = vi.fn(() => createModelAccessClient({ baseUrl: BASE, getAccessToken: () => "t", fetch }));
    const holder = createModelAccessHolder(factory);
    holder.open();
    holder.open();
    expect(factory).toHaveBeenCalledTimes(1);
    const seen: string[] = [];
    const c = holder.get()!;
    c.subscribe(() => seen.push(c.getSnapshot().status));
    holder.close();
    expect(holder.get()).toBeNull();
    expect(seen.at(-1)).toBe("disposed");
  });

  it("offers only relay routes of chat groups, with their vendor, and keeps the key out of serialised forms", async () => {
    const doc = goodDocument({
      groups: [
        { name: "chat", description: "对话 · 快", ratio: 1 },
        { name: "chat2", description: "对话模型", ratio: 1 },
        { name: "chat", description: "其他", ratio: 2 },
      ],
      relay: {
        key: "sk-abcdefghijklmn",
        base_url: "https://relay.test",
        lines: [
          { alias: "a", model: "claude-x", group: "chat", ratio: 1 },
          { alias: "b", model: "claude-x", group: "chat2", ratio: 1 },
          { alias: "c", model: "claude-x", group: "nope", ratio: 1 },
        ],
      },
    });
    const { c } = client([{ status: 200, body: doc }]);
    c.subscribe(() => undefined);
    const page = toPageSnapshot(await settle(c))!;
    expect(page.relay!.lines.map((l) => [l.alias, l.vendor])).toEqual([["a", "Anthropic"]]);
    expect(page.relay!.key).toBe("sk-abcdefghijklmn");
    expect(JSON.stringify(page)).not.toContain("abcdefghijklmn");
  });
});
