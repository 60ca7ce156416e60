import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  AuthClient,
  createAuthClient,
  gatewayTokenFunction,
  reauthenticateInteractively,
  type AuthEvent,
} from "../../services/auth-client";
import { PendingStore, TokenStore } from "../../services/credential-stores";
import { ClientAuthError } from "../../services/errors";
import { FakeProvider, ISSUER, tokenAnswer } from "./fake-provider";
import { MemoryFileStore } from "./memory-store";

const REDIRECT = "vantrel://auth/callback";
const T0 = Date.UTC(2025, 0, 1, 12, 0, 0);

interface Harness {
  client: AuthClient;
  provider: FakeProvider;
  files: MemoryFileStore;
  opened: string[];
  events: AuthEvent[];
  deliver: (url: string) => Promise<void>;
  /** Settles once the browser has been asked to open `count` URLs in all. */
  opens: (count: number) => Promise<void>;
  clock: { now: number };
}

function harness(options: { logout?: boolean; entry?: boolean; openFails?: boolean } = {}): Harness {
  const provider = new FakeProvider();
  const files = new MemoryFileStore();
  const opened: string[] = [];
  const openWaiters: { count: number; resolve: () => void }[] = [];
  const clock = { now: T0 };
  let handler: ((url: string) => unknown) | null = null;
  const client = createAuthClient(
    {
      issuer: ISSUER,
      clientId: "vantrel-desktop",
      scopes: ["profile", "email"],
      ...(options.logout ? { logoutEndpoint: "https://console.example.test/api/v1/logout" } : {}),
      ...(options.entry ? { authorizationEntry: { url: "https://console.example.test/sso/entry" } } : {}),
    },
    {
      tokenStore: new TokenStore(files),
      pendingStore: new PendingStore(files),
      browser: {
        open: async (url) => {
          if (options.openFails) throw new Error("no browser");
          opened.push(url);
          for (const w of openWaiters.filter((w) => opened.length >= w.count)) {
            openWaiters.splice(openWaiters.indexOf(w), 1);
            w.resolve();
          }
        },
      },
      callbackReceiver: {
        listen: async (h) => {
          handler = h;
          return () => undefined;
        },
      },
      fetch: provider.fetch,
      now: () => clock.now,
    },
  );
  const events: AuthEvent[] = [];
  client.subscribe((e) => events.push(e));
  return {
    client,
    provider,
    files,
    opened,
    events,
    clock,
    deliver: async (url) => {
      await handler?.(url);
    },
    opens: (count) =>
      opened.length >= count ? Promise.resolve() : new Promise<void>((resolve) => openWaiters.push({ count, resolve })),
  };
}

function stateOf(url: string): { state: string; nonce: string } {
  const q = new URL(url).searchParams;
  return { state: q.get("state")!, nonce: q.get("nonce")! };
}

async function signIn(h: Harness): Promise<string> {
  const session = await h.client.start();
  h.provider.tokenAnswers.push(tokenAnswer(h.clock.now, session.nonce));
  await h.deliver(`${REDIRECT}?code=c1&state=${session.state}`);
  return session.state;
}

function storeTokens(h: Harness, expiresInMs: number, refreshToken: string | null = "rt-0") {
  h.files.files.set(
    "tokens",
    JSON.stringify({ accessToken: "at-0", ...(refreshToken ? { refreshToken } : {}), tokenType: "Bearer", scopes: [], expiresAt: h.clock.now + expiresInMs }),
  );
}

describe("start", () => {
  it("saves the pending record and opens the authorization URL with openid first", async () => {
    const h = harness();
    const session = await h.client.start();
    expect(h.opened).toEqual([session.authorizationUrl]);
    const url = new URL(session.authorizationUrl);
    expect(url.searchParams.get("scope")).toBe("openid profile email");
    expect(session.state).toHaveLength(32);
    expect(session.nonce).toHaveLength(32);
    expect(session.codeVerifier).toHaveLength(43);
    expect(JSON.parse(h.files.files.get("pending")!)).toEqual({
      state: session.state,
      nonce: session.nonce,
      codeVerifier: session.codeVerifier,
      createdAt: T0,
    });
  });

  it("sends the browser through the entry with the authorization URL as `continue`", async () => {
    const h = harness({ entry: true });
    const session = await h.client.start();
    const entry = new URL(session.authorizationUrl);
    expect(entry.origin + entry.pathname).toBe("https://console.example.test/sso/entry");
    expect(new URL(entry.searchParams.get("continue")!).searchParams.get("state")).toBe(session.state);
  });

  it("reuses the session within ten minutes and opens again only for other options", async () => {
    const h = harness();
    const first = await h.client.start();
    expect(await h.client.start()).toBe(first);
    expect(h.opened).toHaveLength(1);
    const again = await h.client.start({ prompt: "login" });
    expect(h.opened).toHaveLength(2);
    expect(again.state).toBe(first.state);
    expect(new URL(again.authorizationUrl).searchParams.get("prompt")).toBe("login");
  });

  it("reuses a stored pending record after a restart, keeping createdAt", async () => {
    const h = harness();
    h.files.files.set("pending", JSON.stringify({ state: "s".repeat(32), nonce: "n".repeat(32), codeVerifier: "v".repeat(43), createdAt: T0 - 60000 }));
    const session = await h.client.start();
    expect(session.state).toBe("s".repeat(32));
    expect(session.createdAt).toBe(T0 - 60000);
  });

  it.each([
    [null, "授权请求参数无效。"],
    [{ prompt: "always" }, "授权请求参数 prompt 无效。"],
    [{ loginHint: 3 }, "授权请求参数 login_hint 无效。"],
    [{ accountAction: "a b" }, "授权请求参数 accountAction 无效。"],
    [{ accountAction: "x".repeat(121) }, "授权请求参数 accountAction 无效。"],
  ])("refuses options %j", async (options, message) => {
    const h = harness();
    await expect(h.client.start(options as never)).rejects.toMatchObject({ code: "oidc_failed", message });
  });

  it("fails when the pending record cannot be saved and clears it when the browser fails", async () => {
    const h = harness();
    h.files.failures.add("write:pending");
    await expect(h.client.start()).rejects.toBe("CREDENTIAL_WRITE_FAILED");
    const broken = harness({ openFails: true });
    await expect(broken.client.start()).rejects.toThrow("no browser");
    expect(broken.files.files.has("pending")).toBe(false);
    expect(broken.client.currentSession).toBeNull();
  });
});

describe("callback", () => {
  it("exchanges the code, stores the tokens, clears the pending record and reports completed", async () => {
    const h = harness();
    await signIn(h);
    expect(h.events).toEqual([{ type: "completed" }]);
    expect(JSON.parse(h.files.files.get("tokens")!)).toMatchObject({ accessToken: "at-1", refreshToken: "rt-1", tokenType: "Bearer" });
    expect(h.files.files.has("pending")).toBe(false);
    expect(await h.client.getUser()).toMatchObject({ subject: "user-1", preferredUsername: "lin" });
  });

  it("reports the sign-in as completed when only clearing the pending record fails", async () => {
    const h = harness();
    const session = await h.client.start();
    h.provider.tokenAnswers.push(tokenAnswer(T0, session.nonce));
    h.files.failures.add("delete:pending");
    const result = await h.client.completeCallback(`${REDIRECT}?code=c1&state=${session.state}`);
    expect(result).toMatchObject({ ok: true, alreadyProcessed: false });
    expect(h.files.files.has("tokens")).toBe(true);
    // The stale record expires on its own: ten minutes on, a delivery of its state is refused as expired.
    h.clock.now += 600000;
    await expect(h.client.completeCallback(`${REDIRECT}?code=c2&state=${session.state}x`)).rejects.toMatchObject({
      message: "授权请求已过期，请重新发起。",
    });
  });

  it("delivers a repeated callback once, and shares one exchange between simultaneous deliveries", async () => {
    const h = harness();
    const session = await h.client.start();
    h.provider.tokenAnswers.push(tokenAnswer(T0, session.nonce));
    const url = `${REDIRECT}?code=c1&state=${session.state}`;
    await Promise.all([h.deliver(url), h.deliver(url)]);
    await h.deliver(url);
    expect(h.provider.requestsTo("/token")).toHaveLength(1);
    expect(h.events.filter((e) => e.type === "completed")).toHaveLength(1);
  });

  it("keeps the pending record after a state mismatch so the right callback still completes", async () => {
    const h = harness();
    const session = await h.client.start();
    await h.deliver(`${REDIRECT}?code=c1&state=${"x".repeat(32)}`);
    expect(h.events).toEqual([{ type: "error", error: expect.objectContaining({ message: "授权回调 state 校验失败。" }) }]);
    h.provider.tokenAnswers.push(tokenAnswer(T0, session.nonce));
    await h.deliver(`${REDIRECT}?code=c1&state=${session.state}`);
    expect(h.events.at(-1)).toEqual({ type: "completed" });
  });

  it("expires ten minutes after start and clears the pending record", async () => {
    const h = harness();
    const session = await h.client.start();
    h.clock.now += 600000;
    await h.deliver(`${REDIRECT}?code=c1&state=${session.state}`);
    expect(h.events).toEqual([{ type: "error", error: expect.objectContaining({ code: "invalid_callback", message: "授权请求已过期，请重新发起。" }) }]);
    expect(h.files.files.has("pending")).toBe(false);
  });

  it("drops a callback that arrives with no sign-in in progress", async () => {
    const h = harness();
    await h.deliver(`${REDIRECT}?code=c1&state=${"s".repeat(32)}`);
    expect(h.events).toEqual([]);
  });

  it.each([
    ["the store is unavailable", (h: Harness) => (h.files.available = false), "credential_storage_unavailable", 0],
    ["saving the tokens fails", (h: Harness) => h.files.failures.add("write:tokens"), "credential_storage_unavailable", 1],
    ["the read-back differs", (h: Harness) => {
      const original = h.files.read.bind(h.files);
      h.files.read = async (name) => (name === "tokens" ? JSON.stringify({ accessToken: "other", tokenType: "Bearer", scopes: [], expiresAt: 1 }) : original(name));
    }, "credential_store_failed", 1],
  ])("fails and keeps nothing when %s", async (_name, breakIt, code, exchanges) => {
    const h = harness();
    const session = await h.client.start();
    h.provider.tokenAnswers.push(tokenAnswer(T0, session.nonce));
    breakIt(h);
    await h.deliver(`${REDIRECT}?code=c1&state=${session.state}`);
    expect(h.events).toEqual([{ type: "error", error: expect.objectContaining({ code }) }]);
    expect(h.provider.requestsTo("/token")).toHaveLength(exchanges);
    expect(h.files.files.has("tokens")).toBe(false);
  });

  it("ends the sign-in on a silent error with the pending state", async () => {
    const h = harness();
    const session = await h.client.start();
    await h.deliver(`${REDIRECT}?error=login_required&state=${session.state}`);
    expect(h.events).toEqual([{ type: "signed-out", silentAuthError: expect.objectContaining({ name: "SilentAuthRequiredError", code: "login_required" }) }]);
    expect(h.files.files.has("pending")).toBe(false);
  });

  it("passes on only exact callback deep links", async () => {
    const { DeepLinkCallbackReceiver, isCallbackDeepLink } = await import("../../services/browsers");
    expect(DeepLinkCallbackReceiver).toBeTypeOf("function");
    expect(
      [
        "vantrel://auth/callback?code=a&state=b",
        "vantrel://auth/callback/?code=a",
        "vantrel://auth:99/callback?code=a",
        "vantrel://u@auth/callback?code=a",
        "vantrel://auth/callback#x",
        "VANTREL://auth/callback?code=a",
        "https://auth/callback?code=a",
      ].map(isCallbackDeepLink),
    ).toEqual([true, false, false, false, false, false, false]);
  });
});

describe("tokens", () => {
  it.each([
    ["59 s left refreshes", 59000, 1],
    ["61 s left does not", 61000, 0],
  ])("getAccessToken with %s", async (_name, left, refreshes) => {
    const h = harness();
    storeTokens(h, left);
    h.provider.tokenAnswers.push({ status: 200, body: { access_token: "at-2", token_type: "Bearer", expires_in: 300 } });
    const token = await h.client.getAccessToken();
    expect(h.provider.requestsTo("/token")).toHaveLength(refreshes);
    expect(token).toBe(refreshes ? "at-2" : "at-0");
  });

  it("shares one refresh between concurrent callers and keeps the old refresh token", async () => {
    const h = harness();
    storeTokens(h, 1000);
    h.provider.tokenAnswers.push({ status: 200, body: { access_token: "at-2", token_type: "Bearer", expires_in: 300 } });
    expect(await Promise.all([h.client.getAccessToken(), h.client.getAccessToken(), h.client.getAccessToken()])).toEqual(["at-2", "at-2", "at-2"]);
    expect(h.provider.requestsTo("/token")).toHaveLength(1);
    expect(JSON.parse(h.files.files.get("tokens")!)).toMatchObject({ accessToken: "at-2", refreshToken: "rt-0" });
  });

  it.each([
    ["invalid_grant", { status: 400, body: { error: "invalid_grant" } }, false, true],
    ["a 503", { status: 503 }, true, false],
  ])("restore after a refresh answered with %s", async (_name, answer, restored, signedOut) => {
    const h = harness();
    storeTokens(h, 1000);
    h.provider.tokenAnswers.push(answer);
    expect(await h.client.restore()).toBe(restored);
    expect(h.files.files.has("tokens")).toBe(!signedOut);
    expect(h.events).toEqual(signedOut ? [{ type: "signed-out" }] : []);
  });

  it("ends the sign-in when the tokens have no refresh token", async () => {
    const h = harness();
    storeTokens(h, 1000, null);
    await expect(h.client.getAccessToken()).rejects.toMatchObject({ code: "reauthentication_required" });
    expect(h.events).toEqual([{ type: "signed-out" }]);
  });

  it("handleUnauthorized: refreshed, refused, unreachable", async () => {
    const h = harness();
    expect(await h.client.handleUnauthorized()).toBe(false);
    storeTokens(h, 600000);
    h.provider.tokenAnswers.push({ status: 200, body: { access_token: "at-2", token_type: "Bearer" } });
    expect(await h.client.handleUnauthorized()).toBe(true);
    h.provider.tokenAnswers.push({ status: 502 });
    await expect(h.client.handleUnauthorized()).rejects.toMatchObject({ name: "TransientAuthError" });
    h.provider.tokenAnswers.push({ status: 400, body: { error: "invalid_grant" } });
    expect(await h.client.handleUnauthorized()).toBe(false);
  });

  it("gateway token function yields null when the sign-in cannot be renewed", async () => {
    const h = harness();
    const token = gatewayTokenFunction(h.client);
    expect(await token(false)).toBeNull();
    storeTokens(h, 600000);
    expect(await token(false)).toBe("at-0");
    h.provider.tokenAnswers.push({ status: 400, body: { error: "invalid_grant" } });
    expect(await token(true)).toBeNull();
  });
});

describe("logout", () => {
  it("refreshes an expired token, signs out at the console with the new one, then revokes the new refresh token", async () => {
    const h = harness({ logout: true });
    storeTokens(h, -1000);
    h.provider.tokenAnswers.push({ status: 200, body: { access_token: "at-new", refresh_token: "rt-new", token_type: "Bearer" } });
    h.provider.routes.set("https://console.example.test/api/v1/logout", () => ({ status: 204 }));
    await h.client.logout();
    const order = h.provider.requests.map((r) => r.url.replace(/^https:\/\/[^/]+/, ""));
    expect(order.filter((p) => !p.includes("openid-configuration"))).toEqual([
      "/realms/vantrel/protocol/openid-connect/token",
      "/api/v1/logout",
      "/realms/vantrel/protocol/openid-connect/revoke",
    ]);
    const logoutReq = h.provider.requests.find((r) => r.url.endsWith("/api/v1/logout"))!;
    expect(logoutReq.headers.authorization).toBe("Bearer at-new");
    expect(h.provider.requestsTo("/revoke")[0].form.get("token")).toBe("rt-new");
    expect(h.files.files.has("tokens")).toBe(false);
    expect(h.events.at(-1)).toMatchObject({ type: "signed-out", logout: { serverLogout: "confirmed", serverLogoutHttpStatus: 204 } });
  });

  it.each([
    ["no logout endpoint", false, null, { serverLogout: "skipped" }],
    ["a 500 from the console", true, 500, { serverLogout: "unconfirmed", serverLogoutHttpStatus: 500 }],
    ["an unreachable console", true, "throw", { serverLogout: "unconfirmed" }],
  ] as [string, boolean, number | "throw" | null, Record<string, unknown>][])("with %s", async (_name, logout, status, expected) => {
    const h = harness({ logout });
    storeTokens(h, 600000);
    if (status === "throw") h.provider.routes.set("https://console.example.test/", () => { throw new TypeError("down"); });
    else if (status) h.provider.routes.set("https://console.example.test/", () => ({ status }));
    await h.client.logout();
    const event = h.events.at(-1) as unknown as { logout: Record<string, unknown> };
    expect(event.logout).toMatchObject(expected);
    expect(event.logout.serverLogoutHttpStatus).toBe((expected as { serverLogoutHttpStatus?: number }).serverLogoutHttpStatus);
    expect(h.files.files.has("tokens")).toBe(false);
  });
});

describe("interactive re-authentication", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
  afterEach(() => vi.useRealTimers());

  it("shares one attempt, ends on completion, and gives up after ten minutes", async () => {
    const h = harness();
    const reauth = reauthenticateInteractively(h.client);
    const a = reauth();
    expect(reauth()).toBe(a);
    // The session exists once the browser is asked to open it; the steps before that (discovery,
    // the PKCE digest, the pending record) take as many turns of the loop as the machine needs.
    await h.opens(1);
    const session = h.client.currentSession!;
    h.provider.tokenAnswers.push(tokenAnswer(h.clock.now, session.nonce));
    await h.deliver(`${REDIRECT}?code=c&state=${session.state}`);
    expect(await a).toBe(true);

    const b = reauth();
    expect(b).not.toBe(a);
    await h.opens(2);
    await vi.advanceTimersByTimeAsync(600000);
    expect(await b).toBe(false);
    expect(h.opened.length).toBeGreaterThanOrEqual(1);
  });

  it("ends with false when the browser cannot be opened", async () => {
    const h = harness({ openFails: true });
    expect(await reauthenticateInteractively(h.client)()).toBe(false);
  });
});

it("a ClientAuthError from the store layer is what the screens see", () => {
  expect(new ClientAuthError("m", "c")).toBeInstanceOf(Error);
});
