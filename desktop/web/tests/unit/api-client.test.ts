import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiClient, fetchBalance, formatUsd } from "../../services/api-client";
import { TransientAuthError } from "../../services/errors";

function api(replies: (Response | Error | "hang")[], opts: { refreshed?: boolean; reauth?: boolean } = {}) {
  const tokens = ["t1", "t2", "t3"];
  const sent: { url: string; auth: string | null; init: RequestInit }[] = [];
  const source = {
    getAccessToken: vi.fn(async () => tokens.shift() ?? "t"),
    handleUnauthorized: vi.fn(async () => opts.refreshed ?? true),
  };
  const client = new ApiClient({
    baseUrl: "https://console.example.test/",
    tokenSource: source,
    fetch: async (url, init) => {
      sent.push({ url: String(url), auth: new Headers(init?.headers).get("authorization"), init: init! });
      const r = replies.shift();
      if (r === "hang" || r === undefined)
        return new Promise((_, reject) => init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));
      if (r instanceof Error) throw r;
      return r;
    },
    onReauthenticationRequired: opts.reauth === undefined ? undefined : async () => opts.reauth!,
  });
  return { client, sent, source };
}
const json = (status: number, body?: unknown) => new Response(body === undefined ? null : JSON.stringify(body), { status });

afterEach(() => vi.useRealTimers());

describe("console API client", () => {
  it.each(["//evil.test/x", "/a\\b", "relative"])("refuses the path %s before asking for a token", async (path) => {
    const { client, source } = api([]);
    await expect(client.request(path)).rejects.toMatchObject({ code: "invalid_api_path", message: "请求路径必须是站内绝对路径。" });
    expect(source.getAccessToken).not.toHaveBeenCalled();
  });

  it("retries once after a 401 with the refreshed token; a second 401 is an ApiError", async () => {
    const { client, sent } = api([json(401), json(401)]);
    await expect(client.request("/x")).rejects.toMatchObject({ name: "ApiError", code: "http_401", status: 401 });
    expect(sent.map((s) => s.auth)).toEqual(["Bearer t1", "Bearer t2"]);
    expect(sent[0].init.credentials).toBe("omit");
    expect(sent[0].init.cache).toBe("no-store");
  });

  it.each([
    ["refresh refused, re-authentication succeeds", { refreshed: false, reauth: true }, 2, null],
    ["refresh refused, no re-authentication", { refreshed: false }, 1, "reauthentication_required"],
  ])("%s", async (_name, opts, requests, code) => {
    const { client, sent } = api([json(401), json(200, { ok: 1 })], opts);
    const result = client.request("/x");
    if (code) await expect(result).rejects.toMatchObject({ code });
    else await expect(result).resolves.toEqual({ ok: 1 });
    expect(sent).toHaveLength(requests);
  });

  it.each([
    [json(500, { error: { message: "坏了", code: "AUTH_EXPIRED" } }), { code: "http_500", message: "坏了", serverCode: "AUTH_EXPIRED" }],
    [json(500, { error: { message: "坏了", code: "OTHER" } }), { code: "http_500", noServerCode: true }],
    [json(418, { message: "teapot" }), { message: "teapot" }],
    [json(502), { message: "请求失败（502）。" }],
    [json(200), { code: "invalid_bff_response", message: "服务返回了非 JSON 响应。" }],
    [new TypeError("down"), { code: "api_unreachable", message: "无法连接服务，请检查网络后重试。" }],
  ])("maps %#", async (reply, expected) => {
    const { client } = api([reply]);
    const error = (await client.request("/x").catch((e: unknown) => e)) as Record<string, unknown>;
    const { noServerCode, ...fields } = expected as Record<string, unknown>;
    expect(error).toMatchObject(fields);
    if (noServerCode) expect("serverCode" in error).toBe(false);
  });

  it("returns nothing for 204 and passes a transient sign-in failure through", async () => {
    expect(await api([json(204)]).client.request("/x")).toBeUndefined();
    const { client, source } = api([json(401)]);
    source.handleUnauthorized.mockRejectedValueOnce(new TransientAuthError());
    await expect(client.request("/x")).rejects.toBeInstanceOf(TransientAuthError);
  });

  it("tells a timeout from the caller's abort", async () => {
    vi.useFakeTimers();
    const timed = api(["hang"]).client.request("/x");
    const timedResult = timed.catch((e) => e);
    await vi.advanceTimersByTimeAsync(15000);
    expect(await timedResult).toMatchObject({ code: "bff_timeout", message: "服务请求超时，请稍后重试。" });
    const controller = new AbortController();
    const aborted = api(["hang"]).client.request("/x", { signal: controller.signal }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(1);
    controller.abort();
    expect(await aborted).toMatchObject({ code: "request_aborted", message: "请求已取消。" });
  });

  it.each([
    [{ currency: "USD", balance: -3.5, used: 1, generated_at: "2025-01-01T00:00:00Z" }, -3.5],
    [{ currency: "EUR", balance: 1, used: 1, generated_at: "2025-01-01T00:00:00Z" }, null],
    [{ currency: "USD", balance: 1, used: -1, generated_at: "2025-01-01T00:00:00Z" }, null],
    [{ currency: "USD", balance: 1, used: 0, generated_at: "never" }, null],
  ])("balance %j", async (body, expected) => {
    expect(await fetchBalance(api([json(200, body)]).client)).toBe(expected);
  });

  it.each([[-3.5, "-$3.50"], [0, "$0.00"], [-3.456, "-$3.46"], [12, "$12.00"]])("formatUsd(%s)", (amount, text) => {
    expect(formatUsd(amount)).toBe(text);
  });
});
