/*
 * Finds Gemini's directory, turns .env text into a sorted map and that map into JSON, and checks
 * the shape of a provider's settings. Reading goes from the path functions through a text read to
 * parse_env_text, which drops lines it cannot use instead of failing. The strict check runs the
 * plain one first and then adds its own rule about keys. No state is kept between calls.
 */
#include "engine/tools/gemini_config.h"

#include <system_error>

#include <boost/json/object.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/core/config.h"
#include "engine/core/config_json.h"
#include "engine/core/unicode_text.h"
#include "engine/settings/accessors.h"

namespace vevodaz::gemini_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Letters and digits in the Unicode sense, and "_".
bool is_env_key(std::string_view key) {
  if (key.empty()) return false;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(key.size());) {
    UChar32 c = 0;
    // U8_NEXT moves i past a whole code point and gives a negative c for malformed UTF-8, so "É"
    // is one step of two bytes and a broken sequence rejects the key.
    U8_NEXT(key.data(), i, static_cast<std::int32_t>(key.size()), c);
    if (c < 0) return false;
    if (c != '_' && !u_isalnum(c)) return false;
  }
  return true;
}

}  // namespace

fs::path get_gemini_dir() {
  if (auto dir = settings::get_override_dir(AppType::Gemini)) return *dir;
  return config::get_home_dir() / ".gemini";
}

fs::path get_gemini_env_path() { return get_gemini_dir() / ".env"; }
fs::path get_gemini_settings_path() { return get_gemini_dir() / "settings.json"; }

EnvMap parse_env_text(std::string_view text) {
  EnvMap out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline gives npos: substr took the whole rest, and text is emptied
    // here to end the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (line.empty() || line.starts_with('#')) continue;
    // The space is part of the prefix: "export A=1" gives A, while "exportX=1" keeps the key
    // exportX.
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    // Only the first "=" splits, so "FOO=a=b" gives FOO the value "a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_unicode_whitespace(line.substr(0, eq));
    const std::string_view value = trim_unicode_whitespace(line.substr(eq + 1));
    if (!is_env_key(key)) continue;
    out.insert_or_assign(std::string(key), std::string(value));
  }
  return out;
}

Result<EnvMap> read_gemini_env() {
  const fs::path path = get_gemini_env_path();
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));  // only whether it can be looked at
  // A failed status gives an empty map whatever its cause; once status succeeds, a failed read is
  // returned as an error.
  if (ec) return EnvMap{};
  VZ_TRY(std::string text, config::json_file_detail::read_text(path));
  return parse_env_text(text);
}

json::value env_to_json(const EnvMap& env) {
  json::object inner;
  for (const auto& [key, value] : env) inner[key] = value;
  json::object out;
  out["env"] = std::move(inner);
  return out;
}

Result<void> validate_gemini_settings(const json::value& settings) {
  const auto* obj = settings.if_object();
  // Settings that are not an object have no members to check and pass, here and in the strict
  // check.
  if (!obj) return {};
  if (const auto* env = obj->if_contains("env"); env && !env->is_object()) {
    return std::unexpected(AppError::localized("gemini.validation.invalid_env", "Gemini 配置格式错误: env 必须是对象",
                                               "Gemini config invalid: env must be an object"));
  }
  if (const auto* config = obj->if_contains("config"); config && !config->is_object() && !config->is_null()) {
    return std::unexpected(AppError::localized("gemini.validation.invalid_config",
                                               "Gemini 配置格式错误: config 必须是对象",
                                               "Gemini config invalid: config must be an object"));
  }
  return {};
}

Result<void> validate_gemini_settings_strict(const json::value& settings) {
  VZ_TRY_VOID(validate_gemini_settings(settings));
  const auto* obj = settings.if_object();
  const auto* env = obj ? obj->if_contains("env") : nullptr;
  if (!env || !env->is_object()) return {};
  bool any_text = false;
  for (const auto& member : env->get_object()) {
    // Only text members count, and an empty text is enough. {"GEMINI_API_KEY":1} alone passes
    // because it holds no text, but adding "X":"y" makes it fail.
    if (!member.value().is_string()) continue;
    any_text = true;
    const std::string_view key = member.key();
    if (key == "GEMINI_API_KEY" || key == "GOOGLE_API_KEY" || key == "GOOGLE_GENAI_USE_VERTEXAI") return {};
  }
  if (!any_text) return {};
  return std::unexpected(AppError::localized("gemini.validation.missing_api_key",
                                             "Gemini 配置缺少必需字段: GEMINI_API_KEY",
                                             "Gemini config missing required field: GEMINI_API_KEY"));
}

}  // namespace vevodaz::gemini_config
