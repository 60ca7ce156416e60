// The sign-in state the screens follow: four statuses, the user and the last error. The screens call
// `login`, `cancel` and `logout` here and never talk to the sign-in client directly; nothing thrown by
// the client reaches them, every failure becomes the state's `error`.
//
//   const store = authStateStoreFor(client);
//   const stop = store.subscribe(() => render(store.getSnapshot()));
import type { AuthClient, AuthEvent, StartOptions } from "./auth-client";
import { ClientAuthError, SilentAuthRequiredError, toClientAuthError } from "./errors";
import type { AuthUser } from "./oidc";

export type AuthStatus = "signed-out" | "waiting" | "authenticated" | "error";

export interface AuthState {
  status: AuthStatus;
  user: AuthUser | null;
  error: ClientAuthError | null;
}

/** What the store uses of the sign-in client. */
export type AuthStateClient = Pick<AuthClient, "restore" | "start" | "cancel" | "logout" | "getUser" | "subscribe">;

const INITIAL: AuthState = Object.freeze({ status: "signed-out", user: null, error: null });

export class AuthStateStore {
  private state: AuthState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private started = false;
  private stopClient: (() => void) | null = null;

  constructor(private readonly client: AuthStateClient) {}

  getSnapshot = (): AuthState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    if (!this.started) this.start();
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(status: AuthStatus, user: AuthUser | null, error: ClientAuthError | null): void {
    const current = this.state;
    if (current.status === status && current.user === user && current.error === error) return;
    this.state = Object.freeze({ status, user, error });
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch {
        // A screen's listener never breaks the store.
      }
    }
  }

  private start(): void {
    this.started = true;
    this.stopClient = this.client.subscribe((event) => void this.onEvent(event));
    void (async () => {
      try {
        const restored = await this.client.restore();
        if (restored && this.state.status === "signed-out") {
          const user = await this.client.getUser();
          if (this.state.status === "signed-out") this.set("authenticated", user, null);
        }
      } catch {
        this.set("signed-out", null, null);
      }
    })();
  }

  private async onEvent(event: AuthEvent): Promise<void> {
    switch (event.type) {
      case "completed": {
        const user = await this.client.getUser().catch(() => null);
        this.set("authenticated", user, null);
        break;
      }
      case "signed-out":
        this.set("signed-out", null, event.silentAuthError ?? null);
        break;
      case "error":
        if (event.error instanceof SilentAuthRequiredError) this.set("signed-out", null, event.error);
        else this.set("error", null, event.error);
        break;
    }
  }

  login = async (options?: StartOptions): Promise<void> => {
    this.set("waiting", this.state.user, null);
    try {
      await this.client.start(options);
    } catch (e) {
      if (e instanceof SilentAuthRequiredError) this.set("signed-out", null, e);
      else this.set("error", null, toClientAuthError(e));
    }
  };

  cancel = async (): Promise<void> => {
    try {
      await this.client.cancel();
    } catch {
      // Abandoning a sign-in always succeeds for the screens.
    }
    this.set("signed-out", null, null);
  };

  logout = async (): Promise<void> => {
    try {
      await this.client.logout();
    } catch {
      // Signing out always completes locally.
    }
    this.set("signed-out", null, null);
  };

  dispose(): void {
    this.stopClient?.();
    this.stopClient = null;
    this.listeners.clear();
  }
}

const stores = new WeakMap<object, AuthStateStore>();

/** The one store of a sign-in client. */
export function authStateStoreFor(client: AuthStateClient): AuthStateStore {
  let store = stores.get(client);
  if (!store) {
    store = new AuthStateStore(client);
    stores.set(client, store);
  }
  return store;
}

/** Warns on the page console when a sign-out could not be confirmed by the server; returns the detach. */
export function attachSignOutWarning(client: Pick<AuthClient, "subscribe">, log: Pick<Console, "warn"> = console): () => void {
  return client.subscribe((event) => {
    if (event.type === "signed-out" && event.logout?.serverLogout === "unconfirmed") {
      log.warn("[auth] 服务端登出未确认，本地已退出", {
        serverLogout: "unconfirmed",
        httpStatus: event.logout.serverLogoutHttpStatus ?? null,
      });
    }
  });
}
