#include "engine/services/kimi_oauth/kimi_oauth.h"

#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"
#include "engine/services/kimi_oauth/account.h"
#include "engine/services/kimi_oauth/lock.h"

namespace vevodaz::services::kimi_oauth {
namespace {

namespace fs = std::filesystem;
using boost::json::object;
using boost::json::value;

const value* member(const value& v, std::string_view key) {
  const object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// "/provider/oauth" of a Kimi OAuth provider's settings (null when absent).
const value& oauth_of(const value& settings) {
  static const value kNull;
  const value* provider = member(settings, "provider");
  const value* oauth = provider ? member(*provider, "oauth") : nullptr;
  return oauth ? *oauth : kNull;
}

bool valid_credential_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_kimi_oauth_provider(const boost::json::value& settings) {
  const value* provider = member(settings, "provider");
  if (provider == nullptr) return false;
  const value* type = member(*provider, "type");
  if (type == nullptr || !type->is_string() || type->get_string() != "kimi") return false;
  const value* key = member(oauth_of(settings), "key");
  return key && key->is_string() && !trim_unicode_whitespace(std::string_view(key->get_string())).empty();
}

std::expected<std::filesystem::path, std::string> credential_path(const std::filesystem::path& data_dir,
                                                                   const boost::json::value& oauth) {
  const value* key = member(oauth, "key");
  if (key == nullptr || !key->is_string()) return std::unexpected(std::string("Missing Kimi OAuth reference"));
  std::string_view name = key->get_string();
  if (name.size() > 5 && name.starts_with("oauth/")) name.remove_prefix(6);
  if (!valid_credential_name(name)) return std::unexpected(std::string("Invalid Kimi OAuth credential name"));
  const value* storage = member(oauth, "storage");
  if (storage && storage->is_string() && storage->get_string() != "file") {
    return std::unexpected(std::string("This Kimi login uses a keyring; manage it in Kimi Code"));
  }
  return data_dir / "credentials" / (std::string(name) + ".json");
}

Result<void> ensure_profile_signed_in(const std::filesystem::path& data_dir, const boost::json::value& settings) {
  if (!is_kimi_oauth_provider(settings)) return {};
  if (account::ensure_signed_in(data_dir, oauth_of(settings))) return {};
  return std::unexpected(AppError::localized(
      "kimi.account.not_signed_in", "这个 Kimi 账号没有在本机登录，请到授权中心登录后再切换",
      "This Kimi account is not signed in on this computer; sign in from the Authorization Center first"));
}

std::expected<void, std::string> forget_removed_profile(const std::filesystem::path& data_dir, std::string_view id,
                                                        const boost::json::value& settings,
                                                        const lock::Pacing& pacing) {
  if (!is_kimi_oauth_provider(settings)) return {};
  auto removed = account::remove_separate_credential_blocking(data_dir, oauth_of(settings), pacing);
  if (!removed) return removed;
  return account::update_store(account::store_path(), id);
}

std::expected<void, std::string> forget_removed_profile(const std::filesystem::path& data_dir, std::string_view id,
                                                        const boost::json::value& settings) {
  return forget_removed_profile(data_dir, id, settings, lock::Pacing{});
}

std::map<std::string, std::string> account_nicknames() {
  std::map<std::string, std::string> out;
  for (auto& [id, identity] : account::Store::load(account::store_path()).accounts) {
    if (identity.nickname) out.emplace(id, *identity.nickname);
  }
  return out;
}

}  // namespace vevodaz::services::kimi_oauth
