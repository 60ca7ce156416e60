// Composed UI texts: numbered placeholders "{0}", "{1}" filled from an argument list. The UI language
// is Chinese for as long as the client runs, so the translator is the formatter itself.

export type UiLanguage = "zh-CN" | "en";
export const UI_LANGUAGE: UiLanguage = "zh-CN";

export type TextArg = string | number | boolean | null | undefined;

/** Fills "{n}" with the n-th argument; a placeholder without an argument stays as it is. */
export function formatText(template: string, ...args: TextArg[]): string {
  if (args.length === 0) return template;
  return template.replace(/\{(\d+)\}/g, (placeholder, index: string) => {
    const i = Number(index);
    return i < args.length && i in args && args[i] !== undefined ? String(args[i]) : placeholder;
  });
}

export function translate(_language: UiLanguage, text: string, ...args: TextArg[]): string {
  return formatText(text, ...args);
}

export type Translator = (text: string, ...args: TextArg[]) => string;

const translators = new Map<UiLanguage, Translator>();

export function translatorFor(language: UiLanguage): Translator {
  let t = translators.get(language);
  if (!t) {
    t = (text, ...args) => translate(language, text, ...args);
    translators.set(language, t);
  }
  return t;
}

/** The translator of the current UI language; the same function while the language stays the same. */
export function currentTranslator(): Translator {
  return translatorFor(UI_LANGUAGE);
}
