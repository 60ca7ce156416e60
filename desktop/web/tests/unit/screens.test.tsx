import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AuthEvent } from "../../services/auth-client";
import { AuthStateStore, authStateStoreFor, attachSignOutWarning, type AuthStateClient } from "../../services/auth-state";
import { normalizeAuthConfig } from "../../services/auth-config";
import { createAppServices, NO_ISSUER_TEXT } from "../../services/app-services";
import { readBuildSettings } from "../../services/config";
import { ClientAuthError, SilentAuthRequiredError, toClientAuthError } from "../../services/errors";
import { AppRoot } from "../../screens/AppRoot";
import { LoginScreen, chooseLoginView } from "../../screens/LoginScreen";
import { formatText } from "../../text/format";

afterEach(cleanup);

function fakeClient(overrides: Partial<AuthStateClient> = {}) {
  let listener: ((e: AuthEvent) => void) | null = null;
  const client: AuthStateClient = {
    restore: vi.fn(async () => false),
    start: vi.fn(async () => ({}) as never),
    cancel: vi.fn(async () => undefined),
    logout: vi.fn(async () => undefined),
    getUser: vi.fn(async () => ({ subject: "u", email: "lin@example.test" })),
    subscribe: vi.fn((l) => {
      listener = l;
      return () => (listener = null);
    }),
    ...overrides,
  };
  return { client, emit: (e: AuthEvent) => listener?.(e) };
}
const tick = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

describe("auth state store", () => {
  it("starts once, restores once and becomes authenticated", async () => {
    const { client } = fakeClient({ restore: vi.fn(async () => true) });
    const store = authStateStoreFor(client);
    expect(authStateStoreFor(client)).toBe(store);
    store.subscribe(() => undefined);
    store.subscribe(() => undefined);
    await tick();
    expect(client.restore).toHaveBeenCalledTimes(1);
    expect(store.getSnapshot()).toMatchObject({ status: "authenticated", user: { email: "lin@example.test" } });
  });

  it.each<[string, Partial<AuthStateClient>, string, string | null]>([
    ["a start failing with a plain text", { start: vi.fn(async () => Promise.reject("CREDENTIAL_WRITE_FAILED")) }, "error", "授权失败，请稍后重试。"],
    ["a silent start failure", { start: vi.fn(async () => Promise.reject(new SilentAuthRequiredError("login_required"))) }, "signed-out", "需要登录。"],
    ["a start that only opens the browser", {}, "waiting", null],
  ])("login with %s", async (_name, overrides, status, message) => {
    const store = new AuthStateStore(fakeClient(overrides).client);
    store.subscribe(() => undefined);
    await store.login();
    expect(store.getSnapshot().status).toBe(status);
    expect(store.getSnapshot().error?.message ?? null).toBe(message);
  });

  it("follows client events and notifies only on a change", async () => {
    const { client, emit } = fakeClient();
    const store = new AuthStateStore(client);
    let notified = 0;
    store.subscribe(() => notified++);
    await tick();
    const failure = new ClientAuthError("x", "oidc_failed");
    emit({ type: "error", error: failure });
    expect(store.getSnapshot()).toMatchObject({ status: "error", error: failure });
    emit({ type: "error", error: failure });
    expect(notified).toBe(1);
    emit({ type: "signed-out" });
    expect(store.getSnapshot()).toEqual({ status: "signed-out", user: null, error: null });
  });

  it("warns on the console when the server sign-out is unconfirmed", () => {
    const { client, emit } = fakeClient();
    const warn = vi.fn();
    attachSignOutWarning(client as never, { warn });
    emit({ type: "signed-out", logout: { serverLogout: "unconfirmed", serverLogoutHttpStatus: 502 } });
    emit({ type: "signed-out", logout: { serverLogout: "confirmed" } });
    expect(warn.mock.calls).toEqual([["[auth] 服务端登出未确认，本地已退出", { serverLogout: "unconfirmed", httpStatus: 502 }]]);
  });

  it("toClientAuthError keeps, wraps and replaces", () => {
    const own = new ClientAuthError("a", "b");
    expect(toClientAuthError(own)).toBe(own);
    expect(toClientAuthError(new Error("boom"))).toMatchObject({ message: "boom", code: "oidc_failed" });
    expect(toClientAuthError("text")).toMatchObject({ message: "授权失败，请稍后重试。", code: "oidc_failed" });
  });
});

describe("login screen", () => {
  it.each([
    [{ status: "waiting" }, "waiting"],
    [{ status: "error", startupError: "x", offline: true }, "not-configured"],
    [{ status: "error", offline: true }, "unreachable"],
    [{ status: "error", offline: false }, "not-completed"],
    [{ status: "signed-out", offline: true }, "invitation"],
  ] as const)("%j shows %s", (props, view) => {
    expect(chooseLoginView(props)).toBe(view);
  });

  it.each([
    ["waiting", { status: "waiting" as const }, "在浏览器里完成登录", "取消"],
    ["not configured", { status: "error" as const, startupError: "缺少配置" }, "这个版本还不能登录", "登录"],
    ["unreachable", { status: "error" as const, offline: true }, "现在连不上 vantrel", "再试一次"],
    ["not completed", { status: "error" as const, offline: false, error: "授权回调 state 校验失败。" }, "这次没有登录上", "重新登录"],
    ["invitation", { status: "signed-out" as const, error: "需要登录。" }, "你常用的编程工具", "登录"],
  ] as [string, { status: "waiting" | "error" | "signed-out"; startupError?: string; offline?: boolean; error?: string }, string, string][])("%s view", (_name, props, headline, button) => {
    const onLogin = vi.fn();
    render(<LoginScreen error={null} busy={false} onLogin={onLogin} onCancel={() => undefined} {...props} />);
    expect(screen.getByRole("heading").textContent).toContain(headline);
    expect(screen.getByRole("button").textContent).toBe(button);
    if (props.error && props.status === "error") expect(screen.getByText(props.error)).toBeTruthy();
    if (props.status === "signed-out") expect(screen.queryByText("需要登录。")).toBeNull();
  });

  it("disables the invitation button while busy and names it opening the browser", () => {
    const onLogin = vi.fn();
    render(<LoginScreen status="signed-out" error={null} busy onLogin={onLogin} onCancel={() => undefined} />);
    const button = screen.getByRole("button") as HTMLButtonElement;
    expect(button.textContent).toBe("正在打开浏览器…");
    fireEvent.click(button);
    expect(button.disabled && onLogin.mock.calls.length === 0).toBe(true);
  });

  it("without a client shows the not-configured view with its text and a disabled button", () => {
    render(<AppRoot client={null} api={null} modelAccess={null} version="0.8.1" />);
    expect(screen.getByText("登录服务未配置。")).toBeTruthy();
    expect((screen.getByRole("button") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("版本 0.8.1")).toBeTruthy();
  });
});

describe("configuration", () => {
  const base = { issuer: "https://sso.example.test/realms/vantrel", clientId: "c" };
  it.each([
    [{ issuer: " " }, "缺少 OIDC issuer 配置。"],
    [{ issuer: "not a url" }, "OIDC issuer 配置无效。"],
    [{ issuer: "ftp://x" }, "OIDC issuer 必须是 http(s) 地址。"],
    [{ ...base, clientId: " " }, "缺少 OIDC client_id 配置。"],
    [{ ...base, redirectUri: "vantrel://auth/callback#x" }, "OIDC redirect_uri 配置无效。"],
    [{ ...base, logoutEndpoint: "//evil.test/x" }, "用户中台登出地址配置无效。"],
    [{ ...base, logoutEndpoint: "https://u:p@c.test/x" }, "用户中台登出地址配置无效。"],
    [{ ...base, postLogoutRedirectUri: "::" }, "post_logout_redirect_uri 配置无效。"],
    [{ ...base, authorizationEntry: { url: "http://c.test/sso/entry" } }, "授权入口地址配置无效。"],
    [{ ...base, authorizationEntry: { url: "https://c.test/sso/entry?continue=x" } }, "授权入口地址配置无效。"],
    [{ ...base, authorizationEntry: { url: "https://c.test/sso/entry", continueParam: "a b" } }, "授权入口 continueParam 配置无效。"],
  ])("refuses %j", (raw, message) => {
    expect(() => normalizeAuthConfig(raw)).toThrow(expect.objectContaining({ code: "oidc_not_configured", message }));
  });

  it("accepts a loopback http entry, a path logout endpoint, and trims scopes", () => {
    const config = normalizeAuthConfig({ ...base, scopes: [" openid ", "", "email"], logoutEndpoint: "/api/v1/logout", authorizationEntry: { url: " http://localhost:3010/sso/entry " } });
    expect(config).toMatchObject({ scopes: ["openid", "email"], redirectUri: "vantrel://auth/callback", authorizationEntry: { url: "http://localhost:3010/sso/entry", continueParam: "continue" } });
  });

  it("an empty client id falls back, an empty site URL opens the console", async () => {
    const settings = readBuildSettings({ VITE_VANTREL_CLIENT_ID: " ", VITE_VANTREL_SITE_URL: "", VITE_VANTREL_CONSOLE_URL: "https://c.test//" });
    expect(settings.clientId).toBe("vantrel-desktop");
    expect(settings.consoleUrl).toBe("https://c.test");
    const open = vi.spyOn(window, "open").mockReturnValue({} as Window);
    await createAppServices({ settings }).openSite!("/docs");
    expect(open).toHaveBeenCalledWith("https://c.test/docs", "vantrel-authorization");
  });

  it("without an issuer or a console URL the services are partial", () => {
    const none = createAppServices({ settings: readBuildSettings({ VITE_VANTREL_ISSUER: "" }) });
    expect(none).toMatchObject({ client: null, api: null, modelAccess: null, lineStatus: null, configError: NO_ISSUER_TEXT });
    const noConsole = createAppServices({ settings: readBuildSettings({ VITE_VANTREL_CONSOLE_URL: "" }) });
    expect(noConsole.client?.config.logoutEndpoint).toBeUndefined();
    expect(noConsole.modelAccess).toBeNull();
    expect(noConsole.lineStatus).toBeNull();
    expect(noConsole.tessary).toBeNull();
  });
});

describe("formatText", () => {
  it.each([
    [["写入 {0}", "Codex"], "写入 Codex"],
    [["写入 {0}"], "写入 {0}"],
    [["{0} / {1} · {2}", 3, 9], "3 / 9 · {2}"],
    [["{0} 和 {0}", "a"], "a 和 a"],
  ] as const)("%j", (args, expected) => {
    expect(formatText(...(args as unknown as [string, ...string[]]))).toBe(expected);
  });
});
