// The sign-in configuration handed to the sign-in client, and its one-time check at start-up.
import { REDIRECT_URI } from "./config";
import { OidcConfigurationError } from "./errors";

export interface AuthorizationEntry {
  url: string;
  continueParam: string;
}

export interface AuthConfig {
  issuer: string;
  clientId: string;
  scopes: string[];
  redirectUri: string;
  logoutEndpoint?: string;
  postLogoutRedirectUri?: string;
  authorizationEntry?: AuthorizationEntry;
}

export interface RawAuthConfig {
  issuer?: unknown;
  clientId?: unknown;
  scopes?: unknown;
  redirectUri?: unknown;
  logoutEndpoint?: unknown;
  postLogoutRedirectUri?: unknown;
  authorizationEntry?: unknown;
}

function text(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function parse(value: string): URL | null {
  try {
    return new URL(value);
  } catch {
    return null;
  }
}

// A "#" anywhere in a URL text starts a fragment, even an empty one that URL parsing drops.
function hasFragment(raw: string): boolean {
  return raw.includes("#");
}

function isHttp(url: URL): boolean {
  return url.protocol === "http:" || url.protocol === "https:";
}

const CONTINUE_PARAM = /^[A-Za-z0-9._~-]+$/;

/** Checks and normalises a raw configuration; throws `OidcConfigurationError` with the failing rule's text. */
export function normalizeAuthConfig(raw: RawAuthConfig): AuthConfig {
  const issuer = text(raw.issuer);
  if (!issuer) throw new OidcConfigurationError("缺少 OIDC issuer 配置。");
  const issuerUrl = parse(issuer);
  if (!issuerUrl) throw new OidcConfigurationError("OIDC issuer 配置无效。");
  if (!isHttp(issuerUrl)) throw new OidcConfigurationError("OIDC issuer 必须是 http(s) 地址。");

  const clientId = text(raw.clientId);
  if (!clientId) throw new OidcConfigurationError("缺少 OIDC client_id 配置。");

  const redirectUri = text(raw.redirectUri) || REDIRECT_URI;
  if (!parse(redirectUri) || hasFragment(redirectUri)) throw new OidcConfigurationError("OIDC redirect_uri 配置无效。");

  const config: AuthConfig = { issuer, clientId, scopes: [], redirectUri };

  const logout = text(raw.logoutEndpoint);
  if (logout) {
    const isPath = logout.startsWith("/") && !logout.startsWith("//");
    const url = isPath ? null : parse(logout);
    const validUrl = url !== null && isHttp(url) && !url.username && !url.password && !hasFragment(logout);
    if (!isPath && !validUrl) throw new OidcConfigurationError("用户中台登出地址配置无效。");
    config.logoutEndpoint = logout;
  }

  const postLogout = text(raw.postLogoutRedirectUri);
  if (postLogout) {
    if (!parse(postLogout)) throw new OidcConfigurationError("post_logout_redirect_uri 配置无效。");
    config.postLogoutRedirectUri = postLogout;
  }

  if (raw.authorizationEntry !== undefined && raw.authorizationEntry !== null) {
    config.authorizationEntry = normalizeEntry(raw.authorizationEntry);
  }

  config.scopes = Array.isArray(raw.scopes) ? raw.scopes.map(text).filter((s) => s !== "") : [];
  return config;
}

function normalizeEntry(entry: unknown): AuthorizationEntry {
  const invalid = () => new OidcConfigurationError("授权入口地址配置无效。");
  if (typeof entry !== "object" || entry === null || typeof (entry as { url?: unknown }).url !== "string") throw invalid();
  const { url: rawUrl, continueParam: rawParam } = entry as { url: string; continueParam?: unknown };
  const trimmed = rawUrl.trim();
  const url = parse(trimmed);
  if (!url) throw invalid();
  const loopback = url.hostname === "127.0.0.1" || url.hostname === "localhost";
  const schemeOk = url.protocol === "https:" || (url.protocol === "http:" && loopback);
  if (!schemeOk || url.username || url.password || hasFragment(trimmed)) throw invalid();
  const continueParam = rawParam === undefined ? "continue" : rawParam;
  if (typeof continueParam !== "string" || !CONTINUE_PARAM.test(continueParam)) {
    throw new OidcConfigurationError("授权入口 continueParam 配置无效。");
  }
  if (url.searchParams.has(continueParam)) throw invalid();
  return { url: url.href, continueParam };
}
