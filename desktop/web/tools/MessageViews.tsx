// Drawing of the connection page's messages: a refusal or command error as a callout with its action
// button, the companion note of Cursor, and the success notice.
import { Button } from "../design/Button";
import { Callout } from "../design/Callout";
import { currentTranslator } from "../text/format";
import { ACTION_LABELS, COMPANION_NOTE, COMPANION_RELEASES_URL, type MessageAction, type MessageView } from "./notices";

export function CompanionNote({ explain, onOpenLink }: { explain: boolean; onOpenLink?: (url: string) => void }) {
  const t = currentTranslator();
  return (
    <div className="tp-note-box" data-companion="">
      <strong className="tp-note-title">{t(COMPANION_NOTE.title)}</strong>
      <p className="tp-note-body">{t(COMPANION_NOTE.body)}</p>
      <a
        className="tp-link"
        href={COMPANION_RELEASES_URL}
        target="_blank"
        rel="noreferrer noopener"
        onClick={(e) => {
          if (!onOpenLink) return;
          e.preventDefault();
          onOpenLink(COMPANION_RELEASES_URL);
        }}
      >
        {t(COMPANION_NOTE.link)}
      </a>
      {explain && <p className="tp-note-explain">{t(COMPANION_NOTE.explanation)}</p>}
    </div>
  );
}

export function MessageBox({
  view,
  onAction,
  onOpenLink,
  disabled,
}: {
  view: MessageView;
  onAction: (action: Exclude<MessageAction, "none">) => void;
  onOpenLink?: (url: string) => void;
  disabled?: boolean;
}) {
  const t = currentTranslator();
  if (view.kind === "companion") return <CompanionNote explain={false} onOpenLink={onOpenLink} />;
  const action = view.action;
  return (
    <div className="tp-message">
      <Callout variant={view.tone}>{t(view.text)}</Callout>
      {action !== "none" && (
        <Button variant="ghost" size="sm" disabled={disabled} onClick={() => onAction(action)}>
          {t(ACTION_LABELS[action])}
        </Button>
      )}
    </div>
  );
}

export function SuccessNotice({ text }: { text: string }) {
  const t = currentTranslator();
  return (
    <div role="status" className="tp-success">
      {t(text)}
    </div>
  );
}
