// Provider records for the tray's tests, built member by member.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "engine/core/provider.h"
#include "engine/services/subscription/subscription_quota.h"

namespace vevodaz::tray::test {

inline Provider provider(std::string id, std::string name) {
  Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.settings_config = boost::json::object{};
  return p;
}

inline ProviderMeta meta() { return ProviderMeta{}; }

inline UsageScript script(bool enabled, std::optional<std::string> template_type = std::nullopt) {
  UsageScript u;
  u.enabled = enabled;
  u.template_type = std::move(template_type);
  return u;
}

inline AuthBinding managed(std::string auth_provider, std::string account) {
  AuthBinding b;
  b.source = AuthBindingSource::ManagedAccount;
  b.auth_provider = std::move(auth_provider);
  b.account_id = std::move(account);
  return b;
}

inline services::subscription::SubscriptionQuota answered_quota() {
  services::subscription::QuotaTier tier;
  tier.name = "five_hour";
  tier.utilization = 50;
  services::subscription::SubscriptionQuota quota;
  quota.success = true;
  quota.tiers = {tier};
  return quota;
}

}  // namespace vevodaz::tray::test
