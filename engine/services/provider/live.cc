#include "engine/services/provider/live.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <shared_mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_json.h"
#include "engine/core/log.h"
#include "engine/core/opencode_provider_config.h"
#include "engine/core/runtime.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json5/reader.h"
#include "engine/database/database.h"
#include "engine/mode/current.h"
#include "engine/mode/live_state.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/gemini/direct.h"
#include "engine/services/provider/grok/direct.h"
#include "engine/services/provider/mode_controller.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/settings/accessors.h"
#include "engine/settings/claude_paths.h"
#include "engine/tools/agy_config.h"
#include "engine/tools/claude_desktop_config.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/login.h"
#include "engine/tools/copilot_config.h"
#include "engine/tools/dsh_config/mcp_items.h"
#include "engine/tools/gemini_config.h"
#include "engine/tools/grok_config.h"
#include "engine/tools/hermes_config.h"
#include "engine/tools/modules.h"
#include "engine/tools/openclaw_config.h"
#include "engine/tools/opencode_config.h"

namespace vevodaz::services::provider::live {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("vevodaz_lib::services::provider::live");
  return l;
}

// The GitHub Copilot CLI product page, stored with the imported Copilot row.
constexpr std::string_view kCopilotWebsite = "https://github.com/features/copilot/cli";

// Whether the path's metadata can be read (following links): what "the file exists" means to the
// readers here.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status);
}

boost::json::value to_value(const tools::ProviderMap& map) { return boost::json::value(map); }

bool is_text(const boost::json::value* v) { return v != nullptr && v->is_string(); }

// The legacy OpenCode fragment has a full definition: a non-blank "npm" text and a non-empty
// "models" object.
bool has_full_definition(const boost::json::value& fragment) {
  const auto* obj = fragment.if_object();
  if (!obj) return false;
  const auto* npm = obj->if_contains("npm");
  if (!is_text(npm) || trim_unicode_whitespace(std::string_view(npm->get_string())).empty()) return false;
  const auto* models = obj->if_contains("models");
  return models && models->is_object() && !models->get_object().empty();
}

bool has_member(const boost::json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj && obj->contains(key);
}

Result<void> write_opencode(const tools::Modules& m, const Provider& provider) {
  if (tools::omo_variant_of(provider.category)) return {};
  std::optional<OpenCodeConfigFormat> format;
  if (provider.meta) format = provider.meta->opencode_config_format;
  VZ_TRY(auto fragment, m.opencode->provider_fragment(provider.id, provider.settings_config, format));
  if (fragment.native) return m.opencode->set_provider_with_format(provider.id, fragment.value, true);
  if (!has_full_definition(fragment.value)) {
    VZ_TRY(auto existing, m.opencode->get_providers());
    if (!existing.contains(provider.id)) {
      return std::unexpected(AppError::localized(
          "provider.opencode.custom_definition_required",
          "新的 OpenCode 供应商标识需要填写 npm 包和至少一个模型；只有配置中已有的同名供应商可以沿用默认定义",
          "A new OpenCode provider ID requires an npm package and at least one model; only an existing ID in the "
          "live config may inherit defaults"));
    }
  }
  auto typed = read_opencode_provider_config(fragment.value);
  if (typed) {
    VZ_TRY_VOID(m.opencode->set_provider_with_format(provider.id, fragment.value, false));
    logger()->info("OpenCode provider '{}' written to live config", provider.id);
    return {};
  }
  logger()->warn("Failed to parse OpenCode provider config for '{}': {}", provider.id, typed.error().to_string());
  if (!has_member(fragment.value, "npm") && !has_member(fragment.value, "options")) {
    return std::unexpected(AppError::message(fmt::format(
        "OpenCode provider '{}' has invalid config structure for live config (must contain 'npm' or 'options')",
        provider.id)));
  }
  VZ_TRY_VOID(m.opencode->set_provider_with_format(provider.id, fragment.value, false));
  logger()->info("OpenCode provider '{}' written as raw JSON to live config", provider.id);
  return {};
}

Result<void> write_openclaw(const tools::Modules& m, const Provider& provider) {
  const boost::json::value& settings = provider.settings_config;
  auto typed_error = m.openclaw->typed_provider_error(settings);
  if (!typed_error) {
    VZ_TRY_VOID(m.openclaw->set_typed_provider(provider.id, settings));
    logger()->info("OpenClaw provider '{}' written to live config", provider.id);
    return {};
  }
  logger()->warn("Failed to parse OpenClaw provider config for '{}': {}", provider.id, *typed_error);
  if (!has_member(settings, "baseUrl") && !has_member(settings, "api") && !has_member(settings, "models")) {
    return std::unexpected(AppError::message(
        fmt::format("OpenClaw provider '{}' has invalid config structure for live config (must contain 'baseUrl', "
                    "'api', or 'models')",
                    provider.id)));
  }
  VZ_TRY_VOID(m.openclaw->set_provider(provider.id, settings));
  logger()->info("OpenClaw provider '{}' written as raw JSON to live config", provider.id);
  return {};
}

Result<database::Database*> database_of(const AppState& state) {
  if (!state.db) return std::unexpected(AppError::database("database is not open"));
  return state.db.get();
}

// Removal from a catalog tool whose whole directory may be missing.
template <typename Remove>
Result<void> remove_if_dir(const std::filesystem::path& dir, std::string_view tool, std::string_view id,
                           Remove&& remove) {
  if (!metadata_readable(dir)) {
    logger()->debug("{} config directory doesn't exist, skipping removal of '{}'", tool, id);
    return {};
  }
  VZ_TRY_VOID(remove());
  logger()->info("{} provider '{}' removed from live config", tool, id);
  return {};
}

AppError localized_missing(std::string_view key, std::string_view zh, std::string_view en) {
  return AppError::localized(key, zh, en);
}

// {"env": entries of .env, "config": settings.json or {}}, the shape both readers of Gemini give.
Result<boost::json::value> read_gemini_pair() {
  VZ_TRY(auto entries, gemini_config::read_gemini_env());
  boost::json::value env_json = gemini_config::env_to_json(entries);
  boost::json::value env = boost::json::object();
  if (const auto* obj = env_json.if_object()) {
    if (const auto* e = obj->if_contains("env")) env = *e;
  }
  boost::json::value settings = boost::json::object();
  const auto settings_path = gemini_config::get_gemini_settings_path();
  if (metadata_readable(settings_path)) {
    // Gemini CLI strips comments before it reads the file as JSON, and so does this reader.
    VZ_TRY(std::string text, config::json_file_detail::read_text(settings_path));
    auto uncommented = formats::json5::blank_comments(text);
    auto parsed = formats::json::parse(uncommented ? *uncommented : text);
    if (!parsed) return std::unexpected(AppError::json(settings_path, std::move(parsed).error()));
    settings = std::move(*parsed);
  }
  boost::json::object out;
  out["env"] = std::move(env);
  out["config"] = std::move(settings);
  return boost::json::value(std::move(out));
}

}  // namespace

Result<void> write_live_for_state(const AppState& state, AppType app, const Provider& provider) {
  const tools::Modules& m = tools::of(state);
  switch (app) {
    case AppType::Claude: {
      VZ_TRY(auto* db, database_of(state));
      VZ_TRY_VOID(claude_direct::write(*db, &provider, provider, std::nullopt));
      return {};
    }
    case AppType::ClaudeDesktop: {
      VZ_TRY(auto* db, database_of(state));
      VZ_TRY_VOID(m.claude_desktop->apply_provider(*db, provider));
      logger()->info("Claude Desktop 3P profile '{}' written for provider '{}'", claude_desktop_config::kProfileId,
                      provider.id);
      return {};
    }
    case AppType::Codex: {
      VZ_TRY(auto* db, database_of(state));
      const mode::PendingTarget empty;
      return m.codex->write_direct(*db, *m.codex_oauth, "apply", &provider, provider, empty);
    }
    case AppType::Gemini: {
      VZ_TRY(auto* db, database_of(state));
      VZ_TRY_VOID(gemini_direct::reapply(*db, provider));
      return {};
    }
    case AppType::GrokBuild: {
      VZ_TRY(auto* db, database_of(state));
      VZ_TRY_VOID(grok_direct::write(*db, "apply", &provider, provider, std::nullopt));
      return {};
    }
    case AppType::OpenCode:
      return write_opencode(m, provider);
    case AppType::OpenClaw:
      return write_openclaw(m, provider);
    case AppType::Hermes:
      VZ_TRY_VOID(m.hermes->set_provider(provider.id, provider.settings_config));
      logger()->debug("Hermes provider '{}' written to live config", provider.id);
      return {};
    case AppType::Pi:
      return std::unexpected(AppError::invalid_input("Pi providers use the Pi provider service"));
    case AppType::Mcode:
      return m.mcode->set_provider(provider.id, provider.settings_config);
    case AppType::Kimi:
      return m.kimi->set_provider(provider.id, provider.settings_config);
    case AppType::Dsh:
      return m.dsh->set_provider(provider.id, provider.settings_config);
    case AppType::Agy:
      return {};
    case AppType::Omp:
      return std::unexpected(AppError::invalid_input("Oh My Pi providers use the Oh My Pi provider service"));
    case AppType::Copilot:
      return {};
    case AppType::WorkBuddy:
      if (provider.category && *provider.category == "official") return {};
      return m.workbuddy->set_provider(provider.id, provider.settings_config);
  }
  return {};
}

Result<void> remove_provider_from_live(const AppState& state, AppType app, std::string_view id) {
  const tools::Modules& m = tools::of(state);
  switch (app) {
    case AppType::OpenCode:
      return remove_if_dir(opencode_config::get_opencode_dir(), "OpenCode", id,
                           [&] { return m.opencode->remove_provider(id); });
    case AppType::OpenClaw:
      return remove_if_dir(openclaw_config::get_openclaw_dir(), "OpenClaw", id,
                           [&] { return m.openclaw->remove_provider(id); });
    case AppType::Hermes:
      return remove_if_dir(hermes_config::get_hermes_dir(), "Hermes", id,
                           [&] { return m.hermes->remove_provider(id); });
    case AppType::Mcode:
      return m.mcode->remove_provider(id);
    case AppType::WorkBuddy:
      return m.workbuddy->remove_provider(id);
    default:
      return std::unexpected(
          AppError::message(fmt::format("App {} does not support remove from live config", as_str(app))));
  }
}

Result<bool> provider_exists_in_live_config(const AppState& state, AppType app, std::string_view id) {
  const tools::Modules& m = tools::of(state);
  auto has = [&](const Result<tools::ProviderMap>& map) -> Result<bool> {
    if (!map) return std::unexpected(map.error());
    return map->contains(id);
  };
  switch (app) {
    case AppType::OpenCode:
      return has(m.opencode->get_providers());
    case AppType::OpenClaw:
      return has(m.openclaw->get_providers());
    case AppType::Hermes:
      return has(m.hermes->get_providers());
    case AppType::Mcode:
      return has(m.mcode->get_providers());
    case AppType::Kimi:
      return has(m.kimi->get_providers());
    case AppType::Dsh:
      return has(m.dsh->get_providers());
    case AppType::Omp:
      return has(m.omp->get_providers());
    case AppType::WorkBuddy:
      return has(m.workbuddy->get_providers());
    case AppType::Pi:
      return m.pi->provider_exists(id);
    case AppType::Copilot:
      return m.copilot->provider_key_exists(id);
    case AppType::Claude:
    case AppType::ClaudeDesktop:
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::Agy:
      return false;
  }
  return false;
}

Result<bool> sync_live_for_provider_respecting_mode(const AppState& state, AppType app, const Provider& provider,
                                                    const Provider* previous) {
  if (mode::current::mode_state(app).is_proxy()) {
    auto synced = mode::controller::resync_saved_row_locked(state, app, provider);
    if (!synced) return std::unexpected(AppError::message(synced.error()));
    return true;
  }
  const Provider& from = previous ? *previous : provider;
  switch (app) {
    case AppType::Claude: {
      VZ_TRY(auto* db, database_of(state));
      VZ_TRY_VOID(claude_direct::write(*db, &from, provider, std::nullopt));
      return false;
    }
    case AppType::GrokBuild: {
      VZ_TRY(auto* db, database_of(state));
      VZ_TRY_VOID(grok_direct::write(*db, "apply", &from, provider, std::nullopt));
      return false;
    }
    default:
      VZ_TRY_VOID(write_live_for_state(state, app, provider));
      return false;
  }
}

Result<boost::json::value> read_live_settings(const AppState& state, AppType app) {
  const tools::Modules& m = tools::of(state);
  switch (app) {
    case AppType::Claude: {
      const auto path = config::get_claude_settings_path();
      if (!metadata_readable(path)) {
        return std::unexpected(
            localized_missing("claude.live.missing", "Claude Code 配置文件不存在", "Claude settings file is missing"));
      }
      return config::read_json_file<boost::json::value>(path);
    }
    case AppType::ClaudeDesktop:
      return std::unexpected(AppError::localized(
          "claude_desktop.live.read_unsupported",
          "Claude Desktop 3P 配置不支持作为通用 live 配置导入，请使用“从 Claude 导入兼容供应商”。",
          "Claude Desktop 3P configuration cannot be imported as a generic live config. Use 'Import compatible "
          "providers from Claude' instead."));
    case AppType::Codex: {
      VZ_TRY(auto value, m.codex->read_codex_live_settings());
      auto catalog = m.codex->read_codex_model_catalog_simplified_from_live();
      if (catalog && *catalog && value.is_object()) value.as_object()["modelCatalog"] = std::move(**catalog);
      return value;
    }
    case AppType::Gemini:
      if (!metadata_readable(gemini_config::get_gemini_dir() / ".env")) {
        return std::unexpected(
            localized_missing("gemini.env.missing", "Gemini .env 文件不存在", "Gemini .env file not found"));
      }
      return read_gemini_pair();
    case AppType::GrokBuild:
      return grok_config::read_grok_live_settings();
    case AppType::OpenCode: {
      VZ_TRY(auto path, m.opencode->get_opencode_config_path());
      std::error_code ec;
      const bool exists = std::filesystem::exists(path, ec);
      if (ec) return std::unexpected(AppError::io(path, IoError(ec)));
      if (!exists) {
        return std::unexpected(localized_missing("opencode.config.missing", "OpenCode 配置文件不存在",
                                                 "OpenCode configuration file not found"));
      }
      return m.opencode->read_opencode_config_from_path(path);
    }
    case AppType::OpenClaw:
      if (!metadata_readable(openclaw_config::get_openclaw_dir() / "openclaw.json")) {
        return std::unexpected(localized_missing("openclaw.config.missing", "OpenClaw 配置文件不存在",
                                                 "OpenClaw configuration file not found"));
      }
      return m.openclaw->read_openclaw_config();
    case AppType::Hermes:
      if (!metadata_readable(hermes_config::get_hermes_dir() / "config.yaml")) {
        return std::unexpected(
            localized_missing("hermes.config.missing", "Hermes 配置文件不存在", "Hermes configuration file not found"));
      }
      return m.hermes->read_hermes_config_as_json();
    case AppType::Pi:
      return std::unexpected(AppError::invalid_input("Pi providers are read from Pi's native models file"));
    case AppType::Omp:
      return std::unexpected(AppError::invalid_input("Oh My Pi providers are read from Oh My Pi's native models file"));
    case AppType::Mcode: {
      VZ_TRY(auto map, m.mcode->get_providers());
      return to_value(map);
    }
    case AppType::Kimi: {
      VZ_TRY(auto map, m.kimi->get_providers());
      return to_value(map);
    }
    case AppType::Dsh: {
      VZ_TRY(auto map, m.dsh->get_providers());
      return to_value(map);
    }
    case AppType::WorkBuddy: {
      VZ_TRY(auto map, m.workbuddy->get_providers());
      return to_value(map);
    }
    case AppType::Agy:
      return agy_config::read_live_settings();
    case AppType::Copilot:
      return m.copilot->read_live_settings();
  }
  return std::unexpected(AppError::message("unreachable tool kind"));
}

Result<bool> check_live_config_exists(const AppState& state, AppType app, std::string_view id, bool report_errors) {
  auto exists = provider_exists_in_live_config(state, app, id);
  if (!exists && !report_errors) return false;
  return exists;
}

Result<bool> should_import_default_config_on_startup(const AppState& state, AppType app) {
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop:
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::Agy:
    case AppType::Copilot: {
      VZ_TRY(auto* db, database_of(state));
      VZ_TRY(bool any, db->has_any_provider_for_app(app));
      return !any;
    }
    default:
      return false;
  }
}

Result<bool> import_default_config(const AppState& state, AppType app) {
  switch (app) {
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes:
    case AppType::Pi:
    case AppType::Mcode:
    case AppType::Kimi:
    case AppType::Dsh:
    case AppType::Omp:
    case AppType::WorkBuddy:
      return false;
    default:
      break;
  }
  const tools::Modules& m = tools::of(state);
  VZ_TRY(auto* db, database_of(state));
  VZ_TRY(bool has_own, db->has_non_official_seed_provider(app));
  if (has_own) return false;
  if (state.proxy && state.proxy->live_has_proxy_placeholder(app)) {
    return std::unexpected(AppError::localized(
        "provider.import.live_taken_over",
        "Live 配置当前处于代理接管状态（包含占位符），不能导入为供应商。请先关闭代理接管或恢复 Live 配置后重试。",
        "The live config is currently taken over by the proxy (contains placeholders) and cannot be imported as a "
        "provider. Disable proxy takeover or restore the live config first."));
  }

  boost::json::value settings;
  switch (app) {
    case AppType::Claude: {
      const auto path = config::get_claude_settings_path();
      if (!metadata_readable(path)) {
        return std::unexpected(
            localized_missing("claude.live.missing", "Claude Code 配置文件不存在", "Claude settings file is missing"));
      }
      VZ_TRY(settings, config::read_json_file<boost::json::value>(path));
      normalize_claude_models_in_value(settings);
      break;
    }
    case AppType::ClaudeDesktop:
      return std::unexpected(AppError::localized(
          "claude_desktop.import_unsupported",
          "Claude Desktop 3P 配置不能通过通用导入读取，请使用“从 Claude 导入兼容供应商”。",
          "Claude Desktop 3P config cannot be imported through the generic import flow. Use 'Import compatible "
          "providers from Claude' instead."));
    case AppType::Codex: {
      VZ_TRY(settings, m.codex->read_codex_live_settings());
      break;
    }
    case AppType::Gemini: {
      if (!metadata_readable(gemini_config::get_gemini_env_path())) {
        return std::unexpected(
            localized_missing("gemini.live.missing", "Gemini 配置文件不存在", "Gemini configuration file is missing"));
      }
      VZ_TRY(settings, read_gemini_pair());
      break;
    }
    case AppType::GrokBuild: {
      VZ_TRY(settings, grok_config::read_grok_live_settings());
      std::string text;
      if (const auto* obj = settings.if_object()) {
        if (const auto* c = obj->if_contains("config"); c && c->is_string()) text = std::string(c->get_string());
      }
      VZ_TRY_VOID(grok_config::validate_config_toml(text));
      VZ_TRY_VOID(grok_config::strip_grok_mcp_servers_from_settings(settings));
      break;
    }
    case AppType::Agy: {
      VZ_TRY(settings, agy_config::read_live_settings());
      if (!agy_config::has_managed_content(settings)) return false;
      break;
    }
    case AppType::Copilot: {
      if (!metadata_readable(copilot_config::settings_path())) return false;
      VZ_TRY(settings, m.copilot->read_live_settings());
      if (!m.copilot->has_managed_content(settings)) return false;
      break;
    }
    default:
      return false;
  }

  std::string category = "custom";
  if (app == AppType::Copilot || app == AppType::Agy) {
    category = "official";
  } else if (app == AppType::Codex) {
    const auto* obj = settings.if_object();
    const auto* auth = obj ? obj->if_contains("auth") : nullptr;
    if (auth) {
      std::optional<std::string_view> config_text;
      if (const auto* c = obj->if_contains("config"); c && c->is_string()) config_text = std::string_view(c->get_string());
      if (!m.codex->extract_codex_api_key(*auth, config_text) && m.codex->codex_auth_has_login_material(*auth)) {
        category = "official";
      }
    }
  }

  Provider row;
  row.id = "default";
  row.name = app == AppType::Copilot ? "GitHub Copilot" : "default";
  row.settings_config = std::move(settings);
  row.category = category;
  if (app == AppType::Copilot) {
    row.website_url = std::string(kCopilotWebsite);
    row.icon = "githubcopilot";
  }
  VZ_TRY_VOID(db->save_provider(app, row));

  if (!spec(app).additive) {
    VZ_TRY_VOID(db->set_current_provider(app, "default"));
    VZ_TRY_VOID(settings::set_current_provider(app, std::string("default")));
  }
  if (app == AppType::GrokBuild) {
    if (auto seeded = db->ensure_official_seed_by_id("grokbuild-official", AppType::GrokBuild); !seeded) {
      logger()->warn("Failed to ensure grokbuild-official seed after import: {}", seeded.error().to_string());
    }
  }
  return true;
}

Result<void> initialize_dsh_profiles(const AppState& state) {
  const tools::Modules& m = tools::of(state);
  VZ_TRY(auto* db, database_of(state));
  VZ_TRY(auto providers, db->load_providers(AppType::Dsh, false));
  VZ_TRY(auto servers, db->get_mcp_server_rows());
  VZ_TRY(auto enabled, db->mcp_server_ids_enabled_for(AppType::Dsh));

  std::optional<std::string> blocking;
  if (!providers.unreadable.empty()) {
    blocking = providers.unreadable.front().reason;
  } else {
    for (const auto& entry : servers.unreadable) {
      if (std::find(enabled.begin(), enabled.end(), entry.id) != enabled.end()) {
        blocking = entry.reason;
        break;
      }
    }
  }
  if (blocking) {
    VZ_TRY(bool uninitialized, m.dsh->has_uninitialized_profiles());
    if (!uninitialized) return {};
    return std::unexpected(AppError::database(*blocking));
  }

  tools::ProviderMap provider_map;
  for (const auto& [id, provider] : providers.rows) provider_map[id] = provider.settings_config;
  // Only the servers the user enabled for DeepSeek Harness: every one given here is a command it
  // will launch. One it cannot take (an SSE server, a name outside its rules) is left out and
  // named, so it never stops the others and the providers from reaching a new profile.
  boost::json::object server_map;
  for (const auto& [id, server] : servers.rows) {
    if (std::find(enabled.begin(), enabled.end(), id) == enabled.end()) continue;
    if (auto usable = dsh_config::validate_mcp_spec(id, server.server); !usable) {
      logger()->warn("MCP 服务器 '{}' 不能写进 DeepSeek Harness 的新 profile，已跳过: {}", id, usable.error().to_string());
      continue;
    }
    server_map[id] = server.server;
  }
  return m.dsh->initialize_profiles_and_commit(provider_map, server_map);
}

namespace {

namespace asio = boost::asio;

template <typename T>
using Text = std::expected<T, std::string>;

// The managed-login steps call the sign-in manager, whose calls may block on its store file and
// the network: each call runs on the runtime's blocking pool, never on an io thread. Plain
// functions, not coroutines: the lambdas are built here (see engine/core/blocking.h).

// `step` on the blocking pool; an exception it throws is caught there (a pool thread must never
// end by one) and handed back to be rethrown in the awaiting body, which then counts as ended by
// an exception.
template <typename Step>
auto on_pool(Step step) {
  using R = std::invoke_result_t<Step&>;
  return run_blocking([step = std::move(step)]() mutable -> std::expected<R, std::exception_ptr> {
    try {
      return step();
    } catch (...) {
      return std::unexpected(std::current_exception());
    }
  });
}

template <typename R>
R rethrown(std::expected<R, std::exception_ptr> outcome) {
  if (!outcome) std::rethrow_exception(outcome.error());
  return std::move(*outcome);
}

// The account exists: in the manager's memory, or else the store must confirm that it is gone
// too, which makes the bound account unavailable. Holds the account-use lock for the whole step.
auto ensure_account_exists(const std::shared_ptr<CodexOAuthManager>& manager, const std::string& id) {
  return on_pool([manager, id]() -> Text<void> {
    std::shared_lock use(manager->account_use_lock());
    if (manager->has_account(id)) return {};
    auto absent = manager->ensure_account_absent_from_store(id);
    if (!absent) return std::unexpected(std::move(absent).error());
    return std::unexpected(bound_account_unavailable(id));
  });
}

auto token_bundle(const std::shared_ptr<CodexOAuthManager>& manager, const std::string& id) {
  return on_pool([manager, id] { return manager->get_valid_token_bundle_for_account(id); });
}

// With the account-use lock and the account's refresh lock held by the caller: what the live
// file must still hold when the switch overwrites it, adopting a refresh token Codex stored
// meanwhile.
auto adopt_live_refresh(const std::shared_ptr<CodexOAuthManager>& manager, const std::string& id) {
  return on_pool([manager, id]() -> Text<CodexLiveAuthSwitchGuard> {
    using Kind = CodexLiveAuthSwitchGuard::Kind;
    if (!manager->has_account(id)) {
      auto absent = manager->ensure_account_absent_from_store(id);
      if (!absent) return std::unexpected(std::move(absent).error());
      return CodexLiveAuthSwitchGuard{Kind::AccountAbsent, {}};
    }
    auto live = manager->read_managed_live_auth_refresh_for_account(id);
    if (!live) return std::unexpected(std::move(live).error());
    if (!*live) return CodexLiveAuthSwitchGuard{Kind::NoLiveAuth, {}};
    auto adopted = manager->adopt_account_refresh_token_under_lock(id, **live);
    if (!adopted) return std::unexpected(std::move(adopted).error());
    switch (*adopted) {
      case RefreshAdoption::Unchanged:
      case RefreshAdoption::TimestampAligned:
      case RefreshAdoption::Adopted:
      case RefreshAdoption::StoredNewer:
        return CodexLiveAuthSwitchGuard{Kind::ExpectRefreshToken, (*live)->refresh_token};
      case RefreshAdoption::Undecidable:
        return std::unexpected(fmt::format(
            "OAuth Token 获取失败: Codex CLI 账号 {} 的磁盘凭据已变化，但无法安全判断 refresh token "
            "新旧；为避免覆盖或删除有效登录，本次操作已取消。请先在认证中心重新登录该账号；若仍失败，请移除后重新登录",
            id));
      case RefreshAdoption::AccountMissing:
        break;
    }
    return std::unexpected(fmt::format("账号不存在: {}", id));
  });
}

asio::awaitable<Text<ManagedTokenBundle>> switch_to_body(std::shared_ptr<CodexOAuthManager> manager, std::string id) {
  auto exists_step = ensure_account_exists(manager, id);
  auto exists_outcome = co_await std::move(exists_step);
  Text<void> exists = rethrown(std::move(exists_outcome));
  if (!exists) co_return std::unexpected(std::move(exists).error());
  // The account-use lock is released here; the bundle request takes it again itself.
  auto bundle_step = token_bundle(manager, id);
  auto bundle_outcome = co_await std::move(bundle_step);
  Text<ManagedTokenBundle> bundle = rethrown(std::move(bundle_outcome));
  if (!bundle) {
    co_return std::unexpected(
        fmt::format("Codex OAuth 账号 {} 认证失败，请重新登录 ChatGPT 账号: {}", id, bundle.error()));
  }
  co_return bundle;
}

// Runs with the account-use lock held (read) by the thread that waits for it.
asio::awaitable<Text<CodexLiveAuthSwitchGuard>> switch_away_body(std::shared_ptr<CodexOAuthManager> manager,
                                                                 std::string id) {
  AsyncMutex refresh = manager->get_refresh_lock(id);
  AsyncMutexGuard held = co_await refresh.lock();
  auto step = adopt_live_refresh(manager, id);
  auto guard_outcome = co_await std::move(step);
  Text<CodexLiveAuthSwitchGuard> guard = rethrown(std::move(guard_outcome));
  co_return guard;
}

// The crossing from synchronous code into the sign-in manager: a fresh plain thread blocks on the
// shared runtime until the body ends, and the caller joins it (the caller may itself be running
// on one of the runtime's threads, where the runtime refuses to block). A thread or body that
// ends by an exception gives `failure`; a thread or runtime that cannot start gives `failure`
// followed by ": " and the reason. Otherwise the body's own value or error text.
template <typename T, typename OnThread>
Text<T> cross_to_runtime(std::string_view failure, OnThread on_thread) {
  // On the fresh thread: the runtime's refusal to start (outer error), else block_on's outcome.
  using BlockOn = std::expected<Text<T>, std::string>;
  using Joined = std::expected<BlockOn, std::string>;
  auto joined = runtime::on_fresh_thread([&]() -> Joined {
    auto rt = runtime::shared();
    if (!rt) return std::unexpected(std::move(rt).error());
    return Joined(std::in_place, on_thread(**rt));
  });
  if (!joined) {
    if (joined.error().started) return std::unexpected(std::string(failure));
    return std::unexpected(fmt::format("{}: {}", failure, joined.error().detail));
  }
  if (!*joined) return std::unexpected(fmt::format("{}: {}", failure, joined->error()));
  if (!**joined) return std::unexpected(std::string(failure));  // the body ended by an exception
  return std::move(***joined);
}

}  // namespace

Result<boost::json::value> get_codex_managed_oauth_live_auth_value(const AppState& state,
                                                                   std::string_view account_id) {
  std::shared_ptr<CodexOAuthManager> manager = tools::of(state).codex_oauth;
  const std::string id(account_id);
  auto bundle = cross_to_runtime<ManagedTokenBundle>(
      "Codex OAuth token 获取线程异常退出",
      [&](runtime::Runtime& rt) { return rt.block_on(switch_to_body(manager, id)); });
  if (!bundle) return std::unexpected(AppError::message(std::move(bundle).error()));
  if (!bundle->id_token || trim_unicode_whitespace(*bundle->id_token).empty()) {
    return std::unexpected(
        AppError::message(fmt::format("Codex OAuth 账号 {} 缺少 id_token，请在认证中心重新登录后再保存", id)));
  }
  return codex_config::codex_managed_oauth_auth_value(bundle->chatgpt_account_id, bundle->access_token,
                                                      *bundle->id_token, bundle->refresh_token,
                                                      bundle->last_refresh);
}

Result<CodexLiveAuthSwitchGuard> prepare_codex_managed_oauth_live_auth_switch_away(const AppState& state,
                                                                                   std::string_view account_id) {
  std::shared_ptr<CodexOAuthManager> manager = tools::of(state).codex_oauth;
  const std::string id(account_id);
  auto guard = cross_to_runtime<CodexLiveAuthSwitchGuard>(
      "Codex OAuth live 凭据采纳线程异常退出", [&](runtime::Runtime& rt) {
        // Lock order: the account-use lock (read), then the account's refresh lock inside the
        // body; released in the opposite order. Taken and released on this thread.
        std::shared_lock use(manager->account_use_lock());
        return rt.block_on(switch_away_body(manager, id));
      });
  if (!guard) return std::unexpected(AppError::message(std::move(guard).error()));
  return std::move(*guard);
}

}  // namespace vevodaz::services::provider::live
