// The sign-in's two records, kept only in the desktop host's credential files: the token set under
// "tokens" and the sign-in in progress under "pending". Reading is forgiving (anything unreadable or
// of the wrong shape reads as nothing, and nothing is deleted by a read); writing passes failures on.
import { hostInvoke } from "./host";
import { PlatformNotSupportedError } from "./errors";
import type { TokenSet } from "./oidc";

export interface SecureFileStore {
  isAvailable(): Promise<boolean>;
  read(name: string): Promise<string | null>;
  write(name: string, secret: string): Promise<void>;
  delete(name: string): Promise<void>;
}

export interface PendingAuthorization {
  state: string;
  nonce: string;
  codeVerifier: string;
  createdAt: number;
}

export const TOKENS_CREDENTIAL = "tokens";
export const PENDING_CREDENTIAL = "pending";

/** The host's credential commands. A failed read counts as nothing stored, a failed check as unavailable. */
export class DesktopSecureFileStore implements SecureFileStore {
  async isAvailable(): Promise<boolean> {
    try {
      return (await hostInvoke("credential_store_available")) === true;
    } catch {
      return false;
    }
  }

  async read(name: string): Promise<string | null> {
    try {
      const value = await hostInvoke("credential_read", { name });
      return typeof value === "string" ? value : null;
    } catch {
      return null;
    }
  }

  async write(name: string, secret: string): Promise<void> {
    if (secret === "") throw new Error("拒绝写入空凭证。");
    await hostInvoke("credential_write", { name, secret });
  }

  async delete(name: string): Promise<void> {
    await hostInvoke("credential_delete", { name });
  }
}

/** Outside the desktop host nothing can be kept, so nothing is ever received either. */
export class UnavailableSecureFileStore implements SecureFileStore {
  async isAvailable(): Promise<boolean> {
    return false;
  }
  async read(): Promise<string | null> {
    return null;
  }
  async write(): Promise<void> {
    throw new PlatformNotSupportedError("本地凭证存储尚未接入，拒绝保存令牌。");
  }
  async delete(): Promise<void> {
    throw new PlatformNotSupportedError("本地凭证存储尚未接入，无法清除令牌。");
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

function finiteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

export function isTokenSet(value: unknown): value is TokenSet {
  return (
    isObject(value) &&
    nonEmptyText(value.accessToken) &&
    (value.refreshToken === undefined || typeof value.refreshToken === "string") &&
    (value.idToken === undefined || typeof value.idToken === "string") &&
    value.tokenType === "Bearer" &&
    Array.isArray(value.scopes) &&
    value.scopes.every((s) => typeof s === "string") &&
    finiteNumber(value.expiresAt)
  );
}

export function isPendingAuthorization(value: unknown): value is PendingAuthorization {
  return (
    isObject(value) &&
    nonEmptyText(value.state) &&
    nonEmptyText(value.nonce) &&
    nonEmptyText(value.codeVerifier) &&
    finiteNumber(value.createdAt)
  );
}

async function readRecord<T>(store: SecureFileStore, name: string, check: (v: unknown) => v is T): Promise<T | null> {
  const text = await store.read(name);
  if (!text) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  return check(value) ? value : null;
}

export class TokenStore {
  constructor(private readonly store: SecureFileStore) {}
  isAvailable(): Promise<boolean> {
    return this.store.isAvailable();
  }
  read(): Promise<TokenSet | null> {
    return readRecord(this.store, TOKENS_CREDENTIAL, isTokenSet);
  }
  save(tokens: TokenSet): Promise<void> {
    const record: TokenSet = {
      accessToken: tokens.accessToken,
      ...(tokens.refreshToken !== undefined ? { refreshToken: tokens.refreshToken } : {}),
      ...(tokens.idToken !== undefined ? { idToken: tokens.idToken } : {}),
      tokenType: tokens.tokenType,
      scopes: tokens.scopes,
      expiresAt: tokens.expiresAt,
    };
    return this.store.write(TOKENS_CREDENTIAL, JSON.stringify(record));
  }
  clear(): Promise<void> {
    return this.store.delete(TOKENS_CREDENTIAL);
  }
}

export class PendingStore {
  constructor(private readonly store: SecureFileStore) {}
  read(): Promise<PendingAuthorization | null> {
    return readRecord(this.store, PENDING_CREDENTIAL, isPendingAuthorization);
  }
  save(pending: PendingAuthorization): Promise<void> {
    const { state, nonce, codeVerifier, createdAt } = pending;
    return this.store.write(PENDING_CREDENTIAL, JSON.stringify({ state, nonce, codeVerifier, createdAt }));
  }
  clear(): Promise<void> {
    return this.store.delete(PENDING_CREDENTIAL);
  }
}
