// Page-test rig: builds the front end with test settings, serves it from 127.0.0.1, plays the sign-in
// provider and the console/gateway with loopback servers, and runs Debian's Chromium with the fake
// host bridge injected before any page script.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, resolve } from "node:path";
import { build as viteBuild } from "vite";
import { build as esbuild } from "esbuild";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { FakeHostBackend } from "../fake-host-backend";

export const SSO = "https://sso.vantrel.test";
export const ISSUER = `${SSO}/realms/vantrel`;
export const CONSOLE = "https://console.vantrel.test";
const ROOT = resolve(__dirname, "../..");

function listen(handler: (req: IncomingMessage, res: ServerResponse) => void): Promise<{ server: Server; origin: string }> {
  return new Promise((done) => {
    const server = createServer(handler);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address() as { port: number };
      done({ server, origin: `http://127.0.0.1:${address.port}` });
    });
  });
}

async function readBody(req: IncomingMessage): Promise<string> {
  const chunks: Buffer[] = [];
  for await (const chunk of req) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks).toString("utf8");
}

function b64url(value: unknown): string {
  return Buffer.from(JSON.stringify(value)).toString("base64url");
}

export interface Reply {
  status: number;
  body?: unknown;
  headers?: Record<string, string>;
}

/** The sign-in provider: codes are bound to the nonce of the authorization request they answer. */
export class FakeProvider {
  readonly codes = new Map<string, string>();
  readonly grants: URLSearchParams[] = [];
  readonly revoked: string[] = [];
  refreshReplies: Reply[] = [];
  private serial = 0;

  tokenBody(nonce?: string) {
    this.serial++;
    const now = Math.floor(Date.now() / 1000);
    const claims = { iss: ISSUER, aud: "vantrel-desktop", sub: "user-1", iat: now, exp: now + 600, preferred_username: "lin", ...(nonce ? { nonce } : {}) };
    return {
      access_token: `at-${this.serial}`,
      refresh_token: `rt-${this.serial}`,
      token_type: "Bearer",
      expires_in: 300,
      ...(nonce ? { id_token: `${b64url({ alg: "RS256", typ: "JWT" })}.${b64url(claims)}.c2ln` } : {}),
    };
  }

  async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = new URL(req.url!, "http://x").pathname;
    const send = (reply: Reply) => {
      res.writeHead(reply.status, { "content-type": "application/json", ...(reply.headers ?? {}) });
      res.end(reply.body === undefined ? "" : JSON.stringify(reply.body));
    };
    if (path === "/realms/vantrel/.well-known/openid-configuration") {
      return send({
        status: 200,
        body: {
          issuer: ISSUER,
          authorization_endpoint: `${ISSUER}/protocol/openid-connect/auth`,
          token_endpoint: `${ISSUER}/protocol/openid-connect/token`,
          revocation_endpoint: `${ISSUER}/protocol/openid-connect/revoke`,
          end_session_endpoint: `${ISSUER}/protocol/openid-connect/logout`,
        },
      });
    }
    const form = new URLSearchParams(await readBody(req));
    if (path.endsWith("/token")) {
      this.grants.push(form);
      if (form.get("grant_type") === "authorization_code") {
        const nonce = this.codes.get(form.get("code") ?? "");
        if (nonce === undefined) return send({ status: 400, body: { error: "invalid_grant" } });
        this.codes.delete(form.get("code")!);
        return send({ status: 200, body: this.tokenBody(nonce) });
      }
      const scripted = this.refreshReplies.shift();
      return send(scripted ?? { status: 200, body: this.tokenBody() });
    }
    if (path.endsWith("/revoke")) {
      this.revoked.push(form.get("token") ?? "");
      return send({ status: 200 });
    }
    send({ status: 404 });
  }
}

/** The console: sign-out, balance and the model gateway with a queue of scripted answers. */
export class FakeConsole {
  readonly logouts: string[] = [];
  readonly accessRequests: { auth: string; ifNoneMatch: string | undefined }[] = [];
  accessReplies: Reply[] = [];
  /** The access document answered when no reply is scripted. */
  document: unknown = FakeConsole.readyDocument();

  static readyDocument() {
    return {
      version: 1,
      state: "ready",
      generated_at: "2025-01-01T00:00:00Z",
      api_base_url: "https://api.vantrel.test",
      keys: [{ id: 1, name: "qz-main", group: "chat", key: "sk-abcdefghijklmnop", status: "enabled" }],
      groups: [{ name: "chat", description: "对话", ratio: 1 }],
      models: [{ name: "m1", quota_type: 0, model_ratio: 1, model_price: 0, completion_ratio: 2, groups: ["chat"], endpoints: ["openai"] }],
      vendors: [],
    };
  }

  async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = new URL(req.url!, "http://x").pathname;
    await readBody(req);
    const send = (reply: Reply) => {
      res.writeHead(reply.status, { "content-type": "application/json", ...(reply.headers ?? {}) });
      res.end(reply.body === undefined ? "" : JSON.stringify(reply.body));
    };
    if (path === "/api/v1/logout") {
      this.logouts.push(String(req.headers.authorization));
      return send({ status: 204 });
    }
    if (path === "/model-gateway/v1/access") {
      this.accessRequests.push({ auth: String(req.headers.authorization), ifNoneMatch: req.headers["if-none-match"] as string | undefined });
      return send(this.accessReplies.shift() ?? { status: 200, body: this.document, headers: { etag: '"v1"' } });
    }
    if (path === "/model-gateway/v1/balance") {
      return send({ status: 200, body: { currency: "USD", balance: 12.5, used: 1, generated_at: "2025-01-01T00:00:00Z" } });
    }
    if (path === "/model-gateway/v1/public/lines") {
      return send({ status: 200, body: { version: 1, generated_at: "2025-01-01T00:00:00Z", lines: [] } });
    }
    send({ status: 404 });
  }
}

const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

export class Rig {
  browser!: Browser;
  appOrigin = "";
  provider = new FakeProvider();
  console = new FakeConsole();
  backend!: FakeHostBackend;
  private servers: Server[] = [];
  private outDir = "";
  private hostScript = "";

  async start(): Promise<void> {
    this.outDir = mkdtempSync(join(tmpdir(), "vantrel-web-"));
    Object.assign(process.env, {
      VITE_VANTREL_ISSUER: ISSUER,
      VITE_VANTREL_CONSOLE_URL: CONSOLE,
      VITE_VANTREL_AUTH_ENTRY_URL: `${CONSOLE}/sso/entry`,
    });
    await viteBuild({ root: ROOT, logLevel: "error", build: { outDir: this.outDir, emptyOutDir: true } });
    const bundled = await esbuild({
      entryPoints: [join(ROOT, "tests/fake-host.ts")],
      bundle: true,
      write: false,
      format: "iife",
      globalName: "__fakeHost",
    });
    this.hostScript =
      bundled.outputFiles[0].text +
      "\n__fakeHost.installFakeHost(window, (cmd, args) => window.__vantrelHostCall(cmd, args));";

    const app = await listen((req, res) => {
      const path = new URL(req.url!, "http://x").pathname;
      let file = join(this.outDir, path === "/" ? "index.html" : path);
      if (!file.startsWith(this.outDir) || !existsSync(file)) file = join(this.outDir, "index.html");
      res.writeHead(200, {
        "content-type": TYPES[extname(file)] ?? "application/octet-stream",
        "content-security-policy":
          "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' https:",
      });
      res.end(readFileSync(file));
    });
    const sso = await listen((req, res) => void this.provider.handle(req, res));
    const con = await listen((req, res) => void this.console.handle(req, res));
    this.servers.push(app.server, sso.server, con.server);
    this.appOrigin = app.origin;
    this.backend = new FakeHostBackend({
      hosts: { [SSO]: sso.origin, [CONSOLE]: con.origin },
      allow: [`${SSO}/*`, `${CONSOLE}/api/v1/*`, `${CONSOLE}/model-gateway/*`],
    });
    // Playwright gives every launch a fresh temporary profile (its own --user-data-dir).
    this.browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
  }

  /** A fresh page with the fake host. The welcome of the guided tour counts as answered unless `tourSeen` is false. */
  async page(
    options: { colorScheme?: "light" | "dark"; backend?: FakeHostBackend; tourSeen?: boolean; viewport?: { width: number; height: number } } = {},
  ): Promise<{ page: Page; context: BrowserContext }> {
    const backend = options.backend ?? this.backend;
    const context = await this.browser.newContext({ colorScheme: options.colorScheme ?? "dark", viewport: options.viewport ?? { width: 1100, height: 760 } });
    await context.exposeBinding("__vantrelHostCall", (_source, cmd: string, args: Record<string, unknown>) => backend.call(cmd, args));
    await context.addInitScript({ content: this.hostScript });
    if (options.tourSeen !== false) await context.addInitScript({ content: 'localStorage.setItem("vantrel.tour.seen", "1");' });
    const page = await context.newPage();
    page.on("pageerror", (e) => console.error("page error:", e.message));
    return { page, context };
  }

  /** Delivers a deep link the way the shell does: as the payload of "deep-link://new-url". */
  async deepLink(page: Page, url: string): Promise<void> {
    await page.evaluate((u) => (window as unknown as { __vantrelHostEmit: (e: string, p: unknown) => void }).__vantrelHostEmit("deep-link://new-url", [u]), url);
  }

  async stop(): Promise<void> {
    await this.browser?.close();
    for (const server of this.servers) server.close();
    if (this.outDir) rmSync(this.outDir, { recursive: true, force: true });
  }
}
