// Managed sign-in credentials of one attempt: GitHub Copilot, ChatGPT (Codex OAuth) and xAI OAuth
// providers carry no usable key of their own; their adapter names the family in the credential's
// strategy, and the attempt asks that family's sign-in manager for a valid token at request time.
//
//   auto managed = co_await resolve_managed_credential(*credential, provider, sign_in);
//   if (!managed) co_return std::unexpected(managed.error());   // AuthError, texts below
//   credential = managed->auth;                                  // the token as the key
//   if (managed->chatgpt_token) headers_for_session(...);        // Codex session headers
//
// The account is the one the provider is bound to (`ProviderMeta::managed_account_id_for`), else
// the manager's default account. `sign_in` is null when no desktop application (and so no sign-in
// manager) is present: every managed strategy then fails with its "无 AppHandle" error and nothing
// is asked. Every other strategy passes the credential through untouched, without awaiting.
// Errors are `AuthError` whose text keeps the manager's own error text; tokens are never logged.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/core/provider.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/adapter.h"

namespace vevodaz::proxy::forwarder {

class SignInManagers;

struct ManagedCredential {
  // The credential to sign with: for a managed strategy the token as the key and no second value.
  AuthInfo auth;
  // ChatGPT family only: the workspace id of the account, when the manager knows one.
  std::optional<std::string> chatgpt_account_id;
  // The key is a managed ChatGPT token (turns the Codex session headers on).
  bool chatgpt_token = false;
};

// True for the three strategies whose key comes from a sign-in manager.
bool is_managed_strategy(AuthStrategy strategy);

// The credential an attempt signs with (see the top of this file). `sign_in` may be null.
[[nodiscard]] boost::asio::awaitable<std::expected<ManagedCredential, ProxyError>> resolve_managed_credential(
    const AuthInfo& credential, const Provider& provider, const SignInManagers* sign_in);

}  // namespace vevodaz::proxy::forwarder
