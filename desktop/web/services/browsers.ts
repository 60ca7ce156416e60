// Where the sign-in page is opened, and where its callback comes back from. Inside the desktop host
// the system browser opens it and the "vantrel://auth/callback" deep link returns; in a plain browser
// a pop-up window opens it and no callback can ever arrive.
import { REDIRECT_URI } from "./config";
import { PlatformNotSupportedError } from "./errors";
import { hostInvoke, hostListen } from "./host";

export interface Browser {
  open(url: string): Promise<void>;
}

export interface CallbackReceiver {
  /** Starts delivering callback URLs to `handler`; resolves with the function that stops it. */
  listen(handler: (url: string) => unknown): Promise<() => void>;
}

export class SystemBrowser implements Browser {
  constructor(private readonly opener?: string) {}
  async open(url: string): Promise<void> {
    const args: Record<string, unknown> = { url };
    if (this.opener) args.with = this.opener;
    await hostInvoke("plugin:opener|open_url", args);
  }
}

export class WindowBrowser implements Browser {
  async open(url: string): Promise<void> {
    const opened = window.open(url, "vantrel-authorization");
    if (!opened) throw new PlatformNotSupportedError("浏览器阻止了授权窗口，请允许弹出窗口后重试。");
    try {
      opened.opener = null;
    } catch {
      // Some browsers refuse the assignment once the window has navigated; the link is cut either way.
    }
  }
}

/** Only the exact callback address passes: no user info, port, fragment or extra path. */
export function isCallbackDeepLink(text: unknown): text is string {
  if (typeof text !== "string") return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  const beforeQuery = text.split("?", 1)[0];
  return (
    beforeQuery === REDIRECT_URI &&
    url.protocol === "vantrel:" &&
    url.host === "auth" &&
    url.pathname === "/callback" &&
    !url.username &&
    !url.password &&
    !url.port &&
    !text.includes("#")
  );
}

export class DeepLinkCallbackReceiver implements CallbackReceiver {
  async listen(handler: (url: string) => unknown): Promise<() => void> {
    const offer = (url: unknown) => {
      if (!isCallbackDeepLink(url)) return;
      try {
        void Promise.resolve(handler(url)).catch(() => undefined);
      } catch {
        // The handler reports through events; its failures end here.
      }
    };
    const current = await hostInvoke<unknown>("plugin:deep-link|get_current");
    const stop = await hostListen("deep-link://new-url", (payload) => {
      if (Array.isArray(payload)) payload.forEach(offer);
    });
    if (Array.isArray(current)) current.forEach(offer);
    return stop;
  }
}

export class UnsupportedCallbackReceiver implements CallbackReceiver {
  async listen(): Promise<() => void> {
    throw new PlatformNotSupportedError(
      "当前开发宿主未提供 vantrel:// 回调接收器；请使用已注册协议的桌面宿主。",
    );
  }
}
