// The price record of a gateway model: read from an explicit `pricing` object, or derived from the
// older quota fields. A record that does not hold together is never kept as it is.

export type PricingBasis = "per_request" | "per_image" | "per_unit" | "per_token" | "unknown";
export type PricingSource = "expr" | "legacy";
export type TokenKind =
  | "input"
  | "output"
  | "cacheRead"
  | "cacheWrite"
  | "imageInput"
  | "imageOutput"
  | "audioInput"
  | "audioOutput";

export interface PriceRange {
  min: number;
  max: number;
}

export interface PricingUnit {
  kind: "second" | "count" | "credit" | "token";
  key: string;
}

export interface GatewayPricing {
  basis: PricingBasis;
  source: PricingSource;
  variable: boolean;
  min: number | null;
  max: number | null;
  tokens: Partial<Record<TokenKind, PriceRange>> | null;
  unit?: PricingUnit;
}

export const TOKEN_KINDS: ReadonlyArray<readonly [TokenKind, string]> = [
  ["input", "input"],
  ["output", "output"],
  ["cacheRead", "cache_read"],
  ["cacheWrite", "cache_write"],
  ["imageInput", "image_input"],
  ["imageOutput", "image_output"],
  ["audioInput", "audio_input"],
  ["audioOutput", "audio_output"],
];
const KIND_NAMES = new Set<string>(TOKEN_KINDS.map(([kind]) => kind));
const UNIT_KINDS = new Set(["second", "count", "credit", "token"]);

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function nonNegative(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value >= 0;
}

function isPriceRange(min: unknown, max: unknown): boolean {
  return nonNegative(min) && nonNegative(max) && min <= max;
}

function isPricingUnit(value: unknown): value is PricingUnit {
  return isObject(value) && typeof value.kind === "string" && UNIT_KINDS.has(value.kind) && typeof value.key === "string" && value.key !== "";
}

/** A number rounded to 12 significant decimal digits, so 0.1 × 3 is 0.3. */
export function roundPrice(value: number): number {
  return Number(value.toPrecision(12));
}

export function unknownPricing(source: PricingSource = "expr"): GatewayPricing {
  return { basis: "unknown", source, variable: false, min: null, max: null, tokens: null };
}

export function isValidPricing(record: unknown): record is GatewayPricing {
  if (!isObject(record)) return false;
  const { basis, source, variable, min, max, tokens, unit } = record;
  if (typeof variable !== "boolean" || (source !== "expr" && source !== "legacy")) return false;
  switch (basis) {
    case "per_request":
    case "per_image":
      return isPriceRange(min, max) && tokens === null;
    case "per_unit":
      return isPriceRange(min, max) && tokens === null && isPricingUnit(unit);
    case "per_token": {
      if (min !== null || max !== null || !isObject(tokens)) return false;
      const entries = Object.entries(tokens);
      return (
        entries.length > 0 &&
        entries.every(([kind, range]) => KIND_NAMES.has(kind) && isObject(range) && isPriceRange(range.min, range.max))
      );
    }
    case "unknown":
      return min === null && max === null && tokens === null;
    default:
      return false;
  }
}

/** A record read from the wire `pricing` value with its source and figures as sent, or null. */
export function readPricing(value: unknown): GatewayPricing | null {
  if (!isObject(value)) return null;
  if (!("tokens" in value)) return null;
  let tokens: GatewayPricing["tokens"] = null;
  if (isObject(value.tokens)) {
    tokens = {};
    for (const [kind, wireKey] of TOKEN_KINDS) {
      if (!(wireKey in value.tokens)) continue;
      const range = value.tokens[wireKey];
      if (!isObject(range) || !isPriceRange(range.min, range.max)) return null;
      tokens[kind] = { min: range.min as number, max: range.max as number };
    }
  } else if (value.tokens !== null) {
    return null;
  }
  const record: GatewayPricing = {
    basis: value.basis as PricingBasis,
    source: value.source as PricingSource,
    variable: value.variable as boolean,
    min: value.min as number | null,
    max: value.max as number | null,
    tokens,
  };
  if (value.basis === "per_unit" && isPricingUnit(value.unit)) record.unit = { kind: value.unit.kind, key: value.unit.key };
  return isValidPricing(record) ? record : null;
}

/** The price derived from a model's quota fields (source "legacy"). */
export function legacyPricing(
  quotaType: number,
  modelRatio: number,
  modelPrice: number,
  completionRatio: number,
  cacheRatio: number | null,
  endpoints: readonly string[],
): GatewayPricing {
  if (quotaType === 1 && nonNegative(modelPrice)) {
    const price = roundPrice(modelPrice);
    const basis = endpoints.includes("image-generation") ? "per_image" : "per_request";
    return { basis, source: "legacy", variable: false, min: price, max: price, tokens: null };
  }
  if (quotaType === 0 && nonNegative(modelRatio) && nonNegative(completionRatio)) {
    const input = roundPrice((modelRatio * 1000000) / 500000);
    const output = roundPrice(input * completionRatio);
    const tokens: Partial<Record<TokenKind, PriceRange>> = {
      input: { min: input, max: input },
      output: { min: output, max: output },
    };
    if (nonNegative(cacheRatio)) {
      const cacheRead = roundPrice(input * cacheRatio);
      tokens.cacheRead = { min: cacheRead, max: cacheRead };
    }
    return { basis: "per_token", source: "legacy", variable: false, min: null, max: null, tokens };
  }
  return unknownPricing("legacy");
}
