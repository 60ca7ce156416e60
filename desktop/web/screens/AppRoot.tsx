// The root view: the login frame whenever the user is not signed in, the signed-in frame otherwise.
// Which screen shows follows from the sign-in state alone; there are no routes.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { fetchBalance, formatUsd, type ApiClient } from "../services/api-client";
import type { AuthClient } from "../services/auth-client";
import { attachSignOutWarning, authStateStoreFor, type AuthStatus } from "../services/auth-state";
import type { ModelAccessClient, ModelAccessHolder } from "../services/model-access";
import type { AuthUser } from "../services/oidc";
import { availableProfiles, badgeInitials, TOOL_ICONS } from "../tools/catalogue";
import { IconImage } from "../tools/IconImage";
import { AccountMenu } from "./AccountMenu";
import { GatewayStatusBar } from "./GatewayStatusBar";
import { GuidedTour, TourEntryButton, WelcomeDialog } from "./GuidedTour";
import { LoginScreen } from "./LoginScreen";
import { defaultStorage, TourPhaseState } from "./tour-logic";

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
  api?: ApiClient | null;
  onOpenSite?: (path: string) => void;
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
        <aside className="login-aside" aria-label="能接入的工具">
          <p className="login-aside-caption">能接入的工具 · {availableProfiles.length} 款</p>
          <ul className="login-tools">
            {availableProfiles.map((profile) => (
              <li key={profile.id} className="login-tool">
                <ToolBadge id={profile.id} label={profile.label} />
                <span className="login-tool-text">
                  <span className="login-tool-label">{profile.label}</span>
                  <span className="login-tool-kind">{profile.installCheck === "command" ? "命令行工具" : "桌面应用"}</span>
                </span>
              </li>
            ))}
          </ul>
          <p className="login-aside-note">Key 只写进这台电脑上的工具配置里，不会上传到别处。</p>
        </aside>
      </div>
    </div>
  );
}

/** A tool's icon square in the login frame's list; initials where there is no icon or it failed. */
export function ToolBadge({ id, label }: { id: string; label: string }) {
  return (
    <span className="tool-badge" aria-hidden="true">
      <IconImage icon={TOOL_ICONS[id]} size={17} fallback={<span className="tool-badge-initials">{badgeInitials(label)}</span>} />
    </span>
  );
}

/** The shown name: preferred user name, else e-mail, else none. */
export function shownName(user: AuthUser | null): string | undefined {
  return user?.preferredUsername ?? user?.email ?? undefined;
}

/** The balance of the signed-in frame: read on entry and on every window focus; a newer read aborts the older. */
function useBalance(api: ApiClient | null | undefined): number | null {
  const [balance, setBalance] = useState<number | null>(null);
  const inFlight = useRef<AbortController | null>(null);
  useEffect(() => {
    if (!api) return;
    const read = () => {
      inFlight.current?.abort();
      const controller = new AbortController();
      inFlight.current = controller;
      void fetchBalance(api, controller.signal).then((value) => {
        if (controller.signal.aborted || value === null) return;
        setBalance(value);
      });
    };
    read();
    window.addEventListener("focus", read);
    return () => {
      window.removeEventListener("focus", read);
      inFlight.current?.abort();
    };
  }, [api]);
  return balance;
}

export function SignedInFrame(props: FrameProps) {
  const name = shownName(props.user);
  const balance = useBalance(props.api);
  const available = props.modelAccessClient !== null && props.renderTessary !== undefined;
  const [tour] = useState(() => new TourPhaseState(defaultStorage()));
  const [, redraw] = useState(0);
  const act = (action: () => void) => () => {
    action();
    redraw((n) => n + 1);
  };
  const phase = tour.phase(available);
  let slot: ReactNode;
  if (!props.modelAccessClient) slot = <p className="slot-text">正在准备你的模型服务…</p>;
  else if (!props.renderTessary) slot = <p className="slot-text">接入工具需要在 vantrel 桌面客户端里使用。</p>;
  else slot = props.renderTessary(props.modelAccessClient);
  const formatted = balance !== null ? formatUsd(balance) : undefined;
  return (
    <div className="frame" data-screen="signed-in">
      <header className="frame-header">
        <Logo />
        <div className="frame-header-right">
          {available && <TourEntryButton onClick={act(() => tour.open())} disabled={phase === "running"} />}
          {formatted !== undefined && (
            <span className="frame-balance">
              余额 <span className={balance! < 0 ? "frame-balance-amount negative" : "frame-balance-amount"}>{formatted}</span>
            </span>
          )}
          <AccountMenu
            name={name}
            balance={formatted}
            onOpenSite={props.onOpenSite}
            onLogout={props.onLogout}
            version={props.version}
            disabled={props.busy}
          />
        </div>
      </header>
      {props.modelAccessClient && <GatewayStatusBar client={props.modelAccessClient} />}
      <div className="frame-slot">
        <div className="frame-slot-content" hidden={phase === "running"}>
          {slot}
        </div>
        {phase === "running" && <GuidedTour toolIcons={TOOL_ICONS} vendorIconBaseUrl="/vendor-icons" onExit={act(() => tour.exit())} />}
      </div>
      {phase === "welcome" && <WelcomeDialog onStart={act(() => tour.start())} onSkip={act(() => tour.skip())} />}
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
    api: props.api,
    onOpenSite: props.onOpenSite,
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
