// The root view: the login frame whenever the user is not signed in, the signed-in frame otherwise.
// Which screen shows follows from the sign-in state alone; there are no routes.
import { useCallback, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import type { ApiClient } from "../services/api-client";
import type { AuthClient } from "../services/auth-client";
import { attachSignOutWarning, authStateStoreFor, type AuthStatus } from "../services/auth-state";
import type { ModelAccessClient, ModelAccessHolder } from "../services/model-access";
import type { AuthUser } from "../services/oidc";
import { GatewayStatusBar } from "./GatewayStatusBar";
import { LoginScreen } from "./LoginScreen";

export const NOT_CONFIGURED_TEXT = "登录服务未配置。";

export interface AppRootProps {
  client: AuthClient | null;
  api: ApiClient | null;
  modelAccess: ModelAccessHolder | null;
  startupError?: string;
  onOpenSite?: (path: string) => void;
  version: string;
  renderTessary?: (client: ModelAccessClient) => ReactNode;
}

export interface FrameProps {
  status: AuthStatus;
  user: AuthUser | null;
  error: string | null;
  startupError?: string;
  busy: boolean;
  onLogin: () => void;
  onCancel: () => void;
  onLogout: () => void;
  version: string;
  modelAccessClient: ModelAccessClient | null;
  renderTessary?: (client: ModelAccessClient) => ReactNode;
}

function Logo() {
  return (
    <span className="logo">
      vantrel
      <span className="logo-block" aria-hidden="true" />
    </span>
  );
}

export function LoginFrame(props: FrameProps) {
  return (
    <div className="frame" data-screen="login">
      <header className="frame-header">
        <Logo />
        {props.version && <span className="frame-version">版本 {props.version}</span>}
      </header>
      <div className="login-grid">
        <main className="login-main">
          <LoginScreen
            status={props.status}
            error={props.error}
            startupError={props.startupError}
            busy={props.busy}
            onLogin={props.onLogin}
            onCancel={props.onCancel}
          />
        </main>
      </div>
    </div>
  );
}

/** The shown name: preferred user name, else e-mail, else none. */
export function shownName(user: AuthUser | null): string | undefined {
  return user?.preferredUsername ?? user?.email ?? undefined;
}

export function SignedInFrame(props: FrameProps) {
  const name = shownName(props.user);
  let slot: ReactNode;
  if (!props.modelAccessClient) slot = <p className="slot-text">正在准备你的模型服务…</p>;
  else if (!props.renderTessary) slot = <p className="slot-text">接入工具需要在 vantrel 桌面客户端里使用。</p>;
  else slot = props.renderTessary(props.modelAccessClient);
  return (
    <div className="frame" data-screen="signed-in">
      <header className="frame-header">
        <Logo />
        <div className="frame-header-right">
          <span className="frame-version" data-testid="account-name">
            {name ?? "已登录"}
          </span>
          <button type="button" className="btn btn-ghost btn-sm" onClick={props.onLogout} disabled={props.busy}>
            <span className="btn-label">退出登录</span>
          </button>
        </div>
      </header>
      {props.modelAccessClient && <GatewayStatusBar client={props.modelAccessClient} />}
      <div className="frame-slot">{slot}</div>
    </div>
  );
}

const noop = () => undefined;

function useHolderClient(holder: ModelAccessHolder | null): ModelAccessClient | null {
  const subscribe = useCallback((listener: () => void) => (holder ? holder.subscribe(listener) : noop), [holder]);
  return useSyncExternalStore(subscribe, () => holder?.get() ?? null);
}

function ConfiguredRoot(props: AppRootProps & { client: AuthClient }) {
  const { client, modelAccess } = props;
  const store = authStateStoreFor(client);
  const state = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const modelAccessClient = useHolderClient(modelAccess);
  const [busy, setBusy] = useState(false);

  useEffect(() => attachSignOutWarning(client), [client]);
  useEffect(() => {
    if (!modelAccess) return;
    if (state.status === "authenticated") modelAccess.open();
    else modelAccess.close();
  }, [state.status, modelAccess]);

  const run = (action: () => Promise<void>) => () => {
    setBusy(true);
    void action().finally(() => setBusy(false));
  };

  const frame: FrameProps = {
    status: state.status,
    user: state.user,
    error: state.error?.message ?? null,
    startupError: props.startupError,
    busy,
    onLogin: run(() => store.login()),
    onCancel: run(() => store.cancel()),
    onLogout: run(() => store.logout()),
    version: props.version,
    modelAccessClient,
    renderTessary: props.renderTessary,
  };
  return state.status === "authenticated" ? <SignedInFrame {...frame} /> : <LoginFrame {...frame} />;
}

export function AppRoot(props: AppRootProps) {
  if (!props.client) {
    const text = props.startupError ?? NOT_CONFIGURED_TEXT;
    return (
      <LoginFrame
        status="error"
        user={null}
        error={text}
        startupError={text}
        busy={false}
        onLogin={noop}
        onCancel={noop}
        onLogout={noop}
        version={props.version}
        modelAccessClient={null}
      />
    );
  }
  return <ConfiguredRoot {...props} client={props.client} />;
}
