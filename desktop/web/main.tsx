// The bundle's entry: build the services once and mount the root view into #root.
import { createRoot } from "react-dom/client";
import "./design/styles.css";
import { APP_VERSION } from "./services/config";
import { createAppServices } from "./services/app-services";
import { AppRoot } from "./screens/AppRoot";
import { TessaryHost } from "./screens/TessaryHost";
import type { ModelAccessClient } from "./services/model-access";

export function mountApp(): void {
  const services = createAppServices();
  const element = document.getElementById("root");
  if (!element) return;
  const device = services.tessary;
  const renderTessary = device
    ? (client: ModelAccessClient) => (
        <TessaryHost
          modelAccessClient={client}
          device={device}
          openExternal={services.openExternal}
          lineStatusClient={services.lineStatus}
        />
      )
    : undefined;
  createRoot(element).render(
    <AppRoot
      client={services.client}
      api={services.api}
      modelAccess={services.modelAccess}
      startupError={services.configError}
      onOpenSite={services.openSite ? (path) => void services.openSite?.(path).catch(() => undefined) : undefined}
      version={APP_VERSION}
      renderTessary={renderTessary}
    />,
  );
}

mountApp();
