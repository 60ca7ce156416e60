// The front end's services, built once per page load from the build settings and handed to the
// screens. Inside the desktop host every service request leaves through the host and the sign-in
// keeps its records in the host's credential files; in a plain browser sign-in cannot complete.
//
//   const services = createAppServices();           // the application's own start
//   const services = createAppServices({ fetch });  // tests
import { ApiClient } from "./api-client";
import type { RawAuthConfig } from "./auth-config";
import { createAuthClient, gatewayTokenFunction, reauthenticateInteractively, type AuthClient } from "./auth-client";
import {
  DeepLinkCallbackReceiver,
  SystemBrowser,
  UnsupportedCallbackReceiver,
  WindowBrowser,
  type Browser,
  type CallbackReceiver,
} from "./browsers";
import { buildSettings, CONSOLE_TIMEOUT_MS, REDIRECT_URI, type BuildSettings } from "./config";
import {
  DesktopSecureFileStore,
  PendingStore,
  TokenStore,
  UnavailableSecureFileStore,
  type SecureFileStore,
} from "./credential-stores";
import { OidcConfigurationError } from "./errors";
import { isDesktopHost } from "./host";
import { createModelAccessClient, createModelAccessHolder, type ModelAccessHolder } from "./model-access";
import { createRouteLineStatusClient, type RouteLineStatusClient } from "./route-lines";
import { serviceFetch, type FetchLike } from "./service-fetch";
import { hostInvoke } from "./host";
import { createToolAccessClient, type ToolAccessDevice } from "../tools/command-client";

export const NO_ISSUER_TEXT = "未配置 OIDC issuer：请在构建时设置 VITE_VANTREL_ISSUER，或以 staging 模式构建。";

export interface AppServices {
  client: AuthClient | null;
  api: ApiClient | null;
  modelAccess: ModelAccessHolder | null;
  lineStatus: RouteLineStatusClient | null;
  /** The tool-access command client; present only inside the desktop host. */
  tessary: ToolAccessDevice | null;
  configError?: string;
  openSite?: (path: string) => Promise<void>;
  openExternal: (url: string) => Promise<void>;
}

export interface AppServiceOverrides {
  secureFileStore?: SecureFileStore;
  callbackReceiver?: CallbackReceiver;
  fetch?: FetchLike;
  now?: () => number;
  /** Build settings other than this build's (tests). */
  settings?: BuildSettings;
}

export function createAppServices(overrides: AppServiceOverrides = {}): AppServices {
  const settings = overrides.settings ?? buildSettings;
  const logoutEndpoint = settings.consoleUrl ? `${settings.consoleUrl}/api/v1/logout` : undefined;
  const raw: RawAuthConfig = {
    issuer: settings.issuer,
    clientId: settings.clientId,
    scopes: settings.scopes,
    redirectUri: REDIRECT_URI,
    ...(settings.authorizationEntryUrl ? { authorizationEntry: { url: settings.authorizationEntryUrl } } : {}),
    ...(logoutEndpoint ? { logoutEndpoint } : {}),
  };
  const inHost = isDesktopHost();
  const tessary: ToolAccessDevice | null = inHost ? createToolAccessClient((cmd, args) => hostInvoke(cmd, args)) : null;
  const browser: Browser = inHost ? new SystemBrowser(settings.opener || undefined) : new WindowBrowser();
  const callbackReceiver =
    overrides.callbackReceiver ?? (inHost ? new DeepLinkCallbackReceiver() : new UnsupportedCallbackReceiver());
  const fetch = overrides.fetch ?? serviceFetch;
  const siteBase = settings.siteUrl || settings.consoleUrl;
  const openExternal = (url: string) => browser.open(url);
  const openSite = siteBase ? (path: string) => browser.open(siteBase + path) : undefined;

  const unconfigured = (configError: string): AppServices => ({
    client: null,
    api: null,
    modelAccess: null,
    lineStatus: null,
    tessary,
    configError,
    openSite,
    openExternal,
  });
  if (!settings.issuer) return unconfigured(NO_ISSUER_TEXT);

  const fileStore = overrides.secureFileStore ?? (inHost ? new DesktopSecureFileStore() : new UnavailableSecureFileStore());
  let client: AuthClient;
  try {
    client = createAuthClient(raw, {
      tokenStore: new TokenStore(fileStore),
      pendingStore: new PendingStore(fileStore),
      browser,
      callbackReceiver,
      fetch,
      now: overrides.now,
    });
  } catch (e) {
    if (e instanceof OidcConfigurationError) return unconfigured(e.message);
    throw e;
  }

  const api = new ApiClient({
    baseUrl: settings.consoleUrl,
    tokenSource: client,
    fetch,
    timeoutMs: CONSOLE_TIMEOUT_MS,
    onReauthenticationRequired: reauthenticateInteractively(client),
  });
  const gatewayToken = gatewayTokenFunction(client);
  let modelAccess: ModelAccessHolder | null = null;
  let lineStatus: RouteLineStatusClient | null = null;
  if (settings.consoleUrl) {
    modelAccess = createModelAccessHolder(() =>
      createModelAccessClient({
        baseUrl: settings.consoleUrl,
        getAccessToken: ({ forceRefresh }) => gatewayToken(forceRefresh),
        fetch,
      }),
    );
    lineStatus = createRouteLineStatusClient({ baseUrl: settings.consoleUrl, fetch });
  }
  return { client, api, modelAccess, lineStatus, tessary, openSite, openExternal };
}
