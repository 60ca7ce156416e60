// The native side of the fake host, run in the test process: credential files kept in memory (with
// the shell's name rule and error codes), the opener and deep-link plugins, and the HTTP plugin,
// which sends requests from the test process like the shell's HTTP client and enforces its allow list.
// `hosts` maps a service origin to the loopback fake that plays it. The three tool-access commands
// keep each tool's status in memory like the native layer: an import connects the plan's tool with its
// note, a disconnect returns it to not connected; `failNext` scripts the next answer of a command.
import type { HostAnswer } from "./fake-host";

const NAME_RULE = /^[a-z][a-z0-9-]{0,31}$/;

/** The native side's tool order, which differs from the page's catalogue order at the end. */
export const TOOL_WIRE_NAMES = [
  "claude-code", "claude-desktop", "codex", "gemini", "grok-build", "open-code", "open-claw", "hermes", "deepseek",
  "pi", "oh-my-pi", "minimax-code", "kimi-code", "copilot-cli", "work-buddy", "cursor-byok", "vs-code",
];

export interface ToolRecord {
  tool: string;
  installed: boolean;
  state: "connected" | "not_connected" | "unavailable";
  inUse: boolean;
  note: string | null;
  error: unknown;
}

export interface FakeBackendOptions {
  /** Service origin (e.g. "https://sso.vantrel.test") to loopback origin ("http://127.0.0.1:PORT"). */
  hosts: Record<string, string>;
  /** URL patterns the HTTP plugin may reach; "*" matches any rest of the URL. */
  allow: string[];
}

interface PendingRequest {
  url: string;
  method: string;
  headers: [string, string][];
  data: number[] | null;
  controller: AbortController;
}

export class FakeHostBackend {
  readonly credentials = new Map<string, string>();
  readonly opened: string[] = [];
  readonly httpLog: { method: string; url: string; headers: Record<string, string> }[] = [];
  currentDeepLinks: string[] | null = null;
  storeAvailable = true;
  failNext = new Map<string, unknown>();
  /** Every command the page sent, in order. */
  readonly commands: { cmd: string; args: Record<string, unknown> }[] = [];
  /** The tools' statuses as the native layer reports them, in its own order. */
  tools: ToolRecord[] = TOOL_WIRE_NAMES.map((tool) => ({ tool, installed: true, state: "not_connected", inUse: false, note: null, error: null }));
  private nextId = 1;
  private readonly requests = new Map<number, PendingRequest>();
  private readonly bodies = new Map<number, ReadableStreamDefaultReader<Uint8Array>>();
  private openWaiters: ((url: string) => void)[] = [];

  constructor(private readonly options: FakeBackendOptions) {}

  /** Resolves with the next URL the page asks the opener to open. */
  nextOpened(): Promise<string> {
    return new Promise((resolve) => this.openWaiters.push(resolve));
  }

  async call(cmd: string, args: Record<string, unknown>): Promise<HostAnswer> {
    this.commands.push({ cmd, args });
    const injected = this.failNext.get(cmd);
    if (injected !== undefined) {
      this.failNext.delete(cmd);
      return { ok: false, error: injected };
    }
    try {
      return { ok: true, value: await this.run(cmd, args) };
    } catch (e) {
      return { ok: false, error: e instanceof Error ? e.message : e };
    }
  }

  private credentialName(args: Record<string, unknown>): string {
    const name = args.name;
    if (typeof name !== "string" || !NAME_RULE.test(name)) throw "CREDENTIAL_NAME_INVALID";
    return name;
  }

  private allowed(url: string): boolean {
    return this.options.allow.some((pattern) =>
      pattern.endsWith("*") ? url.startsWith(pattern.slice(0, -1)) : url === pattern,
    );
  }

  private async run(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    switch (cmd) {
      case "credential_store_available":
        return this.storeAvailable;
      case "credential_read": {
        const value = this.credentials.get(this.credentialName(args));
        const text = value?.replace(/[\r\n]+$/, "");
        return text ? text : null;
      }
      case "credential_write": {
        if (args.secret === "") throw "CREDENTIAL_EMPTY_SECRET";
        if (!this.storeAvailable) throw "CREDENTIAL_DIR_UNAVAILABLE";
        this.credentials.set(this.credentialName(args), String(args.secret));
        return null;
      }
      case "credential_delete":
        this.credentials.delete(this.credentialName(args));
        return null;
      case "plugin:opener|open_url": {
        const url = String(args.url);
        this.opened.push(url);
        const waiters = this.openWaiters;
        this.openWaiters = [];
        waiters.forEach((w) => w(url));
        return null;
      }
      case "plugin:deep-link|get_current":
        return this.currentDeepLinks;
      case "plugin:http|fetch": {
        const config = args.clientConfig as { method: string; url: string; headers: [string, string][]; data: number[] | null };
        if (!this.allowed(config.url)) throw `url not allowed on the configured scope: ${config.url}`;
        const id = this.nextId++;
        this.requests.set(id, { ...config, controller: new AbortController() });
        return id;
      }
      case "plugin:http|fetch_send": {
        const request = this.requests.get(Number(args.rid));
        if (!request) throw "invalid request id";
        this.requests.delete(Number(args.rid));
        const target = new URL(request.url);
        const loopback = this.options.hosts[target.origin];
        if (!loopback) throw "error sending request: dns error";
        this.httpLog.push({ method: request.method, url: request.url, headers: Object.fromEntries(request.headers.map(([k, v]) => [k.toLowerCase(), v])) });
        const response = await fetch(loopback + target.pathname + target.search, {
          method: request.method,
          headers: request.headers,
          body: request.data ? Buffer.from(request.data) : undefined,
          redirect: "manual",
          signal: request.controller.signal,
        });
        const rid = this.nextId++;
        if (response.body) this.bodies.set(rid, response.body.getReader());
        return {
          status: response.status,
          statusText: response.statusText,
          url: request.url,
          headers: [...response.headers.entries()],
          rid,
        };
      }
      case "plugin:http|fetch_read_body": {
        const reader = this.bodies.get(Number(args.rid));
        if (!reader) return [1];
        const { done, value } = await reader.read();
        if (done) {
          this.bodies.delete(Number(args.rid));
          return [1];
        }
        return [...value, 0];
      }
      case "plugin:http|fetch_cancel":
        this.requests.get(Number(args.rid))?.controller.abort();
        return null;
      case "plugin:http|fetch_cancel_body":
        await this.bodies.get(Number(args.rid))?.cancel();
        this.bodies.delete(Number(args.rid));
        return null;
      case "tessary_tool_statuses":
        return this.tools.map((t) => ({ ...t }));
      case "tessary_apply_import": {
        if (!("plan" in args)) throw "invalid args `plan` for command `tessary_apply_import`: command tessary_apply_import missing required key plan";
        const plan = args.plan as Record<string, unknown>;
        const record = this.tools.find((t) => t.tool === plan?.tool);
        if (!record || plan.name !== "vantrel") throw { code: "invalid_plan", message: "the import plan has no usable `tool`" };
        Object.assign(record, { state: "connected", inUse: true, note: plan.note ?? null, error: null });
        return null;
      }
      case "tessary_disconnect": {
        const record = this.tools.find((t) => t.tool === args.tool);
        if (!record) throw { code: "invalid_plan", message: "the import plan has no usable `tool`" };
        Object.assign(record, { state: "not_connected", inUse: false, note: null });
        return null;
      }
      default:
        throw `Command ${cmd} not found`;
    }
  }
}
