#include "engine/tools/codex_config/config_values.h"

#include <string.h>

#include <exception>

#include "engine/core/toml_cache.h"
#include "engine/core/toml_read.h"
#include "engine/core/unicode_text.h"
#include "engine/tools/codex_config/toml_values.h"

namespace vevodaz::codex_config {

bool mentions_key(std::string_view text, std::string_view key) {
  if (key.empty()) return true;
  return ::memmem(text.data(), text.size(), key.data(), key.size()) != nullptr;
}

std::optional<toml::table> parse_config_toml(std::string_view text) { return parse_toml(text); }

std::optional<std::string> active_provider_str(const toml::table& config, std::string_view key) {
  if (const auto* id = config.get_as<std::string>("model_provider")) {
    const auto* providers = config.get_as<toml::table>("model_providers");
    const auto* table = providers ? providers->get_as<toml::table>(id->get()) : nullptr;
    if (const auto* value = table ? table->get_as<std::string>(key) : nullptr) return value->get();
  }
  if (const auto* value = config.get_as<std::string>(key)) return value->get();
  return std::nullopt;
}

std::optional<std::string> extract_codex_base_url(std::string_view config_text) {
  auto doc = parse_toml_shared(config_text);
  if (!doc) return std::nullopt;
  return active_provider_str(*doc, "base_url");
}

std::optional<std::uint64_t> extract_codex_top_level_u64(std::string_view config_text, std::string_view key) {
  auto doc = parse_config_toml(config_text);
  if (!doc) return std::nullopt;
  const auto* value = doc->get_as<std::int64_t>(key);
  if (!value || value->get() <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(value->get());
}

std::optional<std::string> codex_top_level_model(std::string_view config_text) {
  auto doc = parse_toml_shared(config_text);
  if (!doc) return std::nullopt;
  return codex_top_level_model(*doc);
}

std::optional<std::string> codex_top_level_model(const toml::table& config) {
  const auto* value = config.get_as<std::string>("model");
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(value->get());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

CodexAuthStoreMode codex_config_auth_store_mode(std::string_view config_text) {
  constexpr std::string_view kKey = "cli_auth_credentials_store";
  if (!mentions_key(config_text, kKey)) return CodexAuthStoreMode::File;
  auto doc = parse_config_toml(config_text);
  if (!doc) return CodexAuthStoreMode::Unrecognized;
  const auto* value = doc->get_as<std::string>(kKey);
  if (!value) return CodexAuthStoreMode::File;
  const std::string& mode = value->get();
  if (mode == "file") return CodexAuthStoreMode::File;
  if (mode == "keyring") return CodexAuthStoreMode::Keyring;
  if (mode == "auto") return CodexAuthStoreMode::Auto;
  if (mode == "ephemeral") return CodexAuthStoreMode::Ephemeral;
  return CodexAuthStoreMode::Unrecognized;
}

}  // namespace vevodaz::codex_config
