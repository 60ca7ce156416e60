// The model service's status under the signed-in header: shown only while the model access client
// has a message for the user, with a retry where a retry can help.
import { useSyncExternalStore } from "react";
import { Button } from "../design/Button";
import type { ModelAccessClient, ModelAccessStatus } from "../services/model-access";

const TONE: Partial<Record<ModelAccessStatus, "warning" | "destructive">> = {
  no_usable_group: "warning",
  provisioning: "warning",
  account_disabled: "destructive",
  unauthenticated: "destructive",
  unavailable: "warning",
};
const RETRY = new Set<ModelAccessStatus>(["unauthenticated", "unavailable"]);

export function GatewayStatusBar({ client }: { client: ModelAccessClient }) {
  const snapshot = useSyncExternalStore(client.subscribe, client.getSnapshot);
  if (!snapshot.message) return null;
  return (
    <div role="status" className={`gateway-status gateway-status-${TONE[snapshot.status] ?? "warning"}`}>
      <span>{snapshot.message}</span>
      {RETRY.has(snapshot.status) && (
        <Button variant="ghost" size="sm" onClick={() => void client.refresh()}>
          重试
        </Button>
      )}
    </div>
  );
}
