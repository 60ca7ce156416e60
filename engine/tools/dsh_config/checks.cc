/*
 * Decides whether a provider may go into the profiles, and reports the first obstacle found.
 * Settings are judged as JSON alone. The checks across profiles look up the provider's node in
 * texts the caller has already loaded, where a text and its path share an index. The home-level
 * patch is the one file read here. Nothing is written, and a failed lookup or parse ends the check
 * with its error instead of counting as "provider not present".
 */
#include "engine/tools/dsh_config/checks.h"

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/url/url.h"
#include "engine/tools/dsh_config/file_text.h"
#include "engine/tools/dsh_config/item_splice.h"
#include "engine/tools/dsh_config/paths.h"

namespace vevodaz::dsh_config {
namespace {

AppError invalid(std::string_view text) { return AppError::invalid_input(std::string(text)); }

// Accepts lowercase ASCII letters, digits and single inner hyphens: "my-api2" passes, while "-a",
// "a--b" and "My" fail. The reserved key is refused even though its form would pass.
bool is_valid_key(std::string_view key) {
  if (key.empty() || key == kReservedProviderKey) return false;
  if (key.front() == '-' || key.back() == '-' || key.find("--") != std::string_view::npos) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Gives null both for a missing key and for a value that is no object, so callers need not test
// the type first.
const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const boost::json::object* obj = v.if_object();
  return obj != nullptr ? obj->if_contains(key) : nullptr;
}

// On success `out` views the string inside the JSON value and lasts only as long as that value; on
// failure it is left untouched.
bool is_text(const boost::json::value* v, std::string_view* out = nullptr) {
  if (v == nullptr || !v->is_string()) return false;
  if (out != nullptr) *out = v->get_string();
  return true;
}

// Absent, null or a positive integer held as an integer.
bool is_capacity(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return true;
  // Boost.JSON parses a positive number as int64 when it fits and as uint64 above that, so both
  // kinds are tested. 4096.0 is held as a double and is refused.
  if (v->is_uint64()) return v->get_uint64() > 0;
  if (v->is_int64()) return v->get_int64() > 0;
  return false;
}

// An index past the end of `paths` gives an empty name instead of an invalid access.
std::string name_at(const std::vector<std::filesystem::path>& paths, std::size_t i) {
  return i < paths.size() ? profile_name(paths[i]) : std::string();
}

}  // namespace

bool is_http_endpoint(std::string_view url) {
  auto parsed = formats::url::Url::parse(url);
  if (!parsed) return false;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return false;
  // The scheme alone is not enough: a URL without a host, or with an empty one, has nothing to
  // connect to.
  return parsed->host().has_value() && !parsed->host_text().empty();
}

Result<void> validate_provider(std::string_view key, const boost::json::value& settings) {
  if (!is_valid_key(key)) {
    return std::unexpected(invalid(
        "DeepSeek Harness provider ids must be lowercase hyphenated identifiers; deepseek-official is reserved"));
  }
  std::string_view api;
  // The match is exact, so another spelling or case of a protocol name is refused.
  if (!is_text(member(settings, "api"), &api) ||
      (api != "openai-responses" && api != "openai-completions" && api != "anthropic-messages")) {
    return std::unexpected(invalid("Select a supported DeepSeek Harness API protocol"));
  }
  const boost::json::value* options = member(settings, "options");
  std::string_view base_url;
  if (options == nullptr || !is_text(member(*options, "baseURL"), &base_url) || !is_http_endpoint(base_url)) {
    return std::unexpected(invalid("Enter a valid DeepSeek Harness endpoint URL"));
  }
  std::string_view api_key;
  std::string_view api_key_env;
  // A key of blanks counts as none. Either source is enough by itself; the key lies under
  // "options", the reference at the top level.
  bool has_key = is_text(member(*options, "apiKey"), &api_key) && !trim_unicode_whitespace(api_key).empty();
  bool has_env = is_text(member(settings, "apiKeyEnv"), &api_key_env) && !api_key_env.empty();
  if (!has_key && !has_env) return std::unexpected(invalid("Enter an API key or retain a native credential reference"));
  const boost::json::value* models = member(settings, "models");
  if (models == nullptr || !models->is_object() || models->get_object().empty()) {
    return std::unexpected(invalid("Add at least one DeepSeek Harness model"));
  }
  // Models are keyed by id, so the id is checked as a key and not as a field of the model.
  for (const auto& [id, model] : models->get_object()) {
    if (trim_unicode_whitespace(std::string_view(id)).empty() || !model.is_object()) {
      return std::unexpected(invalid("Invalid DeepSeek Harness model"));
    }
    const boost::json::value* limit = member(model, "limit");
    // Both numbers are optional: {"context": 4096} passes and so does null, while 0, -1 or "4096"
    // is refused.
    if (limit != nullptr && limit->is_object() &&
        (!is_capacity(member(*limit, "context")) || !is_capacity(member(*limit, "output")))) {
      return std::unexpected(invalid("Model capacities must be positive integers"));
    }
  }
  return {};
}

Result<void> ensure_provider_key_is_free(const std::vector<std::filesystem::path>& paths,
                                         const std::vector<std::string>& texts, std::string_view key) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // An error here must not be taken for a free key, so it ends the check.
    VZ_TRY(auto node, existing_provider_node(texts[i], key));
    if (!node) continue;
    std::string profile = name_at(paths, i);
    return std::unexpected(AppError::localized(
        "dsh.provider_key_taken",
        fmt::format("供应商 key '{}' 已经在 profile '{}' 里被占用；请改用一个新 key，或先在那个 profile 里移除它。", key,
                    profile),
        fmt::format("Provider key '{}' is already used by the '{}' profile; choose another key, or remove it from that "
                    "profile first.",
                    key, profile)));
  }
  return {};
}

// The order of the two names matters: the first is the copy the user is told to change, the second
// the one Vevodaz goes by.
AppError diverged_provider_error(std::string_view key, std::string_view diverging, std::string_view authoritative) {
  return AppError::localized(
      "dsh.provider_diverged",
      fmt::format("供应商 '{0}' 在 profile '{1}' 里的内容与 '{2}' 不同；Vevodaz 只认得 '{2}' 的那份，改写会覆盖你在 DeepSeek "
                  "Harness 里对 '{1}' 做的修改。请先在 DeepSeek Harness 里把两者改成一致，或手动编辑 "
                  "profiles/{1}/cordis.patch.yml。",
                  key, diverging, authoritative),
      fmt::format("Provider '{0}' differs between the '{1}' and '{2}' profiles; Vevodaz only knows the '{2}' copy, so "
                  "writing would discard your changes in '{1}'. Make them identical in DeepSeek Harness, or edit "
                  "profiles/{1}/cordis.patch.yml directly.",
                  key, diverging, authoritative));
}

Result<void> ensure_provider_copies_agree(const std::vector<std::filesystem::path>& paths,
                                          std::size_t authoritative_index, const std::vector<std::string>& texts,
                                          std::string_view key) {
  // Without an authoritative copy, here or just below, there is nothing to compare with, so the
  // check passes.
  if (authoritative_index >= texts.size()) return {};
  VZ_TRY(auto reference, existing_provider_node(texts[authoritative_index], key));
  if (!reference) return {};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i == authoritative_index) continue;
    VZ_TRY(auto node, existing_provider_node(texts[i], key));
    // A profile that lacks the provider does not disagree. With index 0 authoritative and texts
    // holding A, nothing and B, the second passes and the third is reported.
    if (node && !(*node == *reference)) {
      return std::unexpected(diverged_provider_error(key, name_at(paths, i), name_at(paths, authoritative_index)));
    }
  }
  return {};
}

Result<void> ensure_providers_not_shadowed(const std::filesystem::path& path) {
  VZ_TRY(std::string text, read_text_or_empty(path));
  // A missing or blank patch overrides nothing.
  if (trim_unicode_whitespace(text).empty()) return {};
  auto items = entries(text);
  // The parser sees only text, so the path is added to its error here.
  if (!items) return std::unexpected(with_profile_path(std::move(items).error(), path));
  for (const auto& item : *items) {
    if (!has_id(item, kPluginId)) continue;
    const yaml::Value* config = item.get("config");
    // An absent or null config leaves the profiles' providers in force; another value, even an
    // empty mapping, counts as an override. The tag is stripped first so that a tagged null is
    // still seen as null.
    if (config != nullptr && !config->untagged().is_null()) {
      std::string shown = path_display(path);
      return std::unexpected(AppError::localized(
          "dsh.providers_shadowed_by_home", fmt::format("供应商被 home 级补丁覆盖，请先在该文件里移除 llm-pi-ai 的 config：{}", shown),
          fmt::format("Providers are overridden by the home-level patch; remove the llm-pi-ai config from that file "
                      "first: {}",
                      shown)));
    }
  }
  return {};
}

}  // namespace vevodaz::dsh_config
