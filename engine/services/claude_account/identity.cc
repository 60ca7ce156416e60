#include "engine/services/claude_account/identity.h"

#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/unicode_text.h"

namespace vevodaz::services::claude_account::identity {
namespace {

// The member `key` of `object` as a trimmed, non-blank text.
std::optional<std::string> trimmed_text(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = trim_unicode_whitespace(std::string_view(value->get_string()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<Identity> identity_from_profile(const boost::json::value& profile) {
  const auto* root = profile.if_object();
  if (root == nullptr) return std::nullopt;
  const auto* account_value = root->if_contains("oauthAccount");
  const auto* account = account_value ? account_value->if_object() : nullptr;
  if (account == nullptr) return std::nullopt;
  auto id = trimmed_text(*account, "accountUuid");
  if (!id) return std::nullopt;
  Identity out;
  out.key = *id + ":" + trimmed_text(*account, "organizationUuid").value_or("");
  out.email = trimmed_text(*account, "emailAddress");
  out.org_name = trimmed_text(*account, "organizationName");
  return out;
}

}  // namespace vevodaz::services::claude_account::identity
