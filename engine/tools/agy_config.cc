/*
 * Reads the model that Antigravity's command-line client is set to use and reports which provider
 * keys a settings value carries. The settings file is parsed and its top-level model is rewrapped
 * in the provider shape, under config, model, name. The projection then picks the key, URL and
 * model out of any value of that shape, so file settings and stored provider settings go through
 * the same lookup.
 */
#include "engine/tools/agy_config.h"

#include <system_error>

#include <boost/json/object.hpp>

#include "engine/core/config.h"
#include "engine/core/config_json.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"

namespace vevodaz::agy_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Gives null for a null input, a value that is not an object, or an absent key, so lookups can be
// nested without checks between them.
const json::value* member(const json::value* v, std::string_view key) {
  const auto* obj = v ? v->if_object() : nullptr;
  return obj ? obj->if_contains(key) : nullptr;
}

// The stored text when `v` is a string that is not blank.
std::optional<std::string> non_blank(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view text = v->get_string();
  if (trim_unicode_whitespace(text).empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

fs::path agy_dir() { return config::get_home_dir() / ".gemini" / "antigravity-cli"; }
fs::path customizations_dir() { return config::get_home_dir() / ".gemini" / "config"; }

Result<json::value> read_live_settings() {
  const fs::path path = agy_dir() / "settings.json";
  std::error_code ec;
  static_cast<void>(fs::status(path, ec));  // only whether it can be looked at
  // An absent file ends here with the localized error, before read_text could report it as a read
  // failure.
  if (ec) {
    return std::unexpected(AppError::localized("agy.config.missing", "Antigravity 配置文件不存在",
                                               "Antigravity configuration files are missing"));
  }
  VZ_TRY(std::string bytes, config::json_file_detail::read_text(path));
  auto parsed = formats::json::parse(bytes);
  if (!parsed) return std::unexpected(AppError::config("Invalid agy settings.json: " + parsed.error().to_string()));
  json::value model = nullptr;
  // A root that is not an object, such as [1], has no member and leaves the model null instead of
  // failing.
  if (const auto* m = member(&*parsed, "model")) model = *m;
  json::object name;
  name["name"] = std::move(model);
  json::object config;
  config["model"] = std::move(name);
  json::object out;
  out["env"] = json::object();
  out["config"] = std::move(config);
  return out;
}

AgyProjection AgyProjection::of(const json::value& settings) {
  AgyProjection out;
  const json::value* env = member(&settings, "env");
  out.api_key = non_blank(member(env, "GEMINI_API_KEY"));
  out.base_url = non_blank(member(env, "GOOGLE_GEMINI_BASE_URL"));
  const json::value* name = member(member(member(&settings, "config"), "model"), "name");
  // Only the type of name decides the fallback: 5 gives way to GEMINI_MODEL, but a blank string is
  // chosen and then dropped, leaving no model.
  const json::value* model = name && name->is_string() ? name : member(env, "GEMINI_MODEL");
  out.model = non_blank(model);
  return out;
}

bool has_managed_content(const json::value& settings) {
  const AgyProjection p = AgyProjection::of(settings);
  return p.api_key || p.base_url || p.model;
}

}  // namespace vevodaz::agy_config
