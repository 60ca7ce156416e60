// The user's sign-in with the service from start to end: the browser sign-in with PKCE, the deep-link
// callback, stored tokens refreshed on demand (one refresh for all waiting callers), the reaction to a
// rejected token, restore at start-up and sign-out. What happened is reported as events, which the
// auth state store turns into the screens' state.
//
//   const client = createAuthClient(config, { tokenStore, pendingStore, browser, callbackReceiver, fetch });
//   const token = await client.getAccessToken();
import { normalizeAuthConfig, type AuthConfig, type RawAuthConfig } from "./auth-config";
import type { Browser, CallbackReceiver } from "./browsers";
import { REAUTH_WAIT_MS } from "./config";
import type { PendingAuthorization, PendingStore, TokenStore } from "./credential-stores";
import {
  AUTH_FAILED_MESSAGE,
  CallbackValidationError,
  ClientAuthError,
  CredentialStorageUnavailableError,
  ReauthenticationRequiredError,
  SilentAuthRequiredError,
  TransientAuthError,
  isReauthenticationCode,
  isReauthenticationRequired,
} from "./errors";
import {
  OidcProtocol,
  createPkcePair,
  detectSilentError,
  parseCallback,
  randomToken,
  sha256Base64Url,
  timingSafeEqual,
  userFromIdToken,
  type AuthUser,
  type TokenSet,
} from "./oidc";
import type { FetchLike } from "./service-fetch";

export const PENDING_LIFETIME_MS = 600000;
export const REFRESH_LEAD_MS = 60000;
export const SERVER_LOGOUT_TIMEOUT_MS = 15000;
export const REMEMBERED_STATES = 20;

export interface AuthorizationSession extends PendingAuthorization {
  authorizationUrl: string;
}

export interface LogoutResult {
  serverLogout: "skipped" | "confirmed" | "unconfirmed";
  serverLogoutHttpStatus?: number;
  endSessionUrl?: string;
}

export type AuthEvent =
  | { type: "completed" }
  | { type: "signed-out"; logout?: LogoutResult; silentAuthError?: SilentAuthRequiredError }
  | { type: "error"; error: ClientAuthError };

export interface CallbackResult {
  ok: true;
  alreadyProcessed: boolean;
  expiresAt: number;
  tokens?: TokenSet;
}

export interface StartOptions {
  prompt?: "none" | "login" | "consent" | "select_account";
  loginHint?: string;
  accountAction?: string;
}

export interface AuthClientOptions {
  tokenStore: TokenStore;
  pendingStore: PendingStore;
  browser: Browser;
  callbackReceiver: CallbackReceiver;
  fetch: FetchLike;
  now?: () => number;
  onReauthenticationRequired?: () => unknown;
}

const PROMPTS = ["none", "login", "consent", "select_account"];
const ACCOUNT_ACTION = /^[A-Za-z0-9_:.-]{1,120}$/;

function checkStartOptions(options: unknown): StartOptions {
  const invalid = (message: string) => new ClientAuthError(message, "oidc_failed");
  if (options === undefined) return {};
  if (typeof options !== "object" || options === null || Array.isArray(options)) throw invalid("授权请求参数无效。");
  const { prompt, loginHint, accountAction } = options as Record<string, unknown>;
  const checked: StartOptions = {};
  if (prompt !== undefined) {
    if (typeof prompt !== "string" || !PROMPTS.includes(prompt)) throw invalid("授权请求参数 prompt 无效。");
    checked.prompt = prompt as StartOptions["prompt"];
  }
  if (loginHint !== undefined) {
    if (typeof loginHint !== "string") throw invalid("授权请求参数 login_hint 无效。");
    if (loginHint.trim() !== "") checked.loginHint = loginHint.trim();
  }
  if (accountAction !== undefined) {
    if (typeof accountAction !== "string" || !ACCOUNT_ACTION.test(accountAction)) {
      throw invalid("授权请求参数 accountAction 无效。");
    }
    checked.accountAction = accountAction;
  }
  return checked;
}

// Insertion-ordered memory of at most `limit` entries; the oldest goes first.
function remember<K, V>(map: Map<K, V>, key: K, value: V, limit: number): void {
  map.delete(key);
  map.set(key, value);
  while (map.size > limit) map.delete(map.keys().next().value as K);
}

async function ignoreFailure(work: () => Promise<unknown>): Promise<void> {
  try {
    await work();
  } catch {
    // Deliberately ignored: the caller's outcome does not depend on it.
  }
}

export class AuthClient {
  readonly config: AuthConfig;
  private readonly options: AuthClientOptions;
  private readonly protocol: OidcProtocol;
  private readonly now: () => number;
  private session: AuthorizationSession | null = null;
  private sessionRequestKey = "";
  private stopListening: (() => void) | null = null;
  private listeningAttempted = false;
  private listeningReady: Promise<void> | null = null;
  private listeningError: unknown = null;
  private completion: Promise<CallbackResult> | null = null;
  private refreshInFlight: Promise<TokenSet> | null = null;
  private readonly processedStates = new Map<string, number>();
  private readonly emittedStates = new Map<string, true>();
  private readonly listeners = new Set<(event: AuthEvent) => void>();

  constructor(config: AuthConfig, options: AuthClientOptions, protocol: OidcProtocol) {
    this.config = config;
    this.options = options;
    this.protocol = protocol;
    this.now = options.now ?? Date.now;
  }

  get currentSession(): AuthorizationSession | null {
    return this.session;
  }

  subscribe(listener: (event: AuthEvent) => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private emit(event: AuthEvent): void {
    for (const listener of [...this.listeners]) {
      try {
        listener(event);
      } catch {
        // One listener's failure never keeps the event from the others.
      }
    }
  }

  private isFresh(tokens: TokenSet): boolean {
    return tokens.expiresAt - this.now() > REFRESH_LEAD_MS;
  }

  private isExpired(pending: PendingAuthorization): boolean {
    return this.now() - pending.createdAt >= PENDING_LIFETIME_MS;
  }

  // ---- listening for callbacks ----

  private async ensureListening(required: boolean): Promise<void> {
    if (!this.listeningAttempted) {
      this.listeningAttempted = true;
      this.listeningReady = (async () => {
        try {
          this.stopListening = await this.options.callbackReceiver.listen((url) => this.onCallback(url));
        } catch (e) {
          this.listeningError = e ?? new Error("callback receiver failed");
        }
      })();
    }
    await this.listeningReady;
    if (this.listeningError && required) throw this.listeningError;
  }

  private failureEvent(failure: unknown): AuthEvent {
    return {
      type: "error",
      error: failure instanceof ClientAuthError ? failure : new ClientAuthError(AUTH_FAILED_MESSAGE, "oidc_failed", { cause: failure }),
    };
  }

  /** Handles one URL from the callback receiver; reports through events and never throws. */
  async onCallback(url: string): Promise<void> {
    if (detectSilentError(url, this.config.redirectUri)) {
      try {
        await this.completeCallback(url);
      } catch (e) {
        if (e instanceof SilentAuthRequiredError) {
          let tokens: TokenSet | null = null;
          try {
            tokens = await this.options.tokenStore.read();
          } catch {
            tokens = null;
          }
          if (!tokens) this.emit({ type: "signed-out", silentAuthError: e });
        } else if (!(e instanceof ClientAuthError && e.code === "no_pending_authorization")) {
          this.emit(this.failureEvent(e));
        }
      }
      return;
    }
    let state: string;
    try {
      state = parseCallback(url, this.config.redirectUri).state;
    } catch (e) {
      this.emit({ type: "error", error: e instanceof ClientAuthError ? e : new CallbackValidationError("授权回调无效。") });
      return;
    }
    if (this.emittedStates.has(state)) return;
    try {
      await this.completeCallback(url);
      // A simultaneous second delivery shared this completion; only one of them reports it.
      if (this.emittedStates.has(state)) return;
      remember(this.emittedStates, state, true, REMEMBERED_STATES);
      this.emit({ type: "completed" });
    } catch (e) {
      if (e instanceof ClientAuthError && e.code === "no_pending_authorization") return;
      this.emit(this.failureEvent(e));
    }
  }

  // ---- sign-in ----

  private async authorizationUrl(pending: PendingAuthorization, options: StartOptions): Promise<string> {
    const scopes = this.config.scopes.includes("openid") ? this.config.scopes : ["openid", ...this.config.scopes];
    const url = await this.protocol.buildAuthorizationUrl({
      state: pending.state,
      nonce: pending.nonce,
      codeChallenge: await sha256Base64Url(pending.codeVerifier),
      scopes,
      redirectUri: this.config.redirectUri,
      ...options,
    });
    const entry = this.config.authorizationEntry;
    if (!entry) return url;
    const entryUrl = new URL(entry.url);
    entryUrl.searchParams.set(entry.continueParam, url);
    return entryUrl.href;
  }

  /** Opens the sign-in page in the browser; a sign-in younger than ten minutes is reused. */
  async start(rawOptions?: StartOptions): Promise<AuthorizationSession> {
    const options = checkStartOptions(rawOptions);
    const requestKey = JSON.stringify([options.prompt ?? null, options.loginHint ?? null, options.accountAction ?? null]);
    await this.ensureListening(true);

    let candidate: PendingAuthorization | null = null;
    if (this.session && !this.isExpired(this.session)) {
      if (this.session.authorizationUrl && requestKey === this.sessionRequestKey) return this.session;
      candidate = this.session;
    }
    if (!candidate) {
      const stored = await this.options.pendingStore.read();
      if (stored && !this.isExpired(stored)) candidate = stored;
    }

    if (candidate) {
      const { state, nonce, codeVerifier, createdAt } = candidate;
      const session: AuthorizationSession = {
        state,
        nonce,
        codeVerifier,
        createdAt,
        authorizationUrl: await this.authorizationUrl(candidate, options),
      };
      this.session = session;
      this.sessionRequestKey = requestKey;
      try {
        await this.options.browser.open(session.authorizationUrl);
      } catch (e) {
        this.session = null;
        throw e;
      }
      return session;
    }

    const { codeVerifier } = await createPkcePair();
    const pending: PendingAuthorization = {
      state: randomToken(24),
      nonce: randomToken(24),
      codeVerifier,
      createdAt: this.now(),
    };
    const authorizationUrl = await this.authorizationUrl(pending, options);
    await this.options.pendingStore.save(pending);
    const session: AuthorizationSession = { ...pending, authorizationUrl };
    this.session = session;
    this.sessionRequestKey = requestKey;
    try {
      await this.options.browser.open(authorizationUrl);
    } catch (e) {
      this.session = null;
      await ignoreFailure(() => this.options.pendingStore.clear());
      throw e;
    }
    return session;
  }

  /** Completes a callback; concurrent deliveries share one completion. */
  completeCallback(url: string): Promise<CallbackResult> {
    if (!this.completion) {
      const completion = this.performCallback(url);
      this.completion = completion;
      const forget = () => {
        if (this.completion === completion) this.completion = null;
      };
      completion.then(forget, forget);
    }
    return this.completion;
  }

  private async pendingForCallback(): Promise<PendingAuthorization> {
    const pending = this.session ?? (await this.options.pendingStore.read());
    if (!pending) throw new ClientAuthError("没有可完成的登录请求，请重新发起。", "no_pending_authorization");
    if (this.isExpired(pending)) {
      this.session = null;
      this.processedStates.clear();
      await ignoreFailure(() => this.options.pendingStore.clear());
      throw new CallbackValidationError("授权请求已过期，请重新发起。");
    }
    return pending;
  }

  private async clearCredentialState(): Promise<void> {
    this.session = null;
    this.processedStates.clear();
    await ignoreFailure(() => this.options.tokenStore.clear());
    await ignoreFailure(() => this.options.pendingStore.clear());
  }

  private async performCallback(url: string): Promise<CallbackResult> {
    const silent = detectSilentError(url, this.config.redirectUri);
    if (silent) return this.rejectSilently(silent.error, silent.state);

    const { state } = parseCallback(url, this.config.redirectUri);
    const processed = this.processedStates.get(state);
    if (processed !== undefined) return { ok: true, alreadyProcessed: true, expiresAt: processed };

    const pending = await this.pendingForCallback();
    if (!timingSafeEqual(state, pending.state)) throw new CallbackValidationError("授权回调 state 校验失败。");
    if (!(await this.options.tokenStore.isAvailable())) throw new CredentialStorageUnavailableError();

    let tokens: TokenSet;
    try {
      tokens = await this.protocol.exchangeCode({
        callbackUrl: url,
        state: pending.state,
        codeVerifier: pending.codeVerifier,
        redirectUri: this.config.redirectUri,
        nonce: pending.nonce,
      });
    } catch (e) {
      this.session = null;
      await ignoreFailure(() => this.options.pendingStore.clear());
      throw e;
    }

    try {
      await this.options.tokenStore.save(tokens);
    } catch (e) {
      await this.clearCredentialState();
      throw new CredentialStorageUnavailableError({ cause: e });
    }
    let stored: TokenSet | null;
    try {
      stored = await this.options.tokenStore.read();
    } catch (e) {
      await this.clearCredentialState();
      throw new CredentialStorageUnavailableError({ cause: e });
    }
    if (!stored || stored.accessToken !== tokens.accessToken) {
      await this.clearCredentialState();
      throw new ClientAuthError(
        "令牌已签发但无法写入或读回本地凭证存储，请重新发起登录。",
        "credential_store_failed",
      );
    }

    this.session = null;
    remember(this.processedStates, state, tokens.expiresAt, REMEMBERED_STATES);
    // The tokens are saved and read back: the user is signed in. A pending record that cannot be
    // removed now is harmless, it expires on its own, so its failure must not turn this into a failure.
    await ignoreFailure(() => this.options.pendingStore.clear());
    return { ok: true, alreadyProcessed: false, expiresAt: tokens.expiresAt, tokens };
  }

  private async rejectSilently(error: string, state: string | null): Promise<never> {
    if (state === null) throw new CallbackValidationError("授权回调缺少 state。");
    const pending = await this.pendingForCallback();
    if (timingSafeEqual(state, pending.state)) {
      this.session = null;
      await ignoreFailure(() => this.options.pendingStore.clear());
      throw new SilentAuthRequiredError(error);
    }
    throw new CallbackValidationError("授权回调 state 校验失败。");
  }

  async cancel(): Promise<void> {
    this.session = null;
    this.processedStates.clear();
    await this.options.pendingStore.clear();
  }

  // ---- tokens ----

  /** Whether a usable sign-in exists. An unreachable sign-in service keeps the user signed in. */
  async restore(): Promise<boolean> {
    await this.ensureListening(false);
    let tokens: TokenSet | null;
    try {
      tokens = await this.options.tokenStore.read();
    } catch {
      tokens = null;
    }
    if (!tokens) {
      this.processedStates.clear();
      return false;
    }
    if (this.isFresh(tokens)) return true;
    try {
      await this.refreshTokens();
      return true;
    } catch (e) {
      if (e instanceof TransientAuthError) return true;
      this.processedStates.clear();
      return false;
    }
  }

  async getAccessToken(): Promise<string> {
    const tokens = await this.options.tokenStore.read();
    if (!tokens) throw new ReauthenticationRequiredError();
    if (this.isFresh(tokens)) return tokens.accessToken;
    return (await this.refreshTokens()).accessToken;
  }

  /** Refreshes the stored tokens; every concurrent caller shares one request to the provider. */
  refreshTokens(): Promise<TokenSet> {
    if (!this.refreshInFlight) {
      const refresh = this.performRefresh();
      this.refreshInFlight = refresh;
      const forget = () => {
        if (this.refreshInFlight === refresh) this.refreshInFlight = null;
      };
      refresh.then(forget, forget);
    }
    return this.refreshInFlight;
  }

  private async performRefresh(): Promise<TokenSet> {
    const tokens = await this.options.tokenStore.read();
    if (!tokens) throw new ReauthenticationRequiredError();
    if (!tokens.refreshToken) {
      await this.invalidateSession();
      throw new ReauthenticationRequiredError();
    }
    let fresh: TokenSet;
    try {
      fresh = await this.protocol.refresh(tokens.refreshToken);
    } catch (e) {
      if (isReauthenticationRequired(e) || (e instanceof ClientAuthError && isReauthenticationCode(e.code))) {
        await this.invalidateSession();
        const message = e instanceof Error && e.message ? e.message : undefined;
        throw new ReauthenticationRequiredError(message, { cause: e });
      }
      if (e instanceof TransientAuthError) throw e;
      throw new TransientAuthError(undefined, { cause: e });
    }
    const next: TokenSet = {
      accessToken: fresh.accessToken,
      refreshToken: fresh.refreshToken ?? tokens.refreshToken,
      ...(fresh.idToken !== undefined ? { idToken: fresh.idToken } : {}),
      tokenType: "Bearer",
      scopes: fresh.scopes,
      expiresAt: fresh.expiresAt,
    };
    await this.options.tokenStore.save(next);
    return next;
  }

  private async invalidateSession(): Promise<void> {
    await ignoreFailure(() => this.options.tokenStore.clear());
    this.processedStates.clear();
    this.emit({ type: "signed-out" });
    await ignoreFailure(async () => this.options.onReauthenticationRequired?.());
  }

  /** After a 401 from a service: true when the caller may retry with a renewed token. */
  async handleUnauthorized(): Promise<boolean> {
    let tokens: TokenSet | null;
    try {
      tokens = await this.options.tokenStore.read();
    } catch {
      await ignoreFailure(() => this.options.tokenStore.clear());
      this.processedStates.clear();
      return false;
    }
    if (!tokens) {
      this.processedStates.clear();
      return false;
    }
    try {
      await this.refreshTokens();
      return true;
    } catch (e) {
      if (e instanceof TransientAuthError) throw e;
      this.processedStates.clear();
      return false;
    }
  }

  async getUser(): Promise<AuthUser | null> {
    try {
      return userFromIdToken((await this.options.tokenStore.read())?.idToken);
    } catch {
      return null;
    }
  }

  // ---- sign-out ----

  private async serverSignOut(endpoint: string, accessToken: string): Promise<LogoutResult> {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), SERVER_LOGOUT_TIMEOUT_MS);
    try {
      const response = await this.options.fetch(endpoint, {
        method: "POST",
        headers: { Authorization: `Bearer ${accessToken}`, Accept: "application/json" },
        credentials: "omit",
        cache: "no-store",
        signal: controller.signal,
      });
      await response.body?.cancel().catch(() => undefined);
      const confirmed = response.status >= 200 && response.status < 300;
      return { serverLogout: confirmed ? "confirmed" : "unconfirmed", serverLogoutHttpStatus: response.status };
    } catch {
      return { serverLogout: "unconfirmed" };
    } finally {
      clearTimeout(timer);
    }
  }

  /** Signs out locally in every case; only the server's part is reported, in the event's result. */
  async logout(): Promise<void> {
    let tokens: TokenSet | null = null;
    try {
      tokens = await this.options.tokenStore.read();
    } catch {
      tokens = null;
    }
    let result: LogoutResult = { serverLogout: "skipped" };
    let revocationToken = tokens ? (tokens.refreshToken ?? tokens.accessToken) : undefined;
    let idTokenHint = tokens?.idToken;

    const endpoint = this.config.logoutEndpoint;
    if (tokens && endpoint) {
      try {
        let logoutTokens = tokens;
        if (!(tokens.expiresAt > this.now()) && tokens.refreshToken) {
          try {
            const fresh = await this.protocol.refresh(tokens.refreshToken);
            logoutTokens = { ...fresh, refreshToken: fresh.refreshToken ?? tokens.refreshToken };
          } catch {
            logoutTokens = tokens;
          }
        }
        revocationToken = logoutTokens.refreshToken ?? logoutTokens.accessToken;
        idTokenHint = logoutTokens.idToken ?? idTokenHint;
        result = await this.serverSignOut(endpoint, logoutTokens.accessToken);
      } catch {
        result = { serverLogout: "unconfirmed" };
      }
    }

    if (revocationToken) {
      const token = revocationToken;
      await ignoreFailure(() => this.protocol.revoke(token));
    }
    await ignoreFailure(() => this.options.tokenStore.clear());
    await ignoreFailure(() => this.options.pendingStore.clear());
    this.session = null;
    this.processedStates.clear();

    const endSessionUrl = await this.protocol
      .endSessionUrl({ idTokenHint, postLogoutRedirectUri: this.config.postLogoutRedirectUri })
      .catch(() => undefined);
    if (endSessionUrl) result.endSessionUrl = endSessionUrl;
    this.emit({ type: "signed-out", logout: result });
  }
}

/** Builds the sign-in client; a configuration that fails its check throws `OidcConfigurationError`. */
export function createAuthClient(rawConfig: RawAuthConfig, options: AuthClientOptions): AuthClient {
  const config = normalizeAuthConfig(rawConfig);
  const protocol = new OidcProtocol(config, options.fetch, options.now ?? Date.now);
  return new AuthClient(config, options, protocol);
}

/** A browser sign-in that waits up to ten minutes; concurrent callers share one attempt. */
export function reauthenticateInteractively(client: AuthClient): () => Promise<boolean> {
  let attempt: Promise<boolean> | null = null;
  return () => {
    if (attempt) return attempt;
    attempt = new Promise<boolean>((resolve) => {
      let ended = false;
      let timer: ReturnType<typeof setTimeout> | undefined;
      let unsubscribe: () => void = () => undefined;
      const end = (value: boolean) => {
        if (ended) return;
        ended = true;
        unsubscribe();
        clearTimeout(timer);
        attempt = null;
        resolve(value);
      };
      unsubscribe = client.subscribe((event) => end(event.type === "completed"));
      timer = setTimeout(() => end(false), REAUTH_WAIT_MS);
      client.start().catch(() => end(false));
    });
    return attempt;
  };
}

/** The model gateway's token source: null when there is no usable sign-in. */
export function gatewayTokenFunction(client: AuthClient): (forceRefresh: boolean) => Promise<string | null> {
  return async (forceRefresh) => {
    try {
      if (forceRefresh && !(await client.handleUnauthorized())) return null;
      const token = await client.getAccessToken();
      return token || null;
    } catch (e) {
      if (isReauthenticationRequired(e)) return null;
      throw e;
    }
  };
}
