// An alert box for a message that needs attention.
import type { ReactNode } from "react";

export interface CalloutProps {
  variant?: "warning" | "destructive";
  icon?: ReactNode;
  children: ReactNode;
  className?: string;
}

export function Callout({ variant = "destructive", icon, children, className }: CalloutProps) {
  return (
    <div role="alert" className={["callout", `callout-${variant}`, className].filter(Boolean).join(" ")}>
      {icon}
      <div className="callout-message">{children}</div>
    </div>
  );
}
