// The OpenID Connect protocol layer under the sign-in client: discovery, the authorization URL with
// PKCE, state and nonce, the code exchange and refresh with their response checks, revocation, the
// end-session URL, callback URL checks and the display user of an ID token. The wire work is done by
// oauth4webapi; this module maps its outcomes to our error codes and texts and never lets a foreign
// error reach a caller unmapped.
import * as oauth from "oauth4webapi";
import type { AuthConfig } from "./auth-config";
import {
  CallbackValidationError,
  ClientAuthError,
  TransientAuthError,
  isSilentAuthError,
  type SilentAuthCode,
} from "./errors";
import type { FetchLike } from "./service-fetch";

export interface TokenSet {
  accessToken: string;
  refreshToken?: string;
  idToken?: string;
  tokenType: "Bearer";
  scopes: string[];
  expiresAt: number;
}

export interface AuthUser {
  subject: string;
  name?: string;
  preferredUsername?: string;
  email?: string;
}

export interface DiscoveryDocument {
  issuer: string;
  authorization_endpoint?: string;
  token_endpoint?: string;
  revocation_endpoint?: string;
  end_session_endpoint?: string;
  id_token_signing_alg_values_supported?: string[];
  authorization_response_iss_parameter_supported?: boolean;
}

export const OIDC_REQUEST_TIMEOUT_MS = 15000;
export const DEFAULT_TOKEN_LIFETIME_S = 300;
export const ID_TOKEN_CLOCK_TOLERANCE_S = 30;

const MSG_DISCOVERY = "无法读取登录服务配置。";
const MSG_EXCHANGE = "授权码兑换失败。";
const MSG_REFRESH_REFUSED = "刷新登录失败。";
const MSG_UNREACHABLE = "无法连接登录服务，请检查网络后重试。";
const MSG_UNPARSABLE = "登录服务返回了无法解析的响应，请稍后重试。";

/** Maps a failure to a `ClientAuthError`: an OAuth error code becomes "oidc_<error>", anything else "oidc_failed". */
export function toOidcError(failure: unknown, message: string): ClientAuthError {
  if (failure instanceof ClientAuthError) return failure;
  const error = (failure as { error?: unknown } | null)?.error;
  const oauthError =
    (failure instanceof oauth.ResponseBodyError || failure instanceof oauth.AuthorizationResponseError) &&
    typeof error === "string" &&
    error !== ""
      ? error
      : null;
  return new ClientAuthError(message, oauthError ? `oidc_${oauthError}` : "oidc_failed", { cause: failure });
}

/** Seconds to wait from a Retry-After header: digits, or an HTTP date (never below 0); otherwise none. */
export function retryAfterSeconds(header: string | null, nowMs: number): number | undefined {
  if (header === null) return undefined;
  const text = header.trim();
  if (/^\d+$/.test(text)) return Number(text);
  const date = Date.parse(text);
  if (text === "" || Number.isNaN(date)) return undefined;
  return Math.max(0, Math.ceil((date - nowMs) / 1000));
}

// A token type of any name passes the library so that our own check below decides about it.
const ANY_TOKEN_TYPE = new Proxy({}, { get: () => () => undefined }) as Record<string, () => void>;

/** Converts a checked token response into the stored token set. */
export function toTokenSet(response: Record<string, unknown>, nowMs: number): TokenSet {
  const accessToken = response.access_token;
  if (typeof accessToken !== "string" || accessToken === "") {
    throw new ClientAuthError("授权服务器未返回访问令牌。", "oidc_missing_access_token");
  }
  const tokenType = response.token_type;
  if (typeof tokenType !== "string" || tokenType.toLowerCase() !== "bearer") {
    throw new ClientAuthError("授权服务器返回了不支持的令牌类型。", "oidc_invalid_token_type");
  }
  const expiresIn = response.expires_in;
  const lifetime = typeof expiresIn === "number" && expiresIn > 0 ? expiresIn : DEFAULT_TOKEN_LIFETIME_S;
  const tokens: TokenSet = { accessToken, tokenType: "Bearer", scopes: [], expiresAt: nowMs + lifetime * 1000 };
  if (typeof response.refresh_token === "string") tokens.refreshToken = response.refresh_token;
  if (typeof response.id_token === "string") tokens.idToken = response.id_token;
  tokens.scopes = typeof response.scope === "string" ? response.scope.split(" ").filter((s) => s !== "") : [];
  // Key order is the stored order.
  return {
    accessToken: tokens.accessToken,
    ...(tokens.refreshToken !== undefined ? { refreshToken: tokens.refreshToken } : {}),
    ...(tokens.idToken !== undefined ? { idToken: tokens.idToken } : {}),
    tokenType: "Bearer",
    scopes: tokens.scopes,
    expiresAt: tokens.expiresAt,
  };
}

export interface AuthorizationUrlParams {
  state: string;
  nonce: string;
  codeChallenge: string;
  scopes: string[];
  redirectUri: string;
  prompt?: string;
  loginHint?: string;
  accountAction?: string;
}

export interface ExchangeParams {
  callbackUrl: string;
  state: string;
  codeVerifier: string;
  redirectUri: string;
  nonce: string;
}

export class OidcProtocol {
  readonly config: AuthConfig;
  readonly insecure: boolean;
  private readonly fetcher: FetchLike;
  private readonly now: () => number;
  private readonly client: oauth.Client;
  private serverPromise: Promise<DiscoveryDocument> | null = null;

  constructor(config: AuthConfig, fetcher: FetchLike, now: () => number = Date.now) {
    this.config = config;
    this.fetcher = fetcher;
    this.now = now;
    this.insecure = new URL(config.issuer).protocol === "http:";
    this.client = { client_id: config.clientId, token_endpoint_auth_method: "none" };
    this.client[oauth.clockTolerance] = ID_TOKEN_CLOCK_TOLERANCE_S;
  }

  // Every request is bounded by its own timer; the timer covers the wait for the response headers.
  private requestOptions() {
    const fetcher = this.fetcher;
    return {
      [oauth.customFetch]: (url: string, init: RequestInit) => {
        const controller = new AbortController();
        const timer = setTimeout(() => controller.abort(), OIDC_REQUEST_TIMEOUT_MS);
        return fetcher(url, { ...init, signal: controller.signal }).finally(() => clearTimeout(timer));
      },
      [oauth.allowInsecureRequests]: this.insecure,
    };
  }

  // The library reads its own clock; align it with ours for the ID token's time checks.
  private alignClock(): void {
    this.client[oauth.clockSkew] = Math.round((this.now() - Date.now()) / 1000);
  }

  discover(): Promise<DiscoveryDocument> {
    if (!this.serverPromise) {
      const attempt = this.runDiscovery();
      this.serverPromise = attempt;
      attempt.catch(() => {
        if (this.serverPromise === attempt) this.serverPromise = null;
      });
    }
    return this.serverPromise;
  }

  private async runDiscovery(): Promise<DiscoveryDocument> {
    try {
      const issuer = new URL(this.config.issuer);
      const response = await oauth.discoveryRequest(issuer, { algorithm: "oidc", ...this.requestOptions() });
      const document = await oauth.processDiscoveryResponse(issuer, response);
      return document as DiscoveryDocument;
    } catch (e) {
      throw toOidcError(e, MSG_DISCOVERY);
    }
  }

  private endpointAllowed(value: unknown): URL | null {
    if (typeof value !== "string") return null;
    try {
      const url = new URL(value);
      if (url.protocol === "https:" || (this.insecure && url.protocol === "http:")) return url;
    } catch {
      // Not a URL.
    }
    return null;
  }

  async buildAuthorizationUrl(params: AuthorizationUrlParams): Promise<string> {
    const server = await this.discover();
    const url = this.endpointAllowed(server.authorization_endpoint);
    if (!url) throw new ClientAuthError("OIDC 未提供授权端点。", "oidc_failed");
    url.search = "";
    const query = url.searchParams;
    query.set("response_type", "code");
    query.set("client_id", this.config.clientId);
    query.set("redirect_uri", params.redirectUri);
    query.set("scope", params.scopes.join(" "));
    query.set("state", params.state);
    query.set("nonce", params.nonce);
    query.set("code_challenge", params.codeChallenge);
    query.set("code_challenge_method", "S256");
    if (params.prompt !== undefined) query.set("prompt", params.prompt);
    if (params.loginHint !== undefined) query.set("login_hint", params.loginHint);
    if (params.accountAction !== undefined) query.set("kc_action", params.accountAction);
    return url.href;
  }

  async exchangeCode(params: ExchangeParams): Promise<TokenSet> {
    try {
      const server = (await this.discover()) as oauth.AuthorizationServer;
      const callback = oauth.validateAuthResponse(server, this.client, new URL(params.callbackUrl), params.state);
      const response = await oauth.authorizationCodeGrantRequest(
        server,
        this.client,
        oauth.None(),
        callback,
        params.redirectUri,
        params.codeVerifier,
        this.requestOptions(),
      );
      this.alignClock();
      const body = await oauth.processAuthorizationCodeResponse(server, this.client, response, {
        expectedNonce: params.nonce,
        requireIdToken: true,
        recognizedTokenTypes: ANY_TOKEN_TYPE,
      });
      return toTokenSet(body as unknown as Record<string, unknown>, this.now());
    } catch (e) {
      throw toOidcError(e, MSG_EXCHANGE);
    }
  }

  async refresh(refreshToken: string): Promise<TokenSet> {
    let server: oauth.AuthorizationServer;
    let response: Response;
    try {
      server = (await this.discover()) as oauth.AuthorizationServer;
      response = await oauth.refreshTokenGrantRequest(server, this.client, oauth.None(), refreshToken, this.requestOptions());
    } catch (e) {
      throw new TransientAuthError(MSG_UNREACHABLE, { cause: e });
    }
    const status = response.status;
    if (status >= 500 || status === 429) {
      await response.body?.cancel().catch(() => undefined);
      throw new TransientAuthError(undefined, {
        status,
        retryAfterSeconds: retryAfterSeconds(response.headers.get("retry-after"), this.now()),
      });
    }
    try {
      this.alignClock();
      const body = await oauth.processRefreshTokenResponse(server, this.client, response, {
        recognizedTokenTypes: ANY_TOKEN_TYPE,
      });
      return toTokenSet(body as unknown as Record<string, unknown>, this.now());
    } catch (e) {
      if (e instanceof oauth.ResponseBodyError && typeof e.error === "string" && e.error !== "") {
        throw new ClientAuthError(MSG_REFRESH_REFUSED, `oidc_${e.error}`, { cause: e });
      }
      if (e instanceof oauth.WWWAuthenticateChallengeError && e.status === 401) {
        throw new ClientAuthError(MSG_REFRESH_REFUSED, "oidc_invalid_client", { cause: e });
      }
      throw new TransientAuthError(MSG_UNPARSABLE, { cause: e, status });
    }
  }

  /** Revokes a token when the provider offers revocation; only a discovery failure is reported. */
  async revoke(token: string): Promise<void> {
    const server = (await this.discover()) as oauth.AuthorizationServer;
    if (!server.revocation_endpoint) return;
    try {
      const response = await oauth.revocationRequest(server, this.client, oauth.None(), token, this.requestOptions());
      await oauth.processRevocationResponse(response);
    } catch {
      // Sign-out goes on whatever the provider says.
    }
  }

  /** The provider's end-session URL on the issuer's origin, or undefined; never fails. */
  async endSessionUrl(params: { idTokenHint?: string; postLogoutRedirectUri?: string } = {}): Promise<string | undefined> {
    try {
      const server = await this.discover();
      if (typeof server.end_session_endpoint !== "string") return undefined;
      const url = new URL(server.end_session_endpoint);
      if (url.origin !== new URL(this.config.issuer).origin) return undefined;
      url.searchParams.set("client_id", this.config.clientId);
      if (params.idTokenHint) url.searchParams.set("id_token_hint", params.idTokenHint);
      if (params.postLogoutRedirectUri) url.searchParams.set("post_logout_redirect_uri", params.postLogoutRedirectUri);
      return url.href;
    } catch {
      return undefined;
    }
  }
}

// ---- PKCE and random values ----

function webCrypto(): Crypto {
  const c = globalThis.crypto;
  if (!c || typeof c.getRandomValues !== "function" || !c.subtle || typeof c.subtle.digest !== "function") {
    throw new ClientAuthError("当前运行环境缺少 Web Crypto API。", "crypto_unavailable");
  }
  return c;
}

function base64Url(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function randomToken(byteCount: number): string {
  const bytes = new Uint8Array(byteCount);
  webCrypto().getRandomValues(bytes);
  return base64Url(bytes);
}

export async function sha256Base64Url(text: string): Promise<string> {
  const digest = await webCrypto().subtle.digest("SHA-256", new TextEncoder().encode(text));
  return base64Url(new Uint8Array(digest));
}

export async function createPkcePair(): Promise<{ codeVerifier: string; codeChallenge: string }> {
  const codeVerifier = randomToken(32);
  return { codeVerifier, codeChallenge: await sha256Base64Url(codeVerifier) };
}

/** Compares two texts in a time that does not depend on where they differ. */
export function timingSafeEqual(a: string, b: string): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

// ---- Callback URL checks ----

function parseUrl(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/** Scheme, host, port and path equal the redirect URI's; no user info and no fragment. The query is free. */
export function matchesRedirectUri(url: string, redirectUri: string): boolean {
  const got = parseUrl(url);
  const want = parseUrl(redirectUri);
  if (!got || !want) return false;
  if (got.username || got.password || url.includes("#")) return false;
  return (
    got.protocol === want.protocol &&
    got.hostname === want.hostname &&
    got.port === want.port &&
    got.pathname === want.pathname
  );
}

// A parameter counts only when it occurs exactly once and is not empty.
function single(query: URLSearchParams, name: string): string | null {
  const values = query.getAll(name);
  return values.length === 1 && values[0] !== "" ? values[0] : null;
}

export function parseCallback(url: string, redirectUri: string): { code: string; state: string } {
  if (!matchesRedirectUri(url, redirectUri)) {
    throw new CallbackValidationError(`授权回调地址不符合 ${redirectUri}。`);
  }
  const query = new URL(url).searchParams;
  if (query.has("error")) throw new CallbackValidationError("授权服务器拒绝了此次登录。");
  if (query.has("token") || query.has("access_token")) throw new CallbackValidationError("授权回调不得携带令牌。");
  const code = single(query, "code");
  const state = single(query, "state");
  if (code === null || state === null) throw new CallbackValidationError("授权回调缺少 code 或 state。");
  return { code, state };
}

export function detectSilentError(
  url: string,
  redirectUri: string,
): { error: SilentAuthCode; state: string | null } | undefined {
  if (!matchesRedirectUri(url, redirectUri)) return undefined;
  const query = new URL(url).searchParams;
  const error = single(query, "error");
  if (!isSilentAuthError(error)) return undefined;
  return { error, state: single(query, "state") };
}

/** The display user of an ID token; the signature is not checked, so the result is for display only. */
export function userFromIdToken(idToken: string | undefined | null): AuthUser | null {
  if (!idToken) return null;
  const parts = idToken.split(".");
  if (parts.length < 2 || parts[1] === "") return null;
  let claims: unknown;
  try {
    const b64 = parts[1].replace(/-/g, "+").replace(/_/g, "/");
    const binary = atob(b64 + "=".repeat((4 - (b64.length % 4)) % 4));
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    claims = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
  } catch {
    return null;
  }
  if (typeof claims !== "object" || claims === null || Array.isArray(claims)) return null;
  const c = claims as Record<string, unknown>;
  if (typeof c.sub !== "string" || c.sub === "") return null;
  const user: AuthUser = { subject: c.sub };
  if (typeof c.name === "string" && c.name !== "") user.name = c.name;
  if (typeof c.preferred_username === "string" && c.preferred_username !== "") user.preferredUsername = c.preferred_username;
  if (typeof c.email === "string" && c.email !== "") user.email = c.email;
  return user;
}
