// Settings fixed when the front end is built. Each comes from a VITE_VANTREL_* variable at build time
// and falls back to this build's value; every text is trimmed before use. A build for another
// environment sets the variables (tests point them at loopback fakes).

export interface BuildSettings {
  issuer: string;
  clientId: string;
  scopes: string[];
  authorizationEntryUrl: string;
  consoleUrl: string;
  siteUrl: string;
  opener: string;
  /** The three characters the service puts in front of every secret key it issues. */
  secretKeyPrefix: string;
  /** What the name of every key in the model access document begins with. */
  keyNamePrefix: string;
  /** The latest-release page of cursor-byok, the companion program Cursor needs. */
  companionReleasesUrl: string;
}

export const REDIRECT_URI = "vantrel://auth/callback";
export const DEFAULT_CLIENT_ID = "vantrel-desktop";
export const APP_VERSION = "0.8.1";
export const CONSOLE_TIMEOUT_MS = 15000;
export const REAUTH_WAIT_MS = 600000;

const DEFAULTS = {
  issuer: "https://sso.vantrel.com/realms/vantrel",
  clientId: DEFAULT_CLIENT_ID,
  scopes: "openid profile email profile:read api_key:read api_key:write api_key:reveal",
  authorizationEntryUrl: "https://console.vantrel.com/sso/entry",
  consoleUrl: "https://console.vantrel.com",
  siteUrl: "",
  opener: "",
  secretKeyPrefix: "sk-",
  keyNamePrefix: "qz-",
  companionReleasesUrl: "https://github.com/cursor-byok/cursor-byok/releases/latest",
};

type Env = Record<string, string | boolean | undefined>;

function pick(env: Env, name: string, fallback: string): string {
  const value = env[name];
  return typeof value === "string" ? value.trim() : fallback;
}

function stripTrailingSlashes(text: string): string {
  return text.replace(/\/+$/, "");
}

/** Reads the settings from a Vite environment; a variable that is set, even to "", wins over the default. */
export function readBuildSettings(env: Env): BuildSettings {
  const clientId = pick(env, "VITE_VANTREL_CLIENT_ID", DEFAULTS.clientId);
  return {
    issuer: pick(env, "VITE_VANTREL_ISSUER", DEFAULTS.issuer),
    clientId: clientId || DEFAULT_CLIENT_ID,
    scopes: pick(env, "VITE_VANTREL_SCOPES", DEFAULTS.scopes).split(/\s+/).filter((s) => s !== ""),
    authorizationEntryUrl: pick(env, "VITE_VANTREL_AUTH_ENTRY_URL", DEFAULTS.authorizationEntryUrl),
    consoleUrl: stripTrailingSlashes(pick(env, "VITE_VANTREL_CONSOLE_URL", DEFAULTS.consoleUrl)),
    siteUrl: stripTrailingSlashes(pick(env, "VITE_VANTREL_SITE_URL", DEFAULTS.siteUrl)),
    opener: pick(env, "VITE_VANTREL_OPENER", DEFAULTS.opener),
    secretKeyPrefix: pick(env, "VITE_VANTREL_SECRET_KEY_PREFIX", DEFAULTS.secretKeyPrefix),
    keyNamePrefix: pick(env, "VITE_VANTREL_KEY_NAME_PREFIX", DEFAULTS.keyNamePrefix),
    companionReleasesUrl: pick(env, "VITE_VANTREL_CURSOR_BYOK_RELEASES_URL", DEFAULTS.companionReleasesUrl),
  };
}

export const buildSettings: BuildSettings = readBuildSettings(
  (import.meta as unknown as { env?: Env }).env ?? {},
);
