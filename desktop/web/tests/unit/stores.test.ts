import { afterEach, describe, expect, it } from "vitest";
import {
  DesktopSecureFileStore,
  PendingStore,
  TokenStore,
  UnavailableSecureFileStore,
} from "../../services/credential-stores";
import { installFakeHost, type HostAnswer } from "../fake-host";
import { MemoryFileStore } from "./memory-store";

const goodTokens = { accessToken: "a", refreshToken: "r", tokenType: "Bearer", scopes: ["openid"], expiresAt: 1 };
const goodPending = { state: "s", nonce: "n", codeVerifier: "v", createdAt: 1 };

describe("record shapes", () => {
  it.each([
    ["a good record", JSON.stringify(goodTokens), true],
    ["lower-case bearer", JSON.stringify({ ...goodTokens, tokenType: "bearer" }), false],
    ["expiresAt as text", JSON.stringify({ ...goodTokens, expiresAt: "1" }), false],
    ["empty access token", JSON.stringify({ ...goodTokens, accessToken: "" }), false],
    ["a scope that is not text", JSON.stringify({ ...goodTokens, scopes: [1] }), false],
    ["a numeric refresh token", JSON.stringify({ ...goodTokens, refreshToken: 5 }), false],
    ["truncated JSON", JSON.stringify(goodTokens).slice(0, 20), false],
    ["an array", "[]", false],
  ])("tokens: %s", async (_name, text, readable) => {
    const files = new MemoryFileStore();
    files.files.set("tokens", text);
    expect(await new TokenStore(files).read()).toEqual(readable ? goodTokens : null);
    expect(files.files.get("tokens")).toBe(text);
  });

  it.each([
    ["a good record", goodPending, true],
    ["an empty nonce", { ...goodPending, nonce: "" }, false],
    ["no verifier", { state: "s", nonce: "n", createdAt: 1 }, false],
    ["createdAt infinite as null", { ...goodPending, createdAt: null }, false],
  ])("pending: %s", async (_name, record, readable) => {
    const files = new MemoryFileStore();
    files.files.set("pending", JSON.stringify(record));
    expect(await new PendingStore(files).read()).toEqual(readable ? record : null);
  });

  it("writes the token keys in order and leaves absent ones out", async () => {
    const files = new MemoryFileStore();
    await new TokenStore(files).save({ accessToken: "a", tokenType: "Bearer", scopes: [], expiresAt: 5 });
    expect(files.files.get("tokens")).toBe('{"accessToken":"a","tokenType":"Bearer","scopes":[],"expiresAt":5}');
  });
});

describe("desktop credential store", () => {
  const calls: [string, Record<string, unknown>][] = [];
  let answer: (cmd: string) => HostAnswer = () => ({ ok: true, value: null });
  installFakeHost(window as never, async (cmd, args) => {
    calls.push([cmd, args]);
    return answer(cmd);
  });
  afterEach(() => {
    calls.length = 0;
    answer = () => ({ ok: true, value: null });
  });

  it("reads a failed host call as nothing and a failed check as unavailable", async () => {
    answer = () => ({ ok: false, error: "CREDENTIAL_READ_FAILED" });
    const store = new DesktopSecureFileStore();
    expect(await store.read("tokens")).toBeNull();
    expect(await store.isAvailable()).toBe(false);
  });

  it("passes write and delete failures on as the host's code", async () => {
    answer = () => ({ ok: false, error: "CREDENTIAL_WRITE_FAILED" });
    const store = new DesktopSecureFileStore();
    await expect(store.write("tokens", "x")).rejects.toBe("CREDENTIAL_WRITE_FAILED");
    await expect(store.delete("tokens")).rejects.toBe("CREDENTIAL_WRITE_FAILED");
  });

  it("refuses an empty secret without calling the host", async () => {
    await expect(new DesktopSecureFileStore().write("tokens", "")).rejects.toThrow("拒绝写入空凭证。");
    expect(calls).toEqual([]);
  });

  it("outside the host nothing is available and nothing can be kept", async () => {
    const store = new UnavailableSecureFileStore();
    expect(await new TokenStore(store).isAvailable()).toBe(false);
    expect(await new TokenStore(store).read()).toBeNull();
    await expect(store.write()).rejects.toMatchObject({ code: "platform_not_supported", message: "本地凭证存储尚未接入，拒绝保存令牌。" });
    await expect(store.delete()).rejects.toMatchObject({ message: "本地凭证存储尚未接入，无法清除令牌。" });
  });
});
