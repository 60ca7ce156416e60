import { describe, expect, it } from "vitest";
import { normalizeAuthConfig } from "../../services/auth-config";
import { ClientAuthError, TransientAuthError } from "../../services/errors";
import {
  OidcProtocol,
  createPkcePair,
  detectSilentError,
  matchesRedirectUri,
  parseCallback,
  retryAfterSeconds,
  timingSafeEqual,
  toTokenSet,
  userFromIdToken,
} from "../../services/oidc";
import { CLIENT_ID, FakeProvider, ISSUER, b64url, claimsFor, idToken, tokenAnswer, type Answer } from "./fake-provider";

const NOW = Date.UTC(2025, 0, 1, 12, 0, 0);
const REDIRECT = "vantrel://auth/callback";

function protocol(provider = new FakeProvider()) {
  const config = normalizeAuthConfig({ issuer: ISSUER, clientId: CLIENT_ID, scopes: [] });
  return { provider, oidc: new OidcProtocol(config, provider.fetch, () => NOW) };
}

async function failure(promise: Promise<unknown>): Promise<ClientAuthError> {
  try {
    await promise;
  } catch (e) {
    return e as ClientAuthError;
  }
  throw new Error("expected a failure");
}

describe("token set conversion", () => {
  it.each([
    ["expires_in 0 falls back to 300 s", { expires_in: 0 }, NOW + 300000],
    ["no expires_in falls back to 300 s", {}, NOW + 300000],
    ["expires_in 120", { expires_in: 120 }, NOW + 120000],
  ])("%s", (_name, extra, expiresAt) => {
    const set = toTokenSet({ access_token: "a", token_type: "bearer", ...extra }, NOW);
    expect(set).toEqual({ accessToken: "a", tokenType: "Bearer", scopes: [], expiresAt });
  });

  it.each([
    [{ token_type: "Bearer" }, "oidc_missing_access_token", "授权服务器未返回访问令牌。"],
    [{ access_token: "", token_type: "Bearer" }, "oidc_missing_access_token", "授权服务器未返回访问令牌。"],
    [{ access_token: "a", token_type: "DPoP" }, "oidc_invalid_token_type", "授权服务器返回了不支持的令牌类型。"],
  ])("refuses %j", (body, code, message) => {
    expect(() => toTokenSet(body, NOW)).toThrow(expect.objectContaining({ code, message }));
  });

  it("splits scope on single spaces and keeps refresh and ID tokens", () => {
    const set = toTokenSet({ access_token: "a", token_type: "Bearer", scope: "openid  email", refresh_token: "r", id_token: "i" }, NOW);
    expect(set.scopes).toEqual(["openid", "email"]);
    expect(Object.keys(set)).toEqual(["accessToken", "refreshToken", "idToken", "tokenType", "scopes", "expiresAt"]);
  });
});

describe("discovery", () => {
  it.each<[string, Answer]>([
    ["issuer differs", { status: 200, body: { issuer: "https://other.test/realms/vantrel" } }],
    ["status 500", { status: 500, body: {} }],
    ["body not JSON", { status: 200, body: "not json" }],
  ])("fails with the configuration text when %s, and is retried next time", async (_name, answer) => {
    const { provider, oidc } = protocol();
    provider.discoveryAnswer = answer;
    const error = await failure(oidc.discover());
    expect(error).toMatchObject({ code: "oidc_failed", message: "无法读取登录服务配置。" });
    provider.discoveryAnswer = null;
    await expect(oidc.discover()).resolves.toMatchObject({ issuer: ISSUER });
    expect(provider.requestsTo("openid-configuration")).toHaveLength(2);
  });

  it("shares one request between concurrent callers", async () => {
    const { provider, oidc } = protocol();
    await Promise.all([oidc.discover(), oidc.discover(), oidc.discover()]);
    expect(provider.requestsTo("openid-configuration")).toHaveLength(1);
  });

  it("refuses http endpoints for an https issuer", async () => {
    const { provider, oidc } = protocol();
    provider.discovery.authorization_endpoint = "http://sso.example.test/auth";
    await expect(oidc.buildAuthorizationUrl({ state: "s", nonce: "n", codeChallenge: "c", scopes: ["openid"], redirectUri: REDIRECT })).rejects.toMatchObject({
      message: "OIDC 未提供授权端点。",
    });
  });
});

describe("authorization URL", () => {
  it("replaces the endpoint's query with the parameters in order, options last", async () => {
    const { provider, oidc } = protocol();
    provider.discovery.authorization_endpoint = `${ISSUER}/auth?stale=1`;
    const url = new URL(
      await oidc.buildAuthorizationUrl({
        state: "st",
        nonce: "no",
        codeChallenge: "ch",
        scopes: ["openid", "email"],
        redirectUri: REDIRECT,
        prompt: "login",
        loginHint: "a@b.c",
        accountAction: "UPDATE_PASSWORD",
      }),
    );
    expect([...url.searchParams.keys()]).toEqual([
      "response_type", "client_id", "redirect_uri", "scope", "state", "nonce", "code_challenge", "code_challenge_method", "prompt", "login_hint", "kc_action",
    ]);
    expect(url.searchParams.get("scope")).toBe("openid email");
    expect(url.searchParams.get("code_challenge_method")).toBe("S256");
  });

  it("makes a 43-character verifier whose challenge is its SHA-256", async () => {
    const { codeVerifier, codeChallenge } = await createPkcePair();
    expect(codeVerifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
    const { createHash } = await import("node:crypto");
    expect(codeChallenge).toBe(createHash("sha256").update(codeVerifier).digest("base64url"));
  });
});

describe("code exchange", () => {
  const callback = `${REDIRECT}?code=c1&state=st`;
  const run = (oidc: OidcProtocol, url = callback) =>
    oidc.exchangeCode({ callbackUrl: url, state: "st", codeVerifier: "v".repeat(43), redirectUri: REDIRECT, nonce: "n1" });

  it("posts the form and returns the token set", async () => {
    const { provider, oidc } = protocol();
    provider.tokenAnswers.push(tokenAnswer(NOW, "n1"));
    const tokens = await run(oidc);
    expect(tokens).toMatchObject({ accessToken: "at-1", refreshToken: "rt-1", expiresAt: NOW + 300000 });
    const [req] = provider.requestsTo("/token");
    expect([...req.form.keys()]).toEqual(["redirect_uri", "code", "code_verifier", "grant_type", "client_id"]);
    expect(req.form.get("grant_type")).toBe("authorization_code");
    expect(req.headers["content-type"]).toBe("application/x-www-form-urlencoded;charset=UTF-8");
  });

  const id = (claims: Record<string, unknown>, header?: Record<string, unknown>) => ({ ...tokenAnswer(NOW, "n1"), body: { ...(tokenAnswer(NOW, "n1").body as object), id_token: idToken(claims, header) } });
  it.each<[string, Answer, string]>([
    ["DPoP token type", tokenAnswer(NOW, "n1", { token_type: "DPoP" }), "oidc_invalid_token_type"],
    ["no ID token", tokenAnswer(NOW, "n1", { id_token: undefined }), "oidc_failed"],
    ["wrong nonce", id(claimsFor("other", NOW)), "oidc_failed"],
    ["missing nonce", id(claimsFor(undefined, NOW)), "oidc_failed"],
    ["two audiences without azp", id(claimsFor("n1", NOW, { aud: [CLIENT_ID, "other"] })), "oidc_failed"],
    ["expired beyond tolerance", id(claimsFor("n1", NOW, { exp: NOW / 1000 - 31 })), "oidc_failed"],
    ["issuer differs", id(claimsFor("n1", NOW, { iss: "https://evil.test" })), "oidc_failed"],
    ["crit header", id(claimsFor("n1", NOW), { alg: "RS256", crit: ["x"] }), "oidc_failed"],
    ["alg outside RS256", id(claimsFor("n1", NOW), { alg: "HS256" }), "oidc_failed"],
    ["OAuth error body", { status: 400, body: { error: "invalid_grant" } }, "oidc_invalid_grant"],
  ])("refuses %s", async (_name, answer, code) => {
    const { provider, oidc } = protocol();
    provider.tokenAnswers.push(answer);
    const error = await failure(run(oidc));
    expect(error.code).toBe(code);
    if (code !== "oidc_invalid_token_type") expect(error.message).toBe("授权码兑换失败。");
  });

  it("accepts an expiry within the 30 s tolerance and two audiences with azp", async () => {
    const { provider, oidc } = protocol();
    provider.tokenAnswers.push(id(claimsFor("n1", NOW, { exp: NOW / 1000 - 20, aud: [CLIENT_ID, "x"], azp: CLIENT_ID })));
    await expect(run(oidc)).resolves.toMatchObject({ accessToken: "at-1" });
  });

  it.each([
    ["a wrong state", `${REDIRECT}?code=c1&state=other`],
    ["a duplicated state", `${REDIRECT}?code=c1&state=st&state=st`],
    ["an iss of another issuer", `${REDIRECT}?code=c1&state=st&iss=https%3A%2F%2Fevil.test`],
    ["an id_token", `${REDIRECT}?code=c1&state=st&id_token=x`],
  ])("refuses a callback with %s before any token request", async (_name, url) => {
    const { provider, oidc } = protocol();
    await expect(run(oidc, url)).rejects.toMatchObject({ message: "授权码兑换失败。" });
    expect(provider.requestsTo("/token")).toHaveLength(0);
  });

  it("requires iss when the provider announces it", async () => {
    const { provider, oidc } = protocol();
    provider.discovery.authorization_response_iss_parameter_supported = true;
    await expect(run(oidc)).rejects.toMatchObject({ code: "oidc_failed" });
    provider.tokenAnswers.push(tokenAnswer(NOW, "n1"));
    await expect(run(oidc, `${callback}&iss=${encodeURIComponent(ISSUER)}`)).resolves.toBeTruthy();
  });
});

describe("refresh", () => {
  it.each<[string, Answer | Error, Record<string, unknown>]>([
    ["400 invalid_grant", { status: 400, body: { error: "invalid_grant" } }, { code: "oidc_invalid_grant", message: "刷新登录失败。" }],
    ["401 with a challenge", { status: 401, body: {}, headers: { "www-authenticate": 'Bearer error="invalid_client"' } }, { code: "oidc_invalid_client" }],
    ["503 with Retry-After 120", { status: 503, headers: { "retry-after": "120" } }, { name: "TransientAuthError", status: 503, retryAfterSeconds: 120, message: "登录服务暂时不可用，请稍后重试。" }],
    ["429 with a past date", { status: 429, headers: { "retry-after": "Wed, 21 Oct 2015 07:28:00 GMT" } }, { status: 429, retryAfterSeconds: 0 }],
    ["DPoP token type", { status: 200, body: { access_token: "a", token_type: "DPoP" } }, { name: "TransientAuthError", status: 200, message: "登录服务返回了无法解析的响应，请稍后重试。" }],
    ["no access token", { status: 200, body: { token_type: "Bearer" } }, { name: "TransientAuthError", status: 200 }],
    ["a 400 HTML page", { status: 400, body: "<html>" }, { name: "TransientAuthError", status: 400 }],
    ["a network failure", new TypeError("fetch failed"), { name: "TransientAuthError", message: "无法连接登录服务，请检查网络后重试。" }],
  ])("maps %s", async (_name, answer, expected) => {
    const { provider, oidc } = protocol();
    provider.tokenAnswers.push(answer);
    expect(await failure(oidc.refresh("rt"))).toMatchObject(expected);
  });

  it("accepts a refresh without an ID token and keeps the response's refresh token", async () => {
    const { provider, oidc } = protocol();
    provider.tokenAnswers.push({ status: 200, body: { access_token: "a2", token_type: "bearer", expires_in: "60" } });
    const tokens = await oidc.refresh("rt");
    expect(tokens).toEqual({ accessToken: "a2", tokenType: "Bearer", scopes: [], expiresAt: NOW + 60000 });
    expect([...provider.requestsTo("/token")[0].form.keys()]).toEqual(["refresh_token", "grant_type", "client_id"]);
  });

  it("times out after 15 s as a transient failure", async () => {
    const { vi } = await import("vitest");
    vi.useFakeTimers();
    try {
      const provider = new FakeProvider();
      const config = normalizeAuthConfig({ issuer: ISSUER, clientId: CLIENT_ID });
      const hanging = (input: RequestInfo | URL, init?: RequestInit) =>
        String(input).endsWith("/token")
          ? new Promise<Response>((_, reject) => init?.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))))
          : provider.fetch(input, init);
      const oidc = new OidcProtocol(config, hanging, () => NOW);
      const pending = failure(oidc.refresh("rt"));
      await vi.advanceTimersByTimeAsync(15000);
      expect(await pending).toBeInstanceOf(TransientAuthError);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("revocation and end-session", () => {
  it("revokes with token and client id and ignores the provider's answer", async () => {
    const { provider, oidc } = protocol();
    await oidc.revoke("rt-9");
    const [req] = provider.requestsTo("/revoke");
    expect(Object.fromEntries(req.form)).toEqual({ token: "rt-9", client_id: CLIENT_ID });
  });

  it.each([
    ["same origin", `${ISSUER}/logout`, true],
    ["another origin", "https://elsewhere.test/logout", false],
  ])("end-session endpoint on %s", async (_name, endpoint, present) => {
    const { provider, oidc } = protocol();
    provider.discovery.end_session_endpoint = endpoint;
    const url = await oidc.endSessionUrl({ idTokenHint: "idt" });
    if (!present) return expect(url).toBeUndefined();
    expect(new URL(url!).searchParams.get("client_id")).toBe(CLIENT_ID);
    expect(new URL(url!).searchParams.get("id_token_hint")).toBe("idt");
  });
});

describe("callback URL checks", () => {
  it.each([
    [`${REDIRECT}?code=c&state=s`, { code: "c", state: "s" }],
    ["vantrel://auth/other?code=c&state=s", "授权回调地址不符合 vantrel://auth/callback。"],
    [`${REDIRECT}#frag?code=c&state=s`, "授权回调地址不符合 vantrel://auth/callback。"],
    [`${REDIRECT}?code=c&state=s#`, "授权回调地址不符合 vantrel://auth/callback。"],
    [`${REDIRECT}?error=access_denied&state=s`, "授权服务器拒绝了此次登录。"],
    [`${REDIRECT}?code=c&state=s&access_token=t`, "授权回调不得携带令牌。"],
    [`${REDIRECT}?code=c&code=d&state=s`, "授权回调缺少 code 或 state。"],
    [`${REDIRECT}?code=&state=s`, "授权回调缺少 code 或 state。"],
  ])("parseCallback(%s)", (url, expected) => {
    if (typeof expected === "string") {
      expect(() => parseCallback(url, REDIRECT)).toThrow(expect.objectContaining({ code: "invalid_callback", message: expected }));
    } else {
      expect(parseCallback(url, REDIRECT)).toEqual(expected);
    }
  });

  it.each([
    [`${REDIRECT}?error=login_required&state=s`, { error: "login_required", state: "s" }],
    [`${REDIRECT}?error=consent_required`, { error: "consent_required", state: null }],
    [`${REDIRECT}?error=access_denied&state=s`, undefined],
    ["vantrel://elsewhere/callback?error=login_required", undefined],
  ])("detectSilentError(%s)", (url, expected) => {
    expect(detectSilentError(url, REDIRECT)).toEqual(expected);
  });

  it("matches on scheme, host, port and path only", () => {
    expect(matchesRedirectUri(`${REDIRECT}?x=1`, REDIRECT)).toBe(true);
    expect(matchesRedirectUri("vantrel://user:pw@auth/callback", REDIRECT)).toBe(false);
    expect(matchesRedirectUri("not a url", REDIRECT)).toBe(false);
  });

  it("compares texts of equal length over their whole length", () => {
    expect(timingSafeEqual("abc", "abc")).toBe(true);
    expect(timingSafeEqual("abc", "abd")).toBe(false);
    expect(timingSafeEqual("abc", "ab")).toBe(false);
  });
});

describe("display user and Retry-After", () => {
  it.each([
    [idToken({ sub: "u", preferred_username: "lin", email: "", name: "Lin" }), { subject: "u", name: "Lin", preferredUsername: "lin" }],
    [idToken({ sub: "" }), null],
    [`x.${b64url("[1]")}.y`, null],
    ["x..y", null],
    ["onlyone", null],
    [undefined, null],
  ])("userFromIdToken(%s)", (token, expected) => {
    expect(userFromIdToken(token)).toEqual(expected);
  });

  it.each([
    ["120", 120],
    [" 7 ", 7],
    [new Date(NOW + 1500).toUTCString(), 1],
    ["soon", undefined],
    [null, undefined],
  ])("retryAfterSeconds(%s)", (header, expected) => {
    expect(retryAfterSeconds(header, NOW)).toBe(expected);
  });
});
