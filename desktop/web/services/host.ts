// The desktop host's bridge as the page sees it. The native shell injects `window.__VANTREL_HOST__`
// before any page script runs; its presence is what "runs inside the desktop host" means. Everything
// in the front end that talks to the native side goes through `hostInvoke` and `hostListen`.
//
//   if (isDesktopHost()) await hostInvoke("plugin:opener|open_url", { url });

export interface VantrelHost {
  /** Runs a native command. Rejects with the value the native side sends: a bare code text such as
   *  "CREDENTIAL_READ_FAILED", or a wire-error object {code, message}. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a host event; resolves with the function that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __VANTREL_HOST__?: VantrelHost;
  }
}

/** The injected bridge, or null in a plain browser. */
export function desktopHost(): VantrelHost | null {
  if (typeof window === "undefined") return null;
  const host = window.__VANTREL_HOST__;
  return host && typeof host.invoke === "function" && typeof host.listen === "function" ? host : null;
}

export function isDesktopHost(): boolean {
  return desktopHost() !== null;
}

function requireHost(): VantrelHost {
  const host = desktopHost();
  if (!host) throw new Error("desktop host unavailable");
  return host;
}

export function hostInvoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return requireHost().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to a host event; the returned stop function is safe to call more than once. */
export async function hostListen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  const stop = await requireHost().listen(event, handler);
  let stopped = false;
  return () => {
    if (stopped) return;
    stopped = true;
    try {
      stop();
    } catch {
      // Ending a subscription never fails for the caller.
    }
  };
}
