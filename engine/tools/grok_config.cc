/*
 * Locates and reads Grok Build's config.toml, validates its text at two levels and removes MCP
 * server lists from stored settings. The live read accepts text that merely parses and wraps it as
 * {"config": text}; validate_config_toml also demands a usable default model. Both levels report
 * syntax errors through parse_error_text and invalid_toml. The removal edits the parsed document
 * and writes text back into the caller's JSON only after the edits have succeeded.
 */
#include "engine/tools/grok_config.h"

#include <system_error>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_json.h"
#include "engine/core/unicode_text.h"
#include "engine/settings/accessors.h"

namespace vevodaz::grok_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using formats::tomldoc::Document;
using formats::tomldoc::Item;

AppError missing(std::string_view key, std::string_view zh, std::string_view en) {
  return AppError::localized(key, zh, en);
}

}  // namespace

fs::path get_grok_config_dir() {
  // An override stands for the whole directory; ".grok" is appended only to the home directory.
  if (auto dir = settings::get_override_dir(AppType::GrokBuild)) return *dir;
  return config::get_home_dir() / ".grok";
}

fs::path get_grok_config_path() { return get_grok_config_dir() / "config.toml"; }

AppError invalid_toml(std::string_view detail) {
  return AppError::localized("provider.grokbuild.config.invalid_toml",
                             fmt::format("Grok Build config.toml 格式错误: {}", detail),
                             fmt::format("Invalid Grok Build config.toml: {}", detail));
}

std::string parse_error_text(const formats::tomldoc::ParseError& error) {
  return fmt::format("TOML parse error at line {}, column {}: {}", error.line, error.column, error.message);
}

Result<json::value> read_grok_live_settings() {
  const fs::path path = get_grok_config_path();
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));  // only whether it can be looked at
  // A failed status is reported as a missing file whatever its cause. Unlike an absent Gemini
  // .env, this is an error and not an empty result.
  if (ec) {
    return std::unexpected(missing("grokbuild.config.missing", "Grok Build 配置文件不存在",
                                   "Grok Build configuration file not found"));
  }
  VZ_TRY(std::string text, config::json_file_detail::read_text(path));
  // The text is checked before it is moved into the result, so a caller never receives a config
  // that failed to parse.
  VZ_TRY_VOID(validate_config_toml_syntax(text));
  json::object out;
  out["config"] = std::move(text);
  return out;
}

Result<void> validate_config_toml_syntax(std::string_view text) {
  // Blank text counts as valid here, so an existing but empty config.toml can still be read.
  // validate_config_toml has no such exemption.
  if (trim_unicode_whitespace(text).empty()) return {};
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(invalid_toml(parse_error_text(doc.error())));
  return {};
}

Result<std::string> required_non_empty_string(const Item& table, std::string_view key) {
  // Absent, non-string and blank values all come back as nullopt, so they share one error that
  // names the field.
  if (auto value = optional_non_empty_string(table, key)) return std::move(*value);
  return std::unexpected(AppError::localized("provider.grokbuild.field.missing",
                                             fmt::format("Grok Build 配置缺少有效的 {} 字段", key),
                                             fmt::format("Grok Build configuration is missing a valid {} field", key)));
}

std::optional<std::string> optional_non_empty_string(const Item& table, std::string_view key) {
  const Item* v = table.get(key);
  const std::string* s = v ? v->as_string() : nullptr;
  if (!s) return std::nullopt;
  // The trimmed copy is what callers get: "  x " is returned as "x", and a value of blanks only
  // counts as absent.
  const std::string_view trimmed = trim_unicode_whitespace(*s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Checks run from the outside in and stop at the first failure: [models] and its default, then
// [model], then the table the default names, then that table's fields. Each lookup relies on the
// one before having found a table.
Result<void> validate_config_toml(std::string_view text) {
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(invalid_toml(parse_error_text(doc.error())));
  const Item& root = doc->root();
  if (!root.is_table_like()) {
    return std::unexpected(missing("provider.grokbuild.config.not_table", "Grok Build 配置必须是 TOML 表结构",
                                   "Grok Build configuration must be a TOML table"));
  }
  const Item* models = root.get("models");
  if (!models || !models->is_table_like()) {
    return std::unexpected(missing("provider.grokbuild.models.missing", "Grok Build 配置缺少 [models]",
                                   "Grok Build configuration is missing [models]"));
  }
  VZ_TRY(std::string def, required_non_empty_string(*models, "default"));
  const Item* model = root.get("model");
  if (!model || !model->is_table_like()) {
    return std::unexpected(missing("provider.grokbuild.model.missing", "Grok Build 配置缺少 [model.<name>]",
                                   "Grok Build configuration is missing [model.<name>]"));
  }
  // The name was trimmed on reading, so default = " fast " looks for [model.fast].
  const Item* table = model->get(def);
  if (!table || !table->is_table_like()) {
    return std::unexpected(AppError::localized("provider.grokbuild.default_model.missing",
                                               fmt::format("Grok Build 配置缺少 [model.\"{}\"]", def),
                                               fmt::format("Grok Build configuration is missing [model.\"{}\"]", def)));
  }
  // The first field that fails, in this order, is the one reported.
  for (std::string_view key : {"model", "base_url", "name"}) VZ_TRY_VOID(required_non_empty_string(*table, key));
  // One credential field is enough, and a blank one counts as absent: api_key = "" with env_key =
  // "MY_KEY" passes.
  if (!optional_non_empty_string(*table, "api_key") && !optional_non_empty_string(*table, "env_key")) {
    return std::unexpected(missing("provider.grokbuild.credentials.missing",
                                   "Grok Build 配置缺少有效的 api_key 或 env_key 字段",
                                   "Grok Build configuration is missing a valid api_key or env_key field"));
  }
  VZ_TRY_VOID(required_non_empty_string(*table, "api_backend"));
  const Item* window = table->get("context_window");
  const auto value = window ? window->as_integer() : std::nullopt;
  // An absent window, one with no integer value and one of zero or less give the same error; 1 is
  // the smallest accepted.
  if (!value || *value <= 0) {
    return std::unexpected(missing("provider.grokbuild.context_window.invalid", "Grok Build context_window 必须是正整数",
                                   "Grok Build context_window must be a positive integer"));
  }
  return {};
}

// Edits settings in place. Settings without a text "config" are left alone and count as success,
// and on an error the original text stays because the only assignment comes last.
Result<void> strip_grok_mcp_servers_from_settings(json::value& settings) {
  auto* root = settings.if_object();
  auto* config = root ? root->if_contains("config") : nullptr;
  if (!config || !config->is_string()) return {};
  const std::string_view text = config->get_string();
  // Text without "mcp" is not parsed at all, so a syntax error in it goes unreported here.
  if (text.find("mcp") == std::string_view::npos) return {};
  auto doc = Document::parse(text);
  if (!doc) return std::unexpected(AppError::message("Invalid Grok Build config.toml: " + parse_error_text(doc.error())));
  // Only a removed server list is worth rewriting the text for.
  bool removed_servers = false;
  auto remove = [&](const formats::tomldoc::Path& path) -> Result<bool> {
    auto gone = doc->remove(path);
    if (!gone) return std::unexpected(AppError::message("Invalid Grok Build config.toml: " + gone.error().message));
    return *gone;
  };
  VZ_TRY(bool top_level, remove({"mcp_servers"}));
  removed_servers = top_level;
  if (const Item* mcp = doc->root().get("mcp"); mcp && mcp->is_table_like()) {
    VZ_TRY(bool nested, remove({"mcp", "servers"}));
    removed_servers = removed_servers || nested;
    // The table is looked up again because the removal may have changed it. With only
    // [mcp.servers.a] it is now empty and goes too; with another key such as timeout = 5 it stays.
    const Item* left = doc->root().get("mcp");
    if (left && left->is_table_like() && left->size() == 0) VZ_TRY_VOID(remove({"mcp"}));
  }
  // An [mcp] that was already empty is dropped from doc but does not set the flag, so by itself it
  // leaves the text as it was. The view named text points into the string replaced here and must
  // not be used afterwards.
  if (removed_servers) *config = doc->render();
  return {};
}

}  // namespace vevodaz::grok_config
