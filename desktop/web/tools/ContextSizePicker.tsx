// The compact context-size control: a select of the tool's sizes ("200K", "1M"), and, where custom
// sizes are allowed, a field for a size in thousands of tokens.
import { useId, useState } from "react";
import { currentTranslator } from "../text/format";
import { contextChoices, contextLabel, parseCustomContext } from "./routes";

const CUSTOM = "custom";

export interface ContextSizePickerProps {
  title: string;
  value: number;
  sizes: readonly number[];
  custom: boolean;
  disabled?: boolean;
  onChange: (size: number) => void;
}

export function ContextSizePicker({ title, value, sizes, custom, disabled, onChange }: ContextSizePickerProps) {
  const t = currentTranslator();
  const [typing, setTyping] = useState<string | null>(null);
  const hintId = useId();
  if (typing !== null) {
    const parsed = parseCustomContext(typing);
    const take = () => {
      if (parsed === null) return;
      setTyping(null);
      onChange(parsed);
    };
    return (
      <span className="ctx-picker ctx-custom" data-tour-pin="context">
        <span className="ctx-prefix">{t("上下文")}</span>
        <input
          className="ctx-input"
          inputMode="numeric"
          aria-label={t("{0}，单位 K", title)}
          aria-invalid={parsed === null}
          aria-describedby={hintId}
          value={typing}
          autoFocus
          disabled={disabled}
          onChange={(e) => setTyping(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              take();
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              setTyping(null);
            }
          }}
        />
        <span className="ctx-suffix">K</span>
        <button type="button" className="ctx-ok" disabled={disabled || parsed === null} onClick={take}>
          {t("确定")}
        </button>
        <span id={hintId} className="ctx-hint">
          {t("填 {0} 到 {1} 之间的整数", 32, 2000)}
        </span>
      </span>
    );
  }
  return (
    <label className="ctx-picker" data-tour-pin="context">
      <span className="ctx-prefix">{t("上下文")}</span>
      <select
        aria-label={title}
        value={String(value)}
        disabled={disabled}
        onChange={(e) => {
          if (e.target.value === CUSTOM) setTyping(value % 1000 === 0 ? String(value / 1000) : "");
          else onChange(Number(e.target.value));
        }}
      >
        {contextChoices(sizes, value).map((size) => (
          <option key={size} value={String(size)}>
            {contextLabel(size)}
          </option>
        ))}
        {custom && <option value={CUSTOM}>{t("自定义…")}</option>}
      </select>
    </label>
  );
}
