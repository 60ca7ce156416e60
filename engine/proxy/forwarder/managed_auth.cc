#include "engine/proxy/forwarder/managed_auth.h"

#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

#include "engine/core/log.h"
#include "engine/core/provider_meta.h"
#include "engine/proxy/forwarder/seams.h"

namespace vevodaz::proxy::forwarder {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::forwarder");
  return l;
}

std::optional<std::string> bound_account(const Provider& provider, std::string_view family) {
  if (!provider.meta) return std::nullopt;
  return provider.meta->managed_account_id_for(family);
}

// The token of the Copilot family, or the sign-in error's text.
boost::asio::awaitable<std::expected<std::string, std::string>> copilot_token(
    const SignInManagers& sign_in, const std::optional<std::string>& bound) {
  if (bound) {
    logger()->debug("[Copilot] 使用指定账号 {} 获取 token", *bound);
    co_return co_await sign_in.copilot_token_for_account(*bound);
  }
  logger()->debug("[Copilot] 使用默认账号获取 token");
  auto migrated = co_await sign_in.copilot_ensure_migration_for_default();
  if (!migrated) co_return std::unexpected(std::move(migrated).error());
  auto account = co_await sign_in.copilot_resolve_default_account_id();
  if (!account) co_return std::unexpected(std::string("GitHub 令牌无效或已过期"));
  co_return co_await sign_in.copilot_token_for_account(*account);
}

boost::asio::awaitable<std::expected<ManagedCredential, ProxyError>> copilot_credential(
    const AuthInfo& given, const Provider& provider, const SignInManagers* sign_in) {
  AuthInfo credential = given;
  if (sign_in == nullptr) {
    logger()->error("[Copilot] AppHandle 不可用");
    co_return std::unexpected(ProxyError::auth("GitHub Copilot 认证不可用（无 AppHandle）"));
  }
  const auto bound = bound_account(provider, "github_copilot");
  auto token = co_await copilot_token(*sign_in, bound);
  const std::string account_text = bound.value_or("default");
  if (!token) {
    logger()->error("[Copilot] 获取 Copilot token 失败 (account={}): {}", account_text, token.error());
    co_return std::unexpected(ProxyError::auth("GitHub Copilot 认证失败: " + token.error()));
  }
  logger()->debug("[Copilot] 成功获取 Copilot token (account={})", account_text);
  credential.api_key = std::move(*token);
  credential.access_token.reset();
  co_return ManagedCredential{.auth = std::move(credential)};
}

boost::asio::awaitable<std::expected<ManagedCredential, ProxyError>> chatgpt_credential(
    const AuthInfo& given, const Provider& provider, const SignInManagers* sign_in) {
  AuthInfo credential = given;
  if (sign_in == nullptr) {
    logger()->error("[CodexOAuth] AppHandle 不可用");
    co_return std::unexpected(ProxyError::auth("Codex OAuth 认证不可用（无 AppHandle）"));
  }
  auto account = bound_account(provider, "codex_oauth");
  if (!account) account = co_await sign_in->codex_resolve_default_account_id(std::nullopt);
  if (!account) co_return std::unexpected(ProxyError::auth("Codex OAuth 认证失败: 无可用的 ChatGPT 账号"));
  logger()->debug("[CodexOAuth] 使用指定账号 {} 获取 token", *account);
  auto token = co_await sign_in->codex_token_for_account(*account);
  if (!token) {
    logger()->error("[CodexOAuth] 获取 access_token 失败: {}", token.error());
    co_return std::unexpected(ProxyError::auth("Codex OAuth 认证失败: " + token.error()));
  }
  auto workspace = co_await sign_in->codex_chatgpt_account_id_for_account(*account);
  if (!workspace) co_return std::unexpected(ProxyError::auth("Codex OAuth 账号解析失败: " + workspace.error()));
  logger()->debug("[CodexOAuth] 成功获取 access_token (account={})", workspace->value_or("default"));
  credential.api_key = std::move(*token);
  credential.access_token.reset();
  co_return ManagedCredential{.auth = std::move(credential), .chatgpt_account_id = std::move(*workspace),
                              .chatgpt_token = true};
}

boost::asio::awaitable<std::expected<ManagedCredential, ProxyError>> xai_credential(
    const AuthInfo& given, const Provider& provider, const SignInManagers* sign_in) {
  AuthInfo credential = given;
  if (sign_in == nullptr) co_return std::unexpected(ProxyError::auth("xAI OAuth 认证不可用（无 AppHandle）"));
  const auto bound = bound_account(provider, "xai_oauth");
  std::optional<std::string> account = bound;
  if (!account) account = co_await sign_in->xai_resolve_default_account_id();
  std::expected<std::string, std::string> token =
      std::unexpected(std::string("账号不存在: 无可用的 xAI 账号，请登录或重新登录"));
  if (account) token = co_await sign_in->xai_token_for_account(*account);
  if (!token) {
    logger()->error("[XaiOAuth] 获取 access_token 失败: {}", token.error());
    co_return std::unexpected(ProxyError::auth("xAI OAuth 认证失败: " + token.error()));
  }
  logger()->debug("[XaiOAuth] 成功获取 access_token (account={})", bound.value_or("default"));
  credential.api_key = std::move(*token);
  credential.access_token.reset();
  co_return ManagedCredential{.auth = std::move(credential)};
}

}  // namespace

bool is_managed_strategy(AuthStrategy strategy) {
  return strategy == AuthStrategy::GitHubCopilot || strategy == AuthStrategy::CodexOAuth ||
         strategy == AuthStrategy::XaiOAuth;
}

boost::asio::awaitable<std::expected<ManagedCredential, ProxyError>> resolve_managed_credential(
    const AuthInfo& credential, const Provider& provider, const SignInManagers* sign_in) {
  switch (credential.strategy) {
    case AuthStrategy::GitHubCopilot:
      co_return co_await copilot_credential(credential, provider, sign_in);
    case AuthStrategy::CodexOAuth:
      co_return co_await chatgpt_credential(credential, provider, sign_in);
    case AuthStrategy::XaiOAuth:
      co_return co_await xai_credential(credential, provider, sign_in);
    default:
      co_return ManagedCredential{.auth = credential};
  }
}

}  // namespace vevodaz::proxy::forwarder
