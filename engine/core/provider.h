// Provider: one configured upstream for one tool kind, as the providers table keeps it, and the
// small facts the proxy, the mode controller and the provider service derive from it.
//
//   Provider p{.id = "p1", .name = "Relay", .settings_config = settings};
//   auto [base_url, api_key] = p.resolve_usage_credentials(AppType::Claude, codex_config::usage_credentials);
//   Decimal m = provider::billing_multiplier(p);          // 1 unless a valid multiplier is set
//   if (p.uses_managed_account_auth()) { ... }
//
// A provider has no JSON form of its own: the database layer stores it field by field, with
// `settings_config` and `meta` as JSON texts. An absent `meta` and an empty one mean the same.
// Copies are deep; nothing is shared between copies. Every function here is pure, never fails
// and takes no lock (the Grok Build, Pi and Oh My Pi key lookups read the environment, and the
// Oh My Pi one its ".env" files).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/core/decimal.h"
#include "engine/core/provider_meta.h"

namespace vevodaz {

struct Provider {
  std::string id;  // unique within one tool kind
  std::string name;
  // The tool-specific settings document (an "env" object for Claude, "auth" plus a "config"
  // TOML text for Codex, ...).
  boost::json::value settings_config;
  std::optional<std::string> website_url;
  std::optional<std::string> category;  // "official" for seeded official providers
  std::optional<std::int64_t> created_at;  // Unix milliseconds
  std::optional<std::uint64_t> sort_index;
  std::optional<std::string> notes;
  std::optional<ProviderMeta> meta;
  std::optional<std::string> icon;  // an icon name or a "data:" URL
  std::optional<std::string> icon_color;
  bool in_failover_queue = false;

  friend bool operator==(const Provider&, const Provider&) = default;

  // The `providerType` option is exactly "xai_oauth" / "codex_oauth".
  bool is_xai_oauth() const;
  bool is_codex_oauth() const;
  // Whether requests are signed with an account the engine manages rather than a key of the
  // provider's own: a GitHub Copilot provider, a provider typed "xai_oauth" or "codex_oauth", or
  // one whose Claude base URL is the ChatGPT Codex back end over https.
  bool uses_managed_account_auth() const;
  // How a Codex settings object ({"auth": ..., "config": <config.toml text>}) gives its base URL
  // and key. Codex's readers live with Codex's files, above this module, so callers hand them in:
  // pass codex_config::usage_credentials (engine/tools/codex_config/login.h).
  using CodexUsageCredentials = std::pair<std::string, std::string> (*)(const boost::json::value& settings);
  // The base URL (trailing "/" removed) and API key that serve this provider's usage queries,
  // read from the settings document as the tool kind lays it out; either may be empty. `codex`
  // reads the Codex kind and must not be null.
  // Tool kinds whose own module reads the settings (Pi) are asked through the reader that module
  // registered (provider::register_usage_credential_reader); without one both texts are empty.
  std::pair<std::string, std::string> resolve_usage_credentials(AppType app, CodexUsageCredentials codex) const;
};

namespace provider {

// How a tool module reads the usage base URL and API key out of a provider's settings document.
// The provider record sits below the tool modules, so a module that owns a tool's settings layout
// registers its reader when the tool layer is set up (tools::install_usage_credential_readers).
using UsageCredentialReader = std::pair<std::string, std::string> (*)(const boost::json::value& settings);
// Installs `reader` for `app`, replacing an earlier one; nullptr removes it. Process-wide and safe
// from any thread (one atomic slot per tool kind); a reader must itself be safe from any thread.
void register_usage_credential_reader(AppType app, UsageCredentialReader reader);
// The reader registered for `app`, nullptr when none.
UsageCredentialReader usage_credential_reader(AppType app);

inline constexpr std::string_view kBillingMultiplierError = "Billing multiplier must be a decimal from 0 to 1000.";

// Accepts a text that, trimmed, is made only of ASCII digits and "." and reads as a decimal from
// 0 to 1000 inclusive; the written precision is kept. Anything else gives kBillingMultiplierError.
[[nodiscard]] std::expected<Decimal, std::string> parse_billing_multiplier(std::string_view text);
// The provider's `billingMultiplier` when parse_billing_multiplier accepts it, else exactly 1.
Decimal billing_multiplier(const Provider& provider);

}  // namespace provider

}  // namespace vevodaz
