#include "engine/services/claude_account/snapshot/creds.h"

#include <cmath>
#include <limits>

#include <boost/json/object.hpp>

namespace vevodaz::services::claude_account::snapshot::creds {
namespace {

constexpr std::int64_t kMillisFrom = 100'000'000'000;  // below this a time is in seconds

const boost::json::object* oauth(const Secret& login) {
  const auto* value = login.object().if_contains("claudeAiOauth");
  return value ? value->if_object() : nullptr;
}

bool is_account_key(std::string_view key) {
  for (std::string_view k : kAccountKeys) {
    if (k == key) return true;
  }
  return false;
}

AppError verify_error(Check check) {
  switch (check) {
    case Check::Park:
      return AppError::localized("claude.snapshot.park_failed", "保存原来的 Claude 登录失败，没有切换",
                                 "Saving the previous Claude sign-in failed, so nothing was switched.");
    case Check::Backup:
      return AppError::localized("claude.snapshot.backup_failed", "备份账号原有的 Claude 登录失败，没有切换",
                                 "Backing up the account's existing Claude sign-in failed, so nothing was switched.");
    case Check::Verify:
      break;
  }
  return AppError::localized("claude.snapshot.verify_failed", "写入 Claude Code 的登录后读回不一致，请重试",
                             "The Claude Code sign-in read back differently after writing. Try again.");
}

AppError owner_unknown_error() {
  return AppError::localized(
      "claude.snapshot.owner_unknown",
      "认不出 Claude Code 现在登录的是哪个账号（登录资料不完整或不一致），没有切换。运行一次 claude 让它补全资料后再试",
      "Can't tell which account Claude Code is signed in to right now (its profile is missing or inconsistent), so "
      "nothing was switched. Run claude once so it can fill in the profile, then try again.");
}

}  // namespace

bool signed_in(const Secret& login) {
  const auto* o = oauth(login);
  if (o == nullptr) return false;
  const auto* token = o->if_contains("refreshToken");
  return token != nullptr && token->is_string() && !token->get_string().empty();
}

std::optional<std::int64_t> expiry_millis(const Secret& login) {
  const auto* o = oauth(login);
  const auto* value = o ? o->if_contains("refreshTokenExpiresAt") : nullptr;
  if (value == nullptr) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t n = 0;
  if (value->is_int64()) {
    n = value->get_int64();
  } else if (value->is_uint64()) {
    n = value->get_uint64() > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value->get_uint64());
  } else if (value->is_double()) {
    const double d = std::trunc(value->get_double());
    if (std::isnan(d)) return std::nullopt;
    n = d >= 9.2233720368547758e18 ? kMax : d <= -9.2233720368547758e18 ? kMin : static_cast<std::int64_t>(d);
  } else {
    return std::nullopt;
  }
  if (n >= kMillisFrom) return n;
  if (n < kMin / 1000) return kMin;
  return n * 1000;
}

void note_expiry(std::map<std::string, std::int64_t>& login_expiry, const std::string& account_key,
                 const Secret& login) {
  if (auto at = expiry_millis(login)) {
    login_expiry[account_key] = *at;
  } else {
    login_expiry.erase(account_key);
  }
}

Result<std::optional<Secret>> read_login(CredentialStore& store, const Slot& slot, const Clock& clock) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch()).count();
  VZ_TRY(std::optional<Secret> login, store.read(slot));
  if (!login || !signed_in(*login)) return std::optional<Secret>();
  if (auto expires = expiry_millis(*login); expires && *expires <= now) return std::optional<Secret>();
  return login;
}

std::optional<std::string> credential_org(const Secret& login) {
  const auto* org = login.object().if_contains("organizationUuid");
  if (org == nullptr || !org->is_string()) return std::nullopt;
  return std::string(org->get_string());
}

Result<void> write_verified(CredentialStore& store, const Slot& slot, const Secret& login, Check check,
                            const WriteGate& gate) {
  VZ_TRY_VOID(store.write(slot, login, gate));
  return read_back(store, slot, login, check);
}

Result<void> read_back(CredentialStore& store, const Slot& slot, const Secret& login, Check check) {
  VZ_TRY(std::optional<Secret> back, store.read(slot));
  if (!back || back->fingerprint() != login.fingerprint()) return std::unexpected(verify_error(check));
  return {};
}

std::optional<Secret> without_account_keys(const Secret& login) {
  boost::json::object rest;
  for (const auto& member : login.object()) {
    if (!is_account_key(member.key())) rest.emplace(member.key(), member.value());
  }
  if (rest.empty()) return std::nullopt;
  return Secret(std::move(rest));
}

Result<void> strip_account_keys(CredentialStore& store, const Slot& slot, const Secret& login,
                                const WriteGate& gate) {
  if (auto rest = without_account_keys(login)) return store.write(slot, *rest, gate);
  return store.remove(slot, gate);
}

std::string account_fingerprint(const Secret& login) {
  boost::json::object account;
  for (std::string_view key : kAccountKeys) {
    if (const auto* value = login.object().if_contains(key)) account.emplace(key, *value);
  }
  return Secret(std::move(account)).fingerprint();
}

Secret merge(const std::optional<Secret>& base, const Secret& other) {
  boost::json::object out;
  if (base) {
    if (auto rest = without_account_keys(*base)) out = std::move(rest->object());
  }
  for (std::string_view key : kAccountKeys) {
    if (const auto* value = other.object().if_contains(key)) out[key] = *value;
  }
  return Secret(std::move(out));
}

Result<std::optional<Identity>> owner_of(const std::optional<Secret>& login,
                                         const std::optional<boost::json::value>& profile) {
  if (!login || !signed_in(*login)) return std::optional<Identity>();
  std::optional<Identity> who = profile ? identity::identity_from_profile(*profile) : std::nullopt;
  if (!who) return std::unexpected(owner_unknown_error());
  std::optional<std::string> profile_org;
  if (const auto* root = profile->if_object()) {
    if (const auto* account = root->if_contains("oauthAccount"); account && account->is_object()) {
      if (const auto* org = account->get_object().if_contains("organizationUuid"); org && org->is_string()) {
        profile_org = std::string(org->get_string());
      }
    }
  }
  const auto login_org = credential_org(*login);
  if (profile_org && login_org && *profile_org != *login_org) return std::unexpected(owner_unknown_error());
  return who;
}

}  // namespace vevodaz::services::claude_account::snapshot::creds
