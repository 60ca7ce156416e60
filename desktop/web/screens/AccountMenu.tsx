// The signed-in header's account menu: identity and balance, the site links, sign-out and version.
import { DropdownMenu } from "radix-ui";
import type { ReactNode } from "react";

export interface AccountMenuProps {
  name?: string;
  balance?: string;
  onOpenSite?: (path: string) => void;
  onLogout: () => void;
  version?: string;
  disabled?: boolean;
}

/** First character of the trimmed name, upper-cased; "·" without a name. */
export function avatarLetter(name: string | undefined): string {
  const first = Array.from(name?.trim() ?? "")[0];
  return first ? first.toUpperCase() : "·";
}

const LINE = { fill: "none", stroke: "currentColor", strokeWidth: 1.7, strokeLinecap: "round", strokeLinejoin: "round" } as const;

function Icon({ size, children }: { size: number; children: ReactNode }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" className="menu-icon" {...LINE}>
      {children}
    </svg>
  );
}

const ICONS = {
  wallet: (
    <>
      <rect x="3" y="6" width="18" height="13" rx="2" />
      <path d="M3 10h18M16 14.5h2" />
    </>
  ),
  grid: (
    <>
      <rect x="4" y="4" width="6.5" height="6.5" rx="1" />
      <rect x="13.5" y="4" width="6.5" height="6.5" rx="1" />
      <rect x="4" y="13.5" width="6.5" height="6.5" rx="1" />
      <rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1" />
    </>
  ),
  list: <path d="M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01" />,
  cross: <path d="M6 6l12 12M18 6L6 18" />,
};

const SITE_ITEMS: { path: string; icon: keyof typeof ICONS; title: string; detail?: string }[] = [
  { path: "/console/wallet", icon: "wallet", title: "充值", detail: "在浏览器里打开钱包" },
  { path: "/console", icon: "grid", title: "网页控制台", detail: "Key、用量、日志都在这里" },
  { path: "/docs", icon: "list", title: "使用文档" },
];

export function AccountMenu({ name, balance, onOpenSite, onLogout, version, disabled = false }: AccountMenuProps) {
  const letter = avatarLetter(name);
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger className="account-trigger" aria-label={name ? `账户 ${name}` : "账户"}>
        <span className="avatar">{letter}</span>
        <svg width="13" height="13" viewBox="0 0 24 24" aria-hidden="true" {...LINE}>
          <path d="M6 9l6 6 6-6" />
        </svg>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="account-menu" aria-label="账户" side="bottom" align="end" sideOffset={8}>
          <div className="account-identity">
            <span className="avatar avatar-large">{letter}</span>
            <span className="account-identity-text">
              <span className="account-name">{name ?? "已登录"}</span>
              {balance !== undefined && <span className="account-balance">余额 {balance}</span>}
            </span>
          </div>
          {onOpenSite && (
            <>
              <DropdownMenu.Separator className="menu-divider" />
              {SITE_ITEMS.map((item) => (
                <DropdownMenu.Item key={item.path} className="menu-item" onSelect={() => onOpenSite(item.path)}>
                  <Icon size={16}>{ICONS[item.icon]}</Icon>
                  <span className="menu-item-text">
                    <span>{item.title}</span>
                    {item.detail && <span className="menu-item-detail">{item.detail}</span>}
                  </span>
                  <Icon size={14}>
                    <path d="M7 17L17 7M9 7h8v8" />
                  </Icon>
                </DropdownMenu.Item>
              ))}
            </>
          )}
          <DropdownMenu.Separator className="menu-divider" />
          <DropdownMenu.Item className="menu-item" disabled={disabled} onSelect={() => onLogout()}>
            <Icon size={16}>{ICONS.cross}</Icon>
            <span className="menu-item-text">
              <span>退出登录</span>
              <span className="menu-item-detail">已经接入的工具不受影响</span>
            </span>
          </DropdownMenu.Item>
          {version && <div className="menu-version">版本 {version}</div>}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
