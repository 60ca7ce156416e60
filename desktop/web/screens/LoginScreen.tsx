// The left column of the login frame: one view per sign-in situation. The screen starts and cancels
// the browser sign-in through its two actions and keeps no state of its own.
import { Button } from "../design/Button";

export type LoginStatus = "signed-out" | "waiting" | "error";

export interface LoginScreenProps {
  status: LoginStatus | "authenticated";
  error: string | null;
  startupError?: string;
  busy: boolean;
  onLogin: () => void;
  onCancel: () => void;
  offline?: boolean;
}

export type LoginView = "waiting" | "not-configured" | "unreachable" | "not-completed" | "invitation";

/** Which view shows; the page's connectivity is read at the moment the view is drawn. */
export function chooseLoginView(props: Pick<LoginScreenProps, "status" | "startupError" | "offline">): LoginView {
  const offline = props.offline ?? (typeof navigator !== "undefined" && navigator.onLine === false);
  if (props.status === "waiting") return "waiting";
  if (props.status === "error" && props.startupError) return "not-configured";
  if (props.status === "error" && offline) return "unreachable";
  if (props.status === "error") return "not-completed";
  return "invitation";
}

export function StatusTag({ tone, text }: { tone: "primary" | "warning" | "destructive"; text: string }) {
  return (
    <div className={`status-tag status-tag-${tone}`}>
      {tone !== "primary" && <span className="status-dot" aria-hidden="true" />}
      <span>{text}</span>
    </div>
  );
}

export function LoginScreen(props: LoginScreenProps) {
  const { error, startupError, busy, onLogin, onCancel } = props;
  const view = chooseLoginView(props);
  switch (view) {
    case "waiting":
      return (
        <section className="login-view" data-view={view}>
          <StatusTag tone="warning" text="等待浏览器登录" />
          <h1 className="login-headline">在浏览器里完成登录</h1>
          <p className="login-paragraph">登录页已经在浏览器里打开。登录完成后，这里会自动继续，不用回来点任何东西。</p>
          <div className="login-actions">
            <Button variant="ghost" size="md" onClick={onCancel} disabled={busy}>
              取消
            </Button>
          </div>
        </section>
      );
    case "not-configured":
      return (
        <section className="login-view" data-view={view}>
          <StatusTag tone="destructive" text="登录服务未配置" />
          <h1 className="login-headline">这个版本还不能登录</h1>
          <p className="login-paragraph">{startupError}</p>
          <div className="login-actions">
            <Button variant="primary" size="md" disabled>
              登录
            </Button>
          </div>
        </section>
      );
    case "unreachable":
      return (
        <section className="login-view" data-view={view}>
          <StatusTag tone="destructive" text="连不上登录服务" />
          <h1 className="login-headline">现在连不上 vantrel</h1>
          <p className="login-paragraph">先检查一下网络。已经接入的工具不受影响，照常能用。</p>
          <div className="login-actions">
            <Button variant="ghost" size="md" onClick={onLogin} disabled={busy}>
              再试一次
            </Button>
          </div>
        </section>
      );
    case "not-completed":
      return (
        <section className="login-view" data-view={view}>
          <StatusTag tone="destructive" text="登录没有完成" />
          <h1 className="login-headline">这次没有登录上</h1>
          <p className="login-paragraph">
            可能是浏览器里的登录被关掉了，或者等得太久。客户端没有保存任何登录信息，重新登录一次就好。
          </p>
          {error !== null && <p className="login-error-text">{error}</p>}
          <div className="login-actions">
            <Button variant="primary" size="md" onClick={onLogin} disabled={busy}>
              重新登录
            </Button>
          </div>
        </section>
      );
    default:
      return (
        <section className="login-view" data-view={view}>
          <StatusTag tone="primary" text="桌面客户端" />
          <h1 className="login-headline login-headline-invite">
            把 vantrel 接进
            <br />
            你常用的编程工具
          </h1>
          <p className="login-paragraph">
            登录后，客户端会找出这台电脑上装了哪些工具，一键把接口地址和 Key 写进去。不想用了，一键断开，工具回到原来的配置。
          </p>
          <div className="login-actions">
            <Button variant="primary" size="md" className="login-button-large" onClick={onLogin} disabled={busy}>
              {busy ? "正在打开浏览器…" : "登录"}
            </Button>
            <p className="login-note">
              会打开浏览器完成登录，
              <br />
              密码不经过客户端。
            </p>
          </div>
          <p className="login-register">还没有账号？在打开的登录页上就能注册。</p>
        </section>
      );
  }
}
