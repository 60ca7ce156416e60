import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRouteLineStatusClient, parseRouteLineStatusDocument } from "../../services/route-lines";

const doc = (extra: Record<string, unknown> = {}, line: Record<string, unknown> = {}) => ({
  version: 1,
  generated_at: "2025-01-01T00:00:00Z",
  lines: [{ group: "g", model: "m", ...line }],
  ...extra,
});

describe("route-line document", () => {
  it.each([
    ["version 2", doc({ version: 2 })],
    ["no lines", doc({ lines: undefined })],
    ["a bad date", doc({ generated_at: "x" })],
  ])("%s is a failure", (_name, body) => {
    expect(parseRouteLineStatusDocument(body)).toBeNull();
  });

  it.each([
    [{ window_hours: 0 }, {}, (d: any) => d.windowHours === 24],
    [{ window_hours: 10000 }, {}, (d: any) => d.windowHours === 24],
    [{ window_hours: 48 }, {}, (d: any) => d.windowHours === 48],
    [{ lines: [{ group: "g" }] }, {}, (d: any) => d.lines.length === 0],
    [{}, { success_rate: 101, latency_ms: -1, tps: 1000000 }, (d: any) => d.lines[0].successRate === null && d.lines[0].latencyMs === null && d.lines[0].tps === 1000000],
    [{}, { tags: ["hot", "new", "hot"] }, (d: any) => d.lines[0].tags.join() === "hot,hot"],
    [{}, { status: "weird" }, (d: any) => d.lines[0].status === "unknown"],
    [{}, { series: [[0, "h", 1], [1700000000, "x", 50]] }, (d: any) => d.lines[0].series.length === 1 && d.lines[0].series[0].status === "unknown" && d.lines[0].series[0].successRate === 50 && d.lines[0].series[0].at === "2023-11-14T22:13:20.000Z"],
    [{}, { series: Array.from({ length: 30 }, (_, i) => [1700000000 + i, "h", 99]) }, (d: any) => d.lines[0].series.length === 24 && d.lines[0].series[0].at === new Date((1700000000 + 6) * 1000).toISOString()],
    [{}, { upstream_groups: [{ name: "  " }, { description: "only" }, ...Array.from({ length: 18 }, (_, i) => ({ name: `n${i}` }))] }, (d: any) => d.lines[0].upstreamGroups.length === 15 && d.lines[0].upstreamGroups[0].name === null],
  ] as [Record<string, unknown>, Record<string, unknown>, (d: unknown) => boolean][])("%j %j", (extra, line, check) => {
    const parsed = parseRouteLineStatusDocument(doc(extra, line));
    expect(parsed).not.toBeNull();
    expect(check(parsed)).toBe(true);
  });
});

describe("route-line client", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(replies: { status: number; body?: unknown; etag?: string }[]) {
    const conditional: (string | null)[] = [];
    const fetch = vi.fn(async (_u: RequestInfo | URL, init?: RequestInit) => {
      const h = new Headers(init?.headers);
      expect(h.get("authorization")).toBeNull();
      conditional.push(h.get("if-none-match"));
      const r = replies.shift() ?? { status: 500 };
      return new Response(r.body === undefined ? null : JSON.stringify(r.body), { status: r.status, headers: r.etag ? { etag: r.etag } : {} });
    });
    const c = createRouteLineStatusClient({ baseUrl: "https://console.example.test", fetch, now: () => 42 });
    return { c, fetch, conditional };
  }

  it("polls once a minute while watched, keeps data through failures and publishes failed once", async () => {
    const { c, fetch, conditional } = setup([{ status: 200, body: doc(), etag: '"e"' }, { status: 500 }, { status: 500 }, { status: 304 }]);
    let notifications = 0;
    const stop = c.subscribe(() => notifications++);
    await vi.advanceTimersByTimeAsync(0);
    const data = c.getSnapshot().data;
    expect(c.getSnapshot()).toMatchObject({ updatedAt: 42, failed: false });
    await vi.advanceTimersByTimeAsync(60000);
    await vi.advanceTimersByTimeAsync(60000);
    expect(c.getSnapshot()).toMatchObject({ data, failed: true });
    expect(notifications).toBe(2);
    await vi.advanceTimersByTimeAsync(60000);
    expect(c.getSnapshot()).toMatchObject({ data, failed: false });
    expect(conditional).toEqual([null, '"e"', '"e"', '"e"']);
    stop();
    await vi.advanceTimersByTimeAsync(600000);
    expect(fetch).toHaveBeenCalledTimes(4);
    c.subscribe(() => undefined);
    expect(fetch).toHaveBeenCalledTimes(5);
  });

  it("a 304 without data is a failure", async () => {
    const { c } = setup([{ status: 304 }]);
    c.subscribe(() => undefined);
    await vi.advanceTimersByTimeAsync(0);
    expect(c.getSnapshot()).toMatchObject({ data: null, failed: true });
  });
});
