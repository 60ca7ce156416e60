// The fixed catalogue of the seventeen tools the connection page can connect, with the rules a
// connection for each must follow (API family, base-URL form, how models are chosen and how many,
// context sizes) and the hint ids of its notices. Rows are compiled in and never change at run time.
//
//   const codex = profileOf("codex");
//   baseUrlFor("https://api.example.test/v1/", "codex");   // "https://api.example.test/v1"
//   iconFor("DeepSeek.Color", "/vendor-icons");           // {src: "/vendor-icons/deepseek-color.svg", mono: false}

export type ToolId =
  | "claude-code"
  | "claude-desktop"
  | "codex"
  | "gemini"
  | "grok-build"
  | "open-code"
  | "open-claw"
  | "hermes"
  | "deepseek"
  | "pi"
  | "oh-my-pi"
  | "minimax-code"
  | "kimi-code"
  | "copilot-cli"
  | "work-buddy"
  | "vs-code"
  | "cursor-byok";

export type Endpoint = "anthropic" | "openai-response" | "openai" | "gemini";
export type BeforeApplyHint = "companion_required";
export type AfterApplyHint =
  | "new_terminal"
  | "restart_app"
  | "restart_app_and_new_session"
  | "new_terminal_or_restart_codex"
  | "new_terminal_then_pick_model";
export type DisconnectHint = "auth_method_not_restored" | "returns_to_official";

export interface ToolProfile {
  readonly id: ToolId;
  readonly label: string;
  readonly writer: "vevodaz" | "own";
  readonly endpoint: Endpoint;
  readonly anyEndpoint: boolean;
  readonly modelNames: "claude_role" | "any";
  readonly fallbackEndpoints: readonly Endpoint[];
  readonly baseUrl: "root" | "v1";
  readonly modelChoice: "picked" | "slots" | "listed";
  readonly maxModels: number | null;
  readonly slots: readonly "main"[];
  readonly modelRequired: boolean;
  readonly available: boolean;
  readonly contextWindows: readonly number[];
  readonly contextWindowCustom: boolean;
  readonly beforeApply: readonly BeforeApplyHint[];
  readonly afterApply: readonly AfterApplyHint[];
  readonly onDisconnect: readonly DisconnectHint[];
  readonly installCheck: "command" | "app_data";
  readonly setsDefaultModel: boolean;
}

export const DEFAULT_CONTEXT_WINDOW = 1_000_000;
export const MIN_CUSTOM_CONTEXT = 32_000;
export const MAX_CUSTOM_CONTEXT = 2_000_000;
const STANDARD_SIZES = Object.freeze([200_000, 356_000, 500_000, 800_000, 1_000_000]);
const CLAUDE_SIZES = Object.freeze([200_000, 1_000_000]);
const NO_SIZES: readonly number[] = Object.freeze([]);

type Row = [
  id: ToolId,
  label: string,
  writer: "vevodaz" | "own",
  endpoint: Endpoint,
  modelChoice: ToolProfile["modelChoice"],
  maxModels: number | null,
  modelRequired: boolean,
  setsDefaultModel: boolean,
  sizes: "standard" | "claude" | "none",
  installCheck: ToolProfile["installCheck"],
  afterApply: AfterApplyHint[],
];

const ROWS: Row[] = [
  ["claude-code", "Claude Code", "vevodaz", "anthropic", "picked", 200, true, true, "claude", "command", ["new_terminal"]],
  ["claude-desktop", "Claude Desktop", "vevodaz", "anthropic", "picked", 200, false, false, "claude", "app_data", ["restart_app"]],
  ["codex", "Codex", "vevodaz", "openai-response", "picked", 128, true, true, "standard", "command", ["new_terminal_or_restart_codex"]],
  ["gemini", "Gemini CLI", "vevodaz", "gemini", "slots", null, false, true, "none", "command", ["new_terminal"]],
  ["grok-build", "Grok Build", "vevodaz", "openai-response", "slots", null, true, true, "standard", "command", ["new_terminal"]],
  ["open-code", "OpenCode", "vevodaz", "openai", "listed", null, true, true, "standard", "command", ["new_terminal"]],
  ["open-claw", "OpenClaw", "vevodaz", "openai", "listed", null, true, true, "standard", "command", ["new_terminal"]],
  ["hermes", "Hermes", "vevodaz", "openai", "listed", null, true, true, "standard", "command", ["new_terminal"]],
  ["deepseek", "DeepSeek Harness", "vevodaz", "openai", "listed", null, true, false, "standard", "command", ["new_terminal"]],
  ["pi", "Pi", "vevodaz", "openai", "listed", null, true, false, "standard", "command", ["new_terminal"]],
  ["oh-my-pi", "Oh My Pi", "vevodaz", "openai", "listed", null, true, false, "standard", "command", ["new_terminal"]],
  ["minimax-code", "MiniMax Code", "vevodaz", "openai", "listed", null, true, false, "standard", "command", ["new_terminal"]],
  ["kimi-code", "Kimi Code", "vevodaz", "openai", "listed", null, true, false, "standard", "command", ["new_terminal"]],
  ["copilot-cli", "GitHub Copilot CLI", "vevodaz", "openai", "listed", null, true, false, "standard", "command", ["new_terminal_then_pick_model"]],
  ["work-buddy", "WorkBuddy", "vevodaz", "openai", "listed", null, true, false, "standard", "app_data", []],
  ["vs-code", "VS Code", "own", "openai", "listed", null, true, false, "standard", "app_data", []],
  ["cursor-byok", "Cursor", "own", "openai", "listed", null, true, false, "none", "app_data", ["restart_app_and_new_session"]],
];

function profileFromRow(row: Row): ToolProfile {
  const [id, label, writer, endpoint, modelChoice, maxModels, modelRequired, setsDefaultModel, sizes, installCheck, afterApply] = row;
  const anyEndpoint = id === "claude-code" || id === "claude-desktop";
  const onDisconnect: DisconnectHint[] =
    id === "claude-desktop" ? ["returns_to_official"] : id === "gemini" ? ["auth_method_not_restored"] : [];
  return Object.freeze({
    id,
    label,
    writer,
    endpoint,
    anyEndpoint,
    modelNames: id === "claude-desktop" ? "claude_role" : "any",
    fallbackEndpoints: Object.freeze(id === "codex" ? (["openai"] as Endpoint[]) : []),
    baseUrl: endpoint === "anthropic" || endpoint === "gemini" ? "root" : "v1",
    modelChoice,
    maxModels,
    slots: Object.freeze(["main"] as const),
    modelRequired,
    available: true,
    contextWindows: sizes === "standard" ? STANDARD_SIZES : sizes === "claude" ? CLAUDE_SIZES : NO_SIZES,
    contextWindowCustom: sizes === "standard",
    beforeApply: Object.freeze(id === "cursor-byok" ? (["companion_required"] as BeforeApplyHint[]) : []),
    afterApply: Object.freeze(afterApply),
    onDisconnect: Object.freeze(onDisconnect),
    installCheck,
    setsDefaultModel,
  });
}

export const toolProfiles: readonly ToolProfile[] = Object.freeze(ROWS.map(profileFromRow));
export const availableProfiles: readonly ToolProfile[] = Object.freeze(toolProfiles.filter((p) => p.available));
export const toolIds: readonly ToolId[] = Object.freeze(toolProfiles.map((p) => p.id));
const byId = new Map<string, ToolProfile>(toolProfiles.map((p) => [p.id, p]));

export function isToolId(value: unknown): value is ToolId {
  return typeof value === "string" && byId.has(value);
}

/** The catalogue row of `id`; throws "unknown agent tool: <id>" for anything outside the table. */
export function profileOf(id: string): ToolProfile {
  const profile = byId.get(id);
  if (!profile) throw new Error(`unknown agent tool: ${id}`);
  return profile;
}

/** Whether a model speaking `endpoints` can be used by the tool; unknown endpoint lists only by the any-endpoint tools. */
export function acceptsEndpoints(id: string, endpoints: readonly string[] | null | undefined): boolean {
  const profile = profileOf(id);
  if (profile.anyEndpoint) return true;
  const list = endpoints ?? [];
  return list.includes(profile.endpoint) || profile.fallbackEndpoints.some((e) => list.includes(e));
}

const CLAUDE_ROLES = ["opus", "sonnet", "haiku", "fable"];

/** Claude Desktop takes only Claude role names ("claude-opus-…"); every other tool takes any name. */
export function acceptsModelName(id: string, name: string): boolean {
  if (profileOf(id).modelNames === "any") return true;
  const text = name.trim().toLowerCase();
  if (text.includes("[1m]")) return false;
  let rest: string;
  if (text.startsWith("anthropic/claude-")) rest = text.slice("anthropic/claude-".length);
  else if (text.startsWith("claude-")) rest = text.slice("claude-".length);
  else return false;
  return CLAUDE_ROLES.some((role) => rest.startsWith(`${role}-`) && rest.length > role.length + 1);
}

/** True when some name can reach the tool only through the local route of this application. */
export function needsLocalRoute(id: string, names: readonly string[]): boolean {
  return names.some((name) => !acceptsModelName(id, name));
}

export function isCustomContextSize(size: number): boolean {
  return Number.isInteger(size) && size >= MIN_CUSTOM_CONTEXT && size <= MAX_CUSTOM_CONTEXT;
}

export function offersContextWindow(id: string, size: number): boolean {
  const profile = profileOf(id);
  if (profile.contextWindows.includes(size)) return true;
  return profile.contextWindowCustom && isCustomContextSize(size);
}

/** The service URL in the tool's form: without trailing "/" and one trailing "/v1", then "/v1" again for "v1" tools. */
export function baseUrlFor(url: string, id: string): string {
  let root = url.replace(/\/+$/, "");
  if (root.endsWith("/v1")) root = root.slice(0, -3);
  return profileOf(id).baseUrl === "v1" ? `${root}/v1` : root;
}

// ---- icons ----

export interface ToolIcon {
  readonly src: string;
  readonly mono: boolean;
}

export const VENDOR_ICON_FOLDER = "/vendor-icons";

export const TOOL_ICON_NAMES: Readonly<Partial<Record<ToolId, string>>> = Object.freeze({
  "claude-code": "ClaudeCode.Color",
  "claude-desktop": "Claude.Color",
  codex: "Codex.Color",
  gemini: "GeminiCLI.Color",
  "grok-build": "Grok",
  "open-code": "OpenCode",
  "open-claw": "OpenClaw.Color",
  hermes: "HermesAgent",
  deepseek: "DeepSeek.Color",
  "minimax-code": "Minimax.Color",
  "kimi-code": "Kimi",
  "copilot-cli": "GithubCopilot",
  "work-buddy": "WorkBuddy.Color",
  "vs-code": "VSCode.Color",
  "cursor-byok": "Cursor",
});

const ICON_NAME = /^[A-Za-z0-9]+(?:\.[A-Za-z]+)*$/;

function kebab(part: string): string {
  return part
    .replace(/([a-z0-9])([A-Z])/g, "$1-$2")
    .replace(/([A-Z]+)([A-Z][a-z])/g, "$1-$2")
    .toLowerCase();
}

/** The file of an icon name under `folder`, or null when the name breaks the icon-name form. */
export function iconFor(name: string, folder: string): ToolIcon | null {
  const text = name.trim();
  if (!ICON_NAME.test(text)) return null;
  const [first, ...parts] = text.split(".");
  const file = [first.toLowerCase(), ...parts.map(kebab)].join("-");
  return Object.freeze({
    src: `${folder.replace(/\/+$/, "")}/${file}.svg`,
    mono: !parts.some((p) => p.includes("Color")),
  });
}

/** Only same-origin paths and http(s) addresses are ever put into an image. */
export function usableIconAddress(src: string): boolean {
  return src.startsWith("http://") || src.startsWith("https://") || src.startsWith("/");
}

export function toolIconMap(folder: string = VENDOR_ICON_FOLDER): Readonly<Record<string, ToolIcon>> {
  const map: Record<string, ToolIcon> = {};
  for (const [id, name] of Object.entries(TOOL_ICON_NAMES)) {
    const icon = iconFor(name, folder);
    if (icon) map[id] = icon;
  }
  return Object.freeze(map);
}

/** The icon map every screen shares, built once when the front end loads. */
export const TOOL_ICONS = toolIconMap();

// ---- initials of the page's tool tiles ----

function baseParts(label: string): string[] {
  const words = label.split(/\s+/).filter((w) => w !== "");
  if (words.length >= 2) return words;
  const runs = label.match(/[A-Z][a-z0-9]*/g) ?? [];
  return runs.length > 0 ? runs : [label];
}

/** Initials for every label, unique within the list: "Gemini CLI" and "GitHub Copilot CLI" become GCl and GCli. */
export function tileInitials(labels: readonly string[]): string[] {
  const info = labels.map((label) => {
    const parts = baseParts(label);
    const base =
      parts.length >= 2
        ? (parts[0][0] + parts[1][0]).toUpperCase()
        : (label.match(/[\p{L}\p{N}]/gu) ?? []).slice(0, 2).join("").toUpperCase();
    const last = parts[parts.length - 1];
    const tail = (last.slice(1) + (label.match(/[\p{L}\p{N}]/gu) ?? []).join("")).toLowerCase();
    return { base, tail };
  });
  const counts = new Map<string, number>();
  for (const { base } of info) counts.set(base, (counts.get(base) ?? 0) + 1);
  const taken = new Map<string, Set<string>>();
  return info.map(({ base, tail }) => {
    if (counts.get(base) === 1) return base;
    let used = taken.get(base);
    if (!used) taken.set(base, (used = new Set()));
    for (let n = 1; n <= tail.length; n++) {
      const prefix = tail.slice(0, n);
      if (!used.has(prefix)) {
        used.add(prefix);
        return base + prefix;
      }
    }
    for (let n = 2; ; n++) {
      if (!used.has(String(n))) {
        used.add(String(n));
        return base + n;
      }
    }
  });
}

export const TOOL_INITIALS: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(tileInitials(toolProfiles.map((p) => p.label)).map((initials, i) => [toolProfiles[i].id, initials])),
);

/** The login frame's badge initials: first letters of the first two words ("GitHub Copilot CLI" gives "GC"). */
export function badgeInitials(label: string): string {
  return label
    .split(/\s+/)
    .filter((w) => w !== "")
    .map((w) => w[0])
    .join("")
    .slice(0, 2)
    .toUpperCase();
}
