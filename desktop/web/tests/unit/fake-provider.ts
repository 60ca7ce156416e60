// An in-process sign-in provider for unit tests: a fetch function that answers discovery, token and
// revocation requests, records every request, and lets a test script the next token answers.
import type { FetchLike } from "../../services/service-fetch";

export const ISSUER = "https://sso.example.test/realms/vantrel";
export const CLIENT_ID = "vantrel-desktop";

export function b64url(text: string): string {
  return Buffer.from(text, "utf8").toString("base64url");
}

/** An unsigned-looking compact JWS; the client never checks the signature of a token-endpoint ID token. */
export function idToken(claims: Record<string, unknown>, header: Record<string, unknown> = { alg: "RS256", typ: "JWT" }): string {
  return `${b64url(JSON.stringify(header))}.${b64url(JSON.stringify(claims))}.c2ln`;
}

export function claimsFor(nonce: string | undefined, nowMs: number, extra: Record<string, unknown> = {}) {
  const now = Math.floor(nowMs / 1000);
  return { iss: ISSUER, aud: CLIENT_ID, sub: "user-1", iat: now, exp: now + 300, ...(nonce ? { nonce } : {}), ...extra };
}

export interface RecordedRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  form: URLSearchParams;
}

export type Answer = { status: number; body?: unknown; headers?: Record<string, string> };

function json(answer: Answer): Response {
  const body = answer.body === undefined ? null : typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
  return new Response(body, {
    status: answer.status,
    headers: { "content-type": "application/json", ...(answer.headers ?? {}) },
  });
}

export class FakeProvider {
  discovery: Record<string, unknown> = {
    issuer: ISSUER,
    authorization_endpoint: `${ISSUER}/protocol/openid-connect/auth`,
    token_endpoint: `${ISSUER}/protocol/openid-connect/token`,
    revocation_endpoint: `${ISSUER}/protocol/openid-connect/revoke`,
    end_session_endpoint: `${ISSUER}/protocol/openid-connect/logout`,
  };
  discoveryAnswer: Answer | null = null;
  readonly requests: RecordedRequest[] = [];
  readonly tokenAnswers: (Answer | ((form: URLSearchParams) => Answer) | Error)[] = [];
  /** Extra routes, by URL prefix, for non-provider requests in the same test (console, gateway). */
  readonly routes = new Map<string, (req: RecordedRequest) => Answer>();

  readonly fetch: FetchLike = async (input, init) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((v, k) => (headers[k] = v));
    const body = init?.body;
    const form = new URLSearchParams(typeof body === "string" || body instanceof URLSearchParams ? body : "");
    const req: RecordedRequest = { url, method: init?.method ?? "GET", headers, form };
    this.requests.push(req);
    if (init?.signal?.aborted) throw new DOMException("aborted", "AbortError");
    if (url === `${ISSUER}/.well-known/openid-configuration`) {
      return json(this.discoveryAnswer ?? { status: 200, body: this.discovery });
    }
    if (url === this.discovery.token_endpoint) {
      const next = this.tokenAnswers.shift();
      if (!next) throw new TypeError("no scripted token answer");
      if (next instanceof Error) throw next;
      return json(typeof next === "function" ? next(form) : next);
    }
    if (url === this.discovery.revocation_endpoint) return new Response(null, { status: 200 });
    for (const [prefix, route] of this.routes) if (url.startsWith(prefix)) return json(route(req));
    throw new TypeError(`unexpected request ${url}`);
  };

  requestsTo(suffix: string): RecordedRequest[] {
    return this.requests.filter((r) => r.url.endsWith(suffix));
  }
}

/** A token answer with an ID token for `nonce`. */
export function tokenAnswer(nowMs: number, nonce: string | undefined, extra: Record<string, unknown> = {}): Answer {
  return {
    status: 200,
    body: {
      access_token: "at-1",
      refresh_token: "rt-1",
      token_type: "Bearer",
      expires_in: 300,
      scope: "openid profile",
      id_token: idToken(claimsFor(nonce, nowMs, { preferred_username: "lin" })),
      ...extra,
    },
  };
}
