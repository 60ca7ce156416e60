import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { nativeFetch, needsNativeFetch, serviceFetch } from "../../services/service-fetch";
import { installFakeHost, type HostAnswer } from "../fake-host";

let calls: [string, Record<string, unknown>][] = [];
let sendGate: Promise<void> = Promise.resolve();
const chunks = [[104, 105, 0], [33, 0], [1]];

beforeEach(() => {
  calls = [];
  sendGate = Promise.resolve();
  let reads = 0;
  installFakeHost(window as never, async (cmd, args): Promise<HostAnswer> => {
    calls.push([cmd, args]);
    switch (cmd) {
      case "plugin:http|fetch":
        return { ok: true, value: 7 };
      case "plugin:http|fetch_send":
        await sendGate;
        return { ok: true, value: { status: Number((calls[0][1].clientConfig as { url: string }).url.split("status=")[1] ?? 200), statusText: "OK", url: "https://api.test/final", headers: [["x-a", "1"]], rid: 8 } };
      case "plugin:http|fetch_read_body":
        return { ok: true, value: chunks[reads++] ?? [1] };
      default:
        return { ok: true, value: null };
    }
  });
});
afterEach(() => {
  delete (window as { __VANTREL_HOST__?: unknown }).__VANTREL_HOST__;
});

describe("service fetch", () => {
  it.each([
    ["https://api.test/x", true],
    ["HTTPS://api.test/x", true],
    [`${location.origin}/local`, false],
    ["data:text/plain,hi", false],
    ["/relative", false],
  ])("needsNativeFetch(%s) = %s", (url, expected) => {
    expect(needsNativeFetch(url)).toBe(expected);
  });

  it("sends through the host and streams the body chunk by chunk", async () => {
    const response = await serviceFetch("https://api.test/x", { method: "POST", body: new URLSearchParams({ a: "1" }) });
    expect(response.clone().url).toBe("https://api.test/final");
    expect(await response.text()).toBe("hi!");
    expect(response.url).toBe("https://api.test/final");
    expect(response.headers.get("x-a")).toBe("1");
    const config = calls[0][1].clientConfig as { headers: [string, string][]; data: number[]; method: string };
    expect(config.method).toBe("POST");
    expect(Object.fromEntries(config.headers)["content-type"]).toBe("application/x-www-form-urlencoded");
    expect(String.fromCharCode(...config.data)).toBe("a=1");
    expect(calls.map((c) => c[0])).toEqual([
      "plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body", "plugin:http|fetch_read_body", "plugin:http|fetch_read_body",
    ]);
  });

  it("keeps a caller's Content-Type on a form body", async () => {
    await serviceFetch("https://api.test/x", { method: "POST", headers: { "Content-Type": "text/x" }, body: new URLSearchParams({ a: "1" }) });
    const headers = (calls[0][1].clientConfig as { headers: [string, string][] }).headers;
    expect(headers.filter(([k]) => k.toLowerCase() === "content-type")).toEqual([["Content-Type", "text/x"]]);
  });

  it("a 204 has no body stream and reads nothing", async () => {
    const response = await nativeFetch("https://api.test/x?status=204");
    expect(response.body).toBeNull();
    expect(calls.some((c) => c[0] === "plugin:http|fetch_read_body")).toBe(false);
  });

  it("an abort while the host sends cancels the request id", async () => {
    let release!: () => void;
    sendGate = new Promise((r) => (release = r));
    const controller = new AbortController();
    const pending = nativeFetch("https://api.test/x", { signal: controller.signal });
    await new Promise((r) => setTimeout(r, 0));
    controller.abort();
    release();
    await pending.catch(() => undefined);
    expect(calls).toContainEqual(["plugin:http|fetch_cancel", { rid: 7 }]);
  });

  it("refuses an already aborted request before calling the host", async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(nativeFetch("https://api.test/x", { signal: controller.signal })).rejects.toThrow("Request cancelled");
    expect(calls).toEqual([]);
  });
});
