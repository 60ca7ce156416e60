#include "engine/proxy/forwarder/managed_auth.h"

#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/provider_meta.h"
#include "engine/proxy/forwarder/seams.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::forwarder {
namespace {

// Sign-in managers with scripted accounts: a default account per family (none when empty) and a
// token or an error per account. Records which accounts were asked for a token.
class ScriptedSignIn final : public SignInManagers {
 public:
  std::optional<std::string> codex_default, copilot_default, xai_default;
  std::map<std::string, std::expected<std::string, std::string>> tokens;
  std::map<std::string, std::expected<std::optional<std::string>, std::string>> workspaces;
  std::optional<std::string> migration_error;

  boost::asio::awaitable<std::optional<std::string>> codex_resolve_default_account_id(
      std::optional<std::string>) const override {
    co_return codex_default;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> codex_token_for_account(
      std::string account) const override {
    co_return token_of(account);
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> codex_chatgpt_account_id_for_account(
      std::string account) const override {
    auto it = workspaces.find(account);
    if (it == workspaces.end()) co_return std::optional<std::string>{};
    co_return it->second;
  }
  boost::asio::awaitable<std::optional<std::string>> copilot_resolve_default_account_id() const override {
    co_return copilot_default;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> copilot_token_for_account(
      std::string account) const override {
    co_return token_of(account);
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> copilot_api_endpoint(std::string) const override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::optional<std::string>> xai_resolve_default_account_id() const override {
    co_return xai_default;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> xai_token_for_account(
      std::string account) const override {
    co_return token_of(account);
  }
  boost::asio::awaitable<std::expected<void, std::string>> copilot_ensure_migration_for_default() const override {
    if (migration_error) co_return std::unexpected(*migration_error);
    co_return std::expected<void, std::string>{};
  }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::expected<std::string, std::string> token_of(const std::string& account) const {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(account);
    }
    auto it = tokens.find(account);
    if (it == tokens.end()) return std::unexpected("账号不存在: " + account);
    return it->second;
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

Provider provider_bound_to(std::optional<std::string> family, std::optional<std::string> account) {
  Provider provider;
  provider.id = "p";
  provider.meta = ProviderMeta{};
  if (family && account) {
    if (*family == "github_copilot") {
      provider.meta->github_account_id = account;
    } else {
      provider.meta->auth_binding =
          AuthBinding{.source = AuthBindingSource::ManagedAccount, .auth_provider = *family, .account_id = *account};
    }
  }
  return provider;
}

class ManagedAuthTest : public ::testing::Test {
 protected:
  std::expected<ManagedCredential, ProxyError> resolve(AuthStrategy strategy, const Provider& provider,
                                                      const SignInManagers* sign_in) {
    const AuthInfo given{"PROXY_MANAGED", std::string("second"), strategy};
    return io_.run(resolve_managed_credential(given, provider, sign_in));
  }
  testing::IoRunner io_;
};

TEST_F(ManagedAuthTest, RefusalsCarryTheFamilysText) {
  ScriptedSignIn empty;  // no accounts at all
  ScriptedSignIn broken;
  broken.copilot_default = "gh";
  broken.codex_default = "cx";
  broken.xai_default = "xa";
  broken.tokens = {{"gh", std::unexpected(std::string("Copilot 令牌请求失败"))},
                   {"cx", std::unexpected(std::string("refresh failed"))},
                   {"xa", std::unexpected(std::string("expired"))}};
  ScriptedSignIn unresolved;
  unresolved.codex_default = "cx";
  unresolved.tokens = {{"cx", std::string("tok")}};
  unresolved.workspaces = {{"cx", std::unexpected(std::string("store unreadable"))}};
  struct Case {
    AuthStrategy strategy;
    const SignInManagers* sign_in;
    std::string text;
  };
  const std::vector<Case> cases = {
      {AuthStrategy::GitHubCopilot, nullptr, "GitHub Copilot 认证不可用（无 AppHandle）"},
      {AuthStrategy::CodexOAuth, nullptr, "Codex OAuth 认证不可用（无 AppHandle）"},
      {AuthStrategy::XaiOAuth, nullptr, "xAI OAuth 认证不可用（无 AppHandle）"},
      {AuthStrategy::GitHubCopilot, &empty, "GitHub Copilot 认证失败: GitHub 令牌无效或已过期"},
      {AuthStrategy::CodexOAuth, &empty, "Codex OAuth 认证失败: 无可用的 ChatGPT 账号"},
      {AuthStrategy::XaiOAuth, &empty, "xAI OAuth 认证失败: 账号不存在: 无可用的 xAI 账号，请登录或重新登录"},
      {AuthStrategy::GitHubCopilot, &broken, "GitHub Copilot 认证失败: Copilot 令牌请求失败"},
      {AuthStrategy::CodexOAuth, &broken, "Codex OAuth 认证失败: refresh failed"},
      {AuthStrategy::XaiOAuth, &broken, "xAI OAuth 认证失败: expired"},
      {AuthStrategy::CodexOAuth, &unresolved, "Codex OAuth 账号解析失败: store unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = resolve(c.strategy, provider_bound_to(std::nullopt, std::nullopt), c.sign_in);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProxyError::auth(c.text));
  }
  EXPECT_TRUE(empty.asked().empty());  // no token request without an account
}

TEST_F(ManagedAuthTest, BoundAccountWinsOverTheDefaultAndItsTokenReplacesTheKey) {
  ScriptedSignIn sign_in;
  sign_in.copilot_default = "gh-default";
  sign_in.codex_default = "cx-default";
  sign_in.xai_default = "xa-default";
  sign_in.tokens = {{"gh-bound", std::string("gh-token")}, {"cx-bound", std::string("cx-token")},
                    {"xa-bound", std::string("xa-token")}, {"gh-default", std::string("wrong")},
                    {"cx-default", std::string("wrong")}, {"xa-default", std::string("wrong")}};
  sign_in.workspaces = {{"cx-bound", std::optional<std::string>("ws-1")}};

  struct Case {
    AuthStrategy strategy;
    std::string family;
    std::string account;
    std::string token;
  };
  for (const Case& c : std::vector<Case>{{AuthStrategy::GitHubCopilot, "github_copilot", "gh-bound", "gh-token"},
                                         {AuthStrategy::CodexOAuth, "codex_oauth", "cx-bound", "cx-token"},
                                         {AuthStrategy::XaiOAuth, "xai_oauth", "xa-bound", "xa-token"}}) {
    SCOPED_TRACE(c.family);
    auto result = resolve(c.strategy, provider_bound_to(c.family, c.account), &sign_in);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(result->auth.api_key, c.token);
    EXPECT_EQ(result->auth.access_token, std::nullopt);
    EXPECT_EQ(result->auth.strategy, c.strategy);
    EXPECT_EQ(result->chatgpt_token, c.strategy == AuthStrategy::CodexOAuth);
    EXPECT_EQ(result->chatgpt_account_id,
              c.strategy == AuthStrategy::CodexOAuth ? std::optional<std::string>("ws-1") : std::nullopt);
  }
  EXPECT_EQ(sign_in.asked(), (std::vector<std::string>{"gh-bound", "cx-bound", "xa-bound"}));
}

TEST_F(ManagedAuthTest, DefaultAccountsAndPlainKeys) {
  ScriptedSignIn sign_in;
  sign_in.copilot_default = "gh";
  sign_in.tokens = {{"gh", std::string("gh-token")}};
  auto copilot = resolve(AuthStrategy::GitHubCopilot, provider_bound_to(std::nullopt, std::nullopt), &sign_in);
  ASSERT_TRUE(copilot.has_value());
  EXPECT_EQ(copilot->auth.api_key, "gh-token");

  sign_in.migration_error = "迁移失败";
  auto migration = resolve(AuthStrategy::GitHubCopilot, provider_bound_to(std::nullopt, std::nullopt), &sign_in);
  ASSERT_FALSE(migration.has_value());
  EXPECT_EQ(migration.error(), ProxyError::auth("GitHub Copilot 认证失败: 迁移失败"));

  // Key strategies are handed back untouched, sign-in or not.
  auto key = resolve(AuthStrategy::Bearer, provider_bound_to(std::nullopt, std::nullopt), nullptr);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->auth.api_key, "PROXY_MANAGED");
  EXPECT_EQ(key->auth.access_token, std::optional<std::string>("second"));
  EXPECT_FALSE(key->chatgpt_token);
}

// A failed Copilot sign-in is logged with the account and the sign-in's own text; no record of
// the attempt, failed or not, holds a token.
TEST_F(ManagedAuthTest, CopilotLogLinesHoldNoToken) {
  ScriptedSignIn sign_in;
  sign_in.copilot_default = "gh";
  sign_in.tokens = {{"gh", std::string("tid=copilot-secret-1")},
                    {"gh-broken", std::unexpected(std::string("Copilot 令牌获取失败: 500 Internal Server Error: oops"))}};
  testing::LogCapture logs;
  auto ok = resolve(AuthStrategy::GitHubCopilot, provider_bound_to(std::nullopt, std::nullopt), &sign_in);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  auto failed = resolve(AuthStrategy::GitHubCopilot, provider_bound_to("github_copilot", "gh-broken"), &sign_in);
  ASSERT_FALSE(failed.has_value());
  auto again = resolve(AuthStrategy::GitHubCopilot, provider_bound_to("github_copilot", "gh"), &sign_in);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();

  EXPECT_EQ(logs.count("proxy::forwarder", spdlog::level::err,
                       "[Copilot] 获取 Copilot token 失败 (account=gh-broken): Copilot 令牌获取失败: 500 Internal "
                       "Server Error: oops"),
            1);
  const auto records = logs.records();
  EXPECT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_EQ(r.message.find("copilot-secret-1"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("second"), std::string::npos) << r.message;  // the credential it was handed
  }
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
