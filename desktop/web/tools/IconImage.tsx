// An icon image with its fallback: only same-origin or http(s) addresses are drawn, mono icons through
// the theme's tint filter, and an address whose image failed to load shows the fallback from then on.
import { useState, type ReactNode } from "react";
import { usableIconAddress, type ToolIcon } from "./catalogue";

const failed = new Set<string>();

export function IconImage({ icon, size, fallback }: { icon: ToolIcon | null | undefined; size: number; fallback: ReactNode }) {
  const [, redraw] = useState(0);
  if (!icon || !usableIconAddress(icon.src) || failed.has(icon.src)) return <>{fallback}</>;
  return (
    <img
      src={icon.src}
      alt=""
      width={size}
      height={size}
      className={icon.mono ? "icon-mono" : undefined}
      draggable={false}
      onError={() => {
        failed.add(icon.src);
        redraw((n) => n + 1);
      }}
    />
  );
}
