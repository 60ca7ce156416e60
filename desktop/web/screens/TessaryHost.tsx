// The signed-in frame's host of the tool connection page: follows the model access client and the
// route-line status, builds the vendor icons and the link opener, and renders the page.
import { useMemo, useSyncExternalStore } from "react";
import { toPageSnapshot, type ModelAccessClient } from "../services/model-access";
import type { RouteLineStatusClient, RouteLineStatusSnapshot } from "../services/route-lines";
import { iconFor, TOOL_ICONS, VENDOR_ICON_FOLDER, type ToolIcon } from "../tools/catalogue";
import type { ToolAccessDevice } from "../tools/command-client";
import { ToolConnectionPage } from "../tools/ToolConnectionPage";

export interface TessaryHostProps {
  modelAccessClient: ModelAccessClient;
  device: ToolAccessDevice;
  openExternal?: (url: string) => Promise<void>;
  lineStatusClient?: RouteLineStatusClient | null;
}

const NO_LINES: RouteLineStatusSnapshot = Object.freeze({ data: null, updatedAt: null, failed: false });
const noop = () => () => undefined;

/** Opens only "https://" links; a failure to open is ignored. */
export function httpsLinkOpener(openExternal: (url: string) => Promise<void>): (url: string) => void {
  return (url) => {
    if (!url.startsWith("https://")) return;
    try {
      void openExternal(url).catch(() => undefined);
    } catch {
      // Ignored: the link simply does not open.
    }
  };
}

export function TessaryHost({ modelAccessClient, device, openExternal, lineStatusClient }: TessaryHostProps) {
  const lines = useSyncExternalStore(
    lineStatusClient ? lineStatusClient.subscribe : noop,
    lineStatusClient ? lineStatusClient.getSnapshot : () => NO_LINES,
  );
  const access = useSyncExternalStore(modelAccessClient.subscribe, modelAccessClient.getSnapshot);
  const data = access.data;
  const snapshot = useMemo(() => toPageSnapshot(access), [data]); // eslint-disable-line react-hooks/exhaustive-deps
  const vendorIcons = useMemo(() => {
    const icons: Record<string, ToolIcon> = {};
    for (const vendor of data?.vendors ?? []) {
      const icon = iconFor(vendor.icon, VENDOR_ICON_FOLDER);
      if (icon) icons[vendor.name] = icon;
    }
    return icons;
  }, [data]);
  const onOpenLink = useMemo(() => (openExternal ? httpsLinkOpener(openExternal) : undefined), [openExternal]);
  return (
    <div className="tessary-host">
      <ToolConnectionPage
        snapshot={snapshot}
        device={device}
        toolIcons={TOOL_ICONS}
        vendorIcons={vendorIcons}
        lineStatus={lines.data}
        onOpenLink={onOpenLink}
      />
    </div>
  );
}
