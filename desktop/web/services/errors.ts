// The error vocabulary of sign-in and the service clients: one base type with a stable text code and
// a Chinese message the screens may show as it is.

export const SILENT_AUTH_CODES = [
  "login_required",
  "interaction_required",
  "consent_required",
  "account_selection_required",
] as const;
export type SilentAuthCode = (typeof SILENT_AUTH_CODES)[number];

/** Refusals of a refresh that end the sign-in instead of being retried later. */
export const REAUTHENTICATION_CODES = [
  "oidc_invalid_grant",
  "oidc_invalid_client",
  "oidc_unauthorized_client",
  "oidc_invalid_scope",
] as const;

export const AUTH_FAILED_MESSAGE = "授权失败，请稍后重试。";

export class ClientAuthError extends Error {
  readonly code: string;
  constructor(message: string, code: string, options?: { cause?: unknown }) {
    super(message, options);
    this.code = code;
    this.name = "ClientAuthError";
  }
}

export class OidcConfigurationError extends ClientAuthError {
  constructor(message = "未配置 OIDC issuer。") {
    super(message, "oidc_not_configured");
    this.name = "OidcConfigurationError";
  }
}

export class CallbackValidationError extends ClientAuthError {
  constructor(message: string) {
    super(message, "invalid_callback");
    this.name = "CallbackValidationError";
  }
}

export class CredentialStorageUnavailableError extends ClientAuthError {
  constructor(options?: { cause?: unknown }) {
    super("登录已阻止：本地凭证存储不可用，令牌未被接收或保存。", "credential_storage_unavailable", options);
    this.name = "CredentialStorageUnavailableError";
  }
}

export class ReauthenticationRequiredError extends ClientAuthError {
  constructor(message = "登录已失效，需要重新授权。", options?: { cause?: unknown }) {
    super(message, "reauthentication_required", options);
    this.name = "ReauthenticationRequiredError";
  }
}

export class TransientAuthError extends ClientAuthError {
  declare readonly status?: number;
  declare readonly retryAfterSeconds?: number;
  constructor(
    message = "登录服务暂时不可用，请稍后重试。",
    details: { cause?: unknown; status?: number; retryAfterSeconds?: number } = {},
  ) {
    super(message, "auth_temporarily_unavailable", { cause: details.cause });
    this.name = "TransientAuthError";
    if (details.status !== undefined) this.status = details.status;
    if (details.retryAfterSeconds !== undefined) this.retryAfterSeconds = details.retryAfterSeconds;
  }
}

export class SilentAuthRequiredError extends ClientAuthError {
  constructor(code: SilentAuthCode | string, message = "需要登录。") {
    super(message, code);
    this.name = "SilentAuthRequiredError";
  }
}

export class PlatformNotSupportedError extends ClientAuthError {
  constructor(message: string) {
    super(message, "platform_not_supported");
    this.name = "PlatformNotSupportedError";
  }
}

export class ApiError extends ClientAuthError {
  readonly status: number;
  declare readonly serverCode?: string;
  constructor(message: string, status: number, serverCode?: string) {
    super(message, `http_${status}`);
    this.name = "ApiError";
    this.status = status;
    if (serverCode !== undefined) this.serverCode = serverCode;
  }
}

/** Any failure as a `ClientAuthError`; a foreign error keeps its message under "oidc_failed". */
export function toClientAuthError(failure: unknown): ClientAuthError {
  if (failure instanceof ClientAuthError) return failure;
  if (failure instanceof Error) return new ClientAuthError(failure.message, "oidc_failed", { cause: failure });
  return new ClientAuthError(AUTH_FAILED_MESSAGE, "oidc_failed", { cause: failure });
}

export function isReauthenticationRequired(value: unknown): boolean {
  return typeof value === "object" && value !== null && (value as { code?: unknown }).code === "reauthentication_required";
}

export function isSilentAuthError(code: unknown): code is SilentAuthCode {
  return typeof code === "string" && (SILENT_AUTH_CODES as readonly string[]).includes(code);
}

export function isReauthenticationCode(code: unknown): boolean {
  return typeof code === "string" && (REAUTHENTICATION_CODES as readonly string[]).includes(code);
}
