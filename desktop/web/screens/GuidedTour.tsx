// The guided tour: a second, complete copy of the tool connection page on sample data and a simulated
// client, dimmed around one region at a time with a numbered explanation card; after a try write it
// shows what a connected tool looks like. Also the welcome dialog and the header's entry button.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Dialog } from "radix-ui";
import { Button } from "../design/Button";
import { currentTranslator } from "../text/format";
import type { ToolIcon } from "../tools/catalogue";
import { profileOf } from "../tools/catalogue";
import { ToolConnectionPage } from "../tools/ToolConnectionPage";
import { SampleDevice, sampleLineStatus, sampleSelection, sampleSnapshot, sampleVendorIcons } from "./tour-sample";
import {
  padRegion,
  placeDoneCard,
  placeStepCard,
  TOUR_STEPS,
  TOUR_TEXT,
  UNMEASURED_CARD,
  unionRect,
  type Rect,
  type Size,
  type StepId,
} from "./tour-logic";

export interface TourLayout {
  stage: Size;
  spot: Rect | null;
  pins: Rect[];
  done: Rect[];
  connected: boolean;
}

function relative(el: Element, origin: DOMRect): Rect {
  const r = el.getBoundingClientRect();
  return {
    left: Math.round(r.left - origin.left),
    top: Math.round(r.top - origin.top),
    width: Math.round(r.width),
    height: Math.round(r.height),
  };
}

const empty = (r: Rect) => r.width === 0 && r.height === 0;

/** Measures the current step's region, its pins and the connected result inside the stage. */
export function measureStep(stage: HTMLElement, step: StepId): TourLayout {
  const origin = stage.getBoundingClientRect();
  const size = { width: Math.round(origin.width), height: Math.round(origin.height) };
  const region = stage.querySelector(`[data-tour="${step}"]`);
  let spot: Rect | null = null;
  const pins: Rect[] = [];
  if (region) {
    const rect = relative(region, origin);
    if (!empty(rect)) spot = padRegion(rect, size);
    if (step === "model") {
      for (const pin of ["name", "lines", "context"]) {
        const part = region.querySelector(`[data-tour-pin="${pin}"]`);
        if (!part) continue;
        const r = relative(part, origin);
        if (!empty(r)) pins.push(r);
      }
    }
  }
  const done: Rect[] = [];
  const connected = stage.querySelector('[data-tour-state="connected"]');
  if (connected) {
    const current = stage.querySelector('[data-tool][aria-current="true"]');
    if (current) done.push(relative(current, origin));
    const children = [...connected.children]
      .filter((c) => c.tagName !== "FOOTER" && !c.classList.contains("sr-only"))
      .map((c) => relative(c, origin))
      .filter((r) => !empty(r));
    const union = unionRect(children);
    if (union) done.push(union);
  }
  return { stage: size, spot, pins, done, connected: connected !== null };
}

export function TourEntryButton({ onClick, disabled }: { onClick: () => void; disabled: boolean }) {
  const t = currentTranslator();
  return (
    <button type="button" className="tour-entry" onClick={onClick} disabled={disabled}>
      <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" aria-hidden="true">
        <circle cx="12" cy="12" r="10" />
        <path d="M9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3" />
        <path d="M12 17h.01" />
      </svg>
      {t(TOUR_TEXT.entry)}
    </button>
  );
}

export function WelcomeDialog({ onStart, onSkip }: { onStart: () => void; onSkip: () => void }) {
  const t = currentTranslator();
  const start = useRef<HTMLButtonElement>(null);
  return (
    <Dialog.Root open modal onOpenChange={(open) => !open && onSkip()}>
      <Dialog.Portal>
        <Dialog.Overlay className="welcome-layer" />
        <div className="welcome-centre">
          <Dialog.Content
            className="welcome-dialog"
            aria-describedby={undefined}
            onOpenAutoFocus={(e) => {
              e.preventDefault();
              start.current?.focus({ preventScroll: true });
            }}
            onEscapeKeyDown={(e) => {
              e.preventDefault();
              onSkip();
            }}
            onPointerDownOutside={(e) => e.preventDefault()}
          >
            <Dialog.Title className="sr-only">{t(TOUR_TEXT.welcomeLabel)}</Dialog.Title>
            <span className="welcome-tag">{t(TOUR_TEXT.welcomeTag)}</span>
            <h2 className="welcome-title">{t(TOUR_TEXT.welcomeTitle)}</h2>
            <p className="welcome-body">{t(TOUR_TEXT.welcomeBody)}</p>
            <div className="welcome-actions">
              <Button ref={start} size="md" onClick={onStart}>
                {t(TOUR_TEXT.welcomeStart)}
              </Button>
              <Button variant="ghost" size="md" onClick={onSkip}>
                {t(TOUR_TEXT.welcomeSkip)}
              </Button>
            </div>
            <p className="welcome-note">{t(TOUR_TEXT.welcomeNote)}</p>
          </Dialog.Content>
        </div>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export interface GuidedTourProps {
  toolIcons: Readonly<Record<string, ToolIcon>>;
  vendorIconBaseUrl?: string;
  onExit: () => void;
}

const sameLayout = (a: TourLayout | null, b: TourLayout) => a !== null && JSON.stringify(a) === JSON.stringify(b);

export function GuidedTour({ toolIcons, vendorIconBaseUrl, onExit }: GuidedTourProps) {
  const t = currentTranslator();
  const snapshot = useMemo(() => sampleSnapshot(), []);
  const lineStatus = useMemo(() => sampleLineStatus(), []);
  const vendorIcons = useMemo(() => (vendorIconBaseUrl ? sampleVendorIcons(vendorIconBaseUrl) : {}), [vendorIconBaseUrl]);
  const [run, setRun] = useState(0);
  const [device, setDevice] = useState(() => new SampleDevice());
  const [stepIndex, setStepIndex] = useState(0);
  const [layout, setLayout] = useState<TourLayout | null>(null);
  const [cardSize, setCardSize] = useState<Size>(UNMEASURED_CARD);
  const stageRef = useRef<HTMLDivElement>(null);
  const cardRef = useRef<HTMLDivElement>(null);
  const primaryRef = useRef<HTMLButtonElement>(null);
  const step = TOUR_STEPS[stepIndex];
  const done = step.id === "write" && layout?.connected === true;

  // Measure now and on every animation frame; a new layout is stored only when it differs.
  useEffect(() => {
    let frame = 0;
    let last: TourLayout | null = null;
    const measure = () => {
      const stage = stageRef.current;
      if (stage) {
        const next = measureStep(stage, step.id);
        if (!sameLayout(last, next)) {
          last = next;
          setLayout(next);
        }
      }
      frame = requestAnimationFrame(measure);
    };
    measure();
    return () => cancelAnimationFrame(frame);
  }, [step.id, run]);

  // Prepare the step one turn later, once the page has drawn.
  useEffect(() => {
    if (done) return;
    const timer = setTimeout(() => {
      const stage = stageRef.current;
      if (!stage) return;
      const codex = stage.querySelector<HTMLButtonElement>('[data-tool="codex"]');
      if (codex && codex.getAttribute("aria-current") !== "true") codex.click();
      if (step.id === "model" || step.id === "write") {
        const boxes = [...stage.querySelectorAll<HTMLInputElement>('[data-tour-pin="lines"] input')];
        if (boxes.length > 0 && !boxes.some((b) => b.checked)) boxes[0].click();
      }
      stage.querySelector(`[data-tour="${step.id}"]`)?.scrollIntoView({ block: "nearest", inline: "nearest" });
    }, 0);
    return () => clearTimeout(timer);
  }, [step.id, run, done]);

  useLayoutEffect(() => {
    const card = cardRef.current;
    if (!card) return;
    const size = { width: card.offsetWidth, height: card.offsetHeight };
    setCardSize((old) => (old.width === size.width && old.height === size.height ? old : size));
  }, [stepIndex, done, layout?.stage.width, layout?.stage.height]);

  useEffect(() => {
    primaryRef.current?.focus({ preventScroll: true });
  }, [stepIndex, done, run]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onExit();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onExit]);

  const restart = useCallback(() => {
    setDevice(new SampleDevice());
    setRun((n) => n + 1);
    setStepIndex(0);
    setLayout(null);
  }, []);

  const tryWrite = () => {
    const button = stageRef.current?.querySelector<HTMLButtonElement>('[data-tour="write"] button[type="submit"]');
    if (button && !button.disabled) button.click();
  };

  const stage = layout?.stage ?? { width: 0, height: 0 };
  const spot = layout?.spot ?? null;
  let overlay;
  if (done) {
    const position = placeDoneCard(layout!.done, stage, cardSize);
    overlay = (
      <>
        {layout!.done.map((rect, i) => {
          const r = padRegion(rect, stage);
          return <div key={i} className="tour-highlight" style={{ left: r.left, top: r.top, width: r.width, height: r.height }} />;
        })}
        <div
          ref={cardRef}
          role="dialog"
          aria-label={t(TOUR_TEXT.doneTag)}
          className="tour-card tour-done-card"
          style={{ left: position.left, top: position.top }}
        >
          <span className="tour-progress">{t(TOUR_TEXT.doneTag)}</span>
          <h3 className="tour-done-title">{t(TOUR_TEXT.doneTitle)}</h3>
          <p className="tour-body">{t(TOUR_TEXT.doneBody)}</p>
          <div className="tour-done-actions">
            <Button ref={primaryRef} size="md" onClick={onExit}>
              {t(TOUR_TEXT.doneStart)}
            </Button>
            <Button variant="ghost" size="md" onClick={restart}>
              {t(TOUR_TEXT.doneAgain)}
            </Button>
            <span className="tour-note">{t(TOUR_TEXT.doneNote)}</span>
          </div>
        </div>
      </>
    );
  } else {
    const position = placeStepCard(spot, stage, cardSize);
    const dims: Rect[] = spot
      ? [
          { left: 0, top: 0, width: stage.width, height: spot.top },
          { left: 0, top: spot.top + spot.height, width: stage.width, height: Math.max(0, stage.height - spot.top - spot.height) },
          { left: 0, top: spot.top, width: spot.left, height: spot.height },
          { left: spot.left + spot.width, top: spot.top, width: Math.max(0, stage.width - spot.left - spot.width), height: spot.height },
        ]
      : [{ left: 0, top: 0, width: stage.width, height: stage.height }];
    const last = stepIndex === TOUR_STEPS.length - 1;
    overlay = (
      <>
        {dims.map((d, i) => (
          <div key={i} className="tour-dim" style={{ left: d.left, top: d.top, width: d.width, height: d.height }} />
        ))}
        {spot && <div className="tour-highlight" style={{ left: spot.left, top: spot.top, width: spot.width, height: spot.height }} />}
        {step.id === "model" &&
          layout?.pins.map((pin, i) => (
            <span key={i} className="tour-pin" style={{ left: pin.left - 24, top: Math.round(pin.top + pin.height / 2 - 10) }}>
              {i + 1}
            </span>
          ))}
        <div ref={cardRef} role="dialog" aria-label={t(step.name)} className="tour-card" style={{ left: position.left, top: position.top }}>
          <span className="tour-progress">{t(TOUR_TEXT.progress, stepIndex + 1, TOUR_STEPS.length, t(step.name))}</span>
          <h3 className="tour-title">{t(step.title)}</h3>
          {typeof step.body === "string" ? (
            <p className="tour-body">{step.id === "tools" ? t(step.body, profileOf(sampleSelection.tool).label) : t(step.body)}</p>
          ) : (
            <ol className="tour-list">
              {step.body.map((item, i) => (
                <li key={i}>
                  <span className="tour-list-number">{i + 1}</span>
                  <span>{t(item)}</span>
                </li>
              ))}
            </ol>
          )}
          {step.id === "write" && <p className="tour-write-note">{t(TOUR_TEXT.writeNote)}</p>}
          <div className="tour-card-actions">
            {stepIndex > 0 && (
              <Button variant="ghost" size="sm" onClick={() => setStepIndex((i) => i - 1)}>
                {t(TOUR_TEXT.previous)}
              </Button>
            )}
            {last ? (
              <Button ref={primaryRef} size="sm" onClick={tryWrite}>
                {t(TOUR_TEXT.tryWrite)}
              </Button>
            ) : (
              <Button ref={primaryRef} size="sm" onClick={() => setStepIndex((i) => i + 1)}>
                {t(TOUR_TEXT.next)}
              </Button>
            )}
          </div>
        </div>
      </>
    );
  }

  return (
    <div className="tour" data-tour-view="">
      <div role="status" className="tour-banner">
        <span className="tour-banner-tag">{t(TOUR_TEXT.bannerTag)}</span>
        <span className="tour-banner-text">{t(TOUR_TEXT.banner)}</span>
        <Button variant="ghost" size="sm" className="tour-exit" onClick={onExit}>
          {t(TOUR_TEXT.exit)}
        </Button>
      </div>
      <div className="tour-stage" ref={stageRef}>
        <ToolConnectionPage
          key={run}
          snapshot={snapshot}
          device={device}
          toolIcons={toolIcons}
          vendorIcons={vendorIcons}
          lineStatus={lineStatus}
          initial={sampleSelection}
        />
        {layout && overlay}
      </div>
    </div>
  );
}
